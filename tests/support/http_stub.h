#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace murvo::testing {

// A real HTTP server on loopback that stands in for an outside service (the Telegram Bot API, the
// probe service): it records every request and answers through a handler the test sets, which
// can also make it fail, hang or answer garbage. It serves on its own thread from construction
// until destruction. Bound without SO_REUSEPORT, so a second server on the same address fails to
// start instead of sharing it. All members are thread-safe.
class HttpStub {
 public:
  struct Request {
    std::string method;
    std::string path;    // decoded, without the query
    std::string target;  // the request target exactly as it came on the wire: raw path and query
    std::string query;   // the raw part of `target` after the first "?", empty when there is none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remote_port = 0;  // tells the client's connections apart

    // The first header of that name, compared without regard to case; empty when absent.
    std::string header(std::string_view name) const;
    // The first query parameter of that name, percent-decoded; nothing when absent.
    std::optional<std::string> query_parameter(const std::string& name) const;
  };

  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before answering. Ends early when the stub is destroyed, so a test can
    // hang a request "for ever" and still finish at once.
    std::chrono::milliseconds delay{0};
    // Announces the whole body's length but closes the connection after half of it.
    bool truncated = false;
  };

  using Handler = std::function<Answer(const Request&)>;

  // Serves on `host`:`port`; port 0 picks a free one. Throws std::runtime_error when the address
  // cannot be bound. Until a handler is set, every request gets 200 with an empty body; a stub
  // that must answer its own way from the first request is given its handler here.
  explicit HttpStub(std::string host = "127.0.0.1", int port = 0, Handler handler = nullptr);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  // Applies to requests that arrive from now on. Called on the server's threads.
  void set_handler(Handler handler);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http://host:port", no trailing slash.
  std::string base_url() const;

  std::vector<Request> requests() const;
  // Waits (in real time) until at least `n` requests have been recorded or `timeout` passes.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void serve(const Request& request, Answer& answer);
  // Returns false when the stub is being destroyed meanwhile.
  bool hold(std::chrono::milliseconds delay);

  const std::string host_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Handler handler_;                // guarded by mutex_
  std::vector<Request> requests_;  // guarded by mutex_
  bool closing_ = false;           // guarded by mutex_
};

}  // namespace murvo::testing
