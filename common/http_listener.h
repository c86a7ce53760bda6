#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "common/time_source.h"
#include "common/unique_fd.h"

namespace murvo {

// A small HTTP/1.1 server for read-only pages (a daemon's /metrics and /healthz) that whoever can
// reach it cannot turn against the process: its memory, descriptors and thread are bounded
// whatever the clients send, and a slow client never delays another one.
//
// One thread serves every connection with poll() on non-blocking sockets. It answers GET and HEAD;
// it never reads a request body.
class HttpListener {
 public:
  struct Limits {
    // Connections open at once; one more is accepted and closed at once.
    std::size_t max_connections = 64;
    // The request line and headers together; more is answered 431 and the connection closed.
    std::size_t max_head_bytes = 8 * 1024;
    // A declared body above this is answered 413 (a body of undeclared length, chunked, too).
    std::size_t max_declared_body = 4 * 1024;
    // From the connection's start, or from the end of the previous answer, until the request's
    // head is complete: an idle connection is closed, one with a partial head is answered 408.
    // The same bound applies to writing an answer to a client that does not read it.
    std::chrono::milliseconds head_timeout{5000};
    // Requests on one connection before it is closed.
    int max_requests_per_connection = 5;
  };

  struct Response {
    int status = 200;
    std::string content_type;  // no Content-Type header when empty
    std::string body;
  };
  // Called on the listener's thread with the path of a GET or HEAD (the query string cut off);
  // it must not block. For HEAD the body is left out of the answer.
  using Handler = std::function<Response(std::string_view path)>;

  // The listener cannot be bound. what() says why, without the address.
  class BindError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Descriptors the listener holds at most: its connections, the listening socket, the one
  // accepted only to be closed, and its wake-up descriptor.
  static constexpr std::size_t descriptors_for(const Limits& limits) { return limits.max_connections + 3; }

  // Binds `host`:`port` (port 0: any free port) at once with SO_REUSEADDR and without
  // SO_REUSEPORT, so a second listener on the same address fails, and starts serving. Throws
  // BindError. `time` gives the deadlines and must outlive the object; `handler` is kept.
  HttpListener(const std::string& host, int port, Handler handler, TimeSource& time, Limits limits);
  // Stops serving, closes every connection and joins the thread.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  int port() const { return port_; }

 private:
  void serve();

  const Handler handler_;
  TimeSource& time_;
  const Limits limits_;
  UniqueFd listen_fd_;  // fixed after construction
  UniqueFd wake_fd_;    // an eventfd, written by the destructor to end serve()
  int port_ = 0;
  std::thread thread_;  // last: it starts once the socket is bound
};

}  // namespace murvo
