#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace murvo::testing {

// A raw HTTP/1.1 server on loopback that misbehaves on purpose, in the ways a server library
// will not: it keeps a request unanswered, hangs up without a word, cuts an answer off half-way,
// floods the client with a body of any size, or answers one byte at a time. Each connection is
// served on a thread of its own and carries one request, so one fault never holds up the next
// request. Bound with SO_REUSEADDR only. Thread-safe.
class MisbehavingServer {
 public:
  enum class Fault {
    kNone,          // the whole answer, then close
    kNeverAnswer,   // reads the request, then keeps the connection open and silent until the client leaves
    kHangUp,        // reads the request, then closes without a byte
    kCloseMidBody,  // every header, announcing the whole body, then half the body, then close
    kTrickle,       // the status line, then one more header byte every `trickle_interval`, never done
  };

  struct Behaviour {
    Fault fault = Fault::kNone;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When not zero, the body is this many filler bytes instead of `body`: announced in full and
    // sent for as long as the client takes them.
    std::size_t filler_bytes = 0;
    std::chrono::milliseconds trickle_interval{50};
  };

  struct Request {
    std::string method;
    std::string target;  // as it came on the wire
  };

  // Chooses the behaviour for one request. Called on the connection's thread.
  using Script = std::function<Behaviour(const Request&)>;

  // Listens on `ip`:`port`; port 0 picks a free one. Throws std::runtime_error when the address
  // cannot be bound. Until a script is set, every request gets 200 with an empty body.
  explicit MisbehavingServer(std::string ip = "127.0.0.1", int port = 0);
  // Ends every connection still held, at once.
  ~MisbehavingServer();
  MisbehavingServer(const MisbehavingServer&) = delete;
  MisbehavingServer& operator=(const MisbehavingServer&) = delete;

  // Applies to requests that arrive from now on.
  void set_script(Script script);
  void set_behaviour(Behaviour behaviour);

  // "http://ip:port", no trailing slash.
  std::string base_url() const;
  std::vector<Request> requests() const;
  // Body bytes written to clients so far, over every connection.
  std::size_t body_bytes_sent() const { return body_bytes_sent_; }

 private:
  void accept_loop();
  void serve(int fd);
  // Writes all of it unless the client goes away or the server stops; returns what was written.
  std::size_t send_all(int fd, const char* data, std::size_t size);

  const std::string ip_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written once when stopping; readable from then on for every poller
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> body_bytes_sent_{0};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  Script script_;                         // guarded by mutex_
  std::vector<Request> requests_;         // guarded by mutex_
  std::vector<std::thread> connections_;  // guarded by mutex_
};

}  // namespace murvo::testing
