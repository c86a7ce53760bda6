#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace murvo::bench {

// The IPv4 socket address ip:port. Throws BenchError for a text that is no IPv4 address.
sockaddr_in socket_address(const std::string& ip, int port);

// Health pages for thousands of nodes at once, as a real fleet has them: every node address
// listens on its own socket (ip:port), and a few epoll loops answer them all, each loop a thread
// owning its share of the sockets, so the pages cost the bench a core or a few however many
// nodes there are.
//
// Each node socket answers HEAD and GET /check.html with 200 (GET with a two-byte body) and any
// other path with 404. A sink on 127.0.0.1 answers every request with 200 and {"ok":true}: the
// Telegram API's place, so that alerts cost a local round trip and never leave the machine.
// Connections are kept alive as HTTP/1.1 clients expect. With an answer delay, each node page
// answers that long after its request has arrived, as a distant node does: the requests wait in
// the loop, which goes on serving the others meanwhile; the sink always answers at once.
// All members may be called from any thread.
class HealthFarm {
 public:
  // Binds every address of `addresses` on `port` (SO_REUSEADDR only, so an address another
  // program holds is refused rather than shared) and starts serving. Addresses that cannot be
  // bound are left out and listed in skipped(). Throws BenchError when epoll or the sink cannot
  // be set up.
  // `loops` threads share the sockets out between them (at least one).
  explicit HealthFarm(const std::vector<std::string>& addresses, int port = 12000, std::size_t loops = 1,
                      std::chrono::milliseconds answer_delay = std::chrono::milliseconds::zero());
  // Stops serving and closes every socket.
  ~HealthFarm();
  HealthFarm(const HealthFarm&) = delete;
  HealthFarm& operator=(const HealthFarm&) = delete;

  // Fixed after construction.
  const std::vector<std::string>& served() const { return served_; }
  const std::vector<std::string>& skipped() const { return skipped_; }
  int sink_port() const { return sink_port_; }
  std::string sink_url() const { return "http://127.0.0.1:" + std::to_string(sink_port_); }

  std::uint64_t answered() const { return answered_.load(); }
  std::uint64_t sink_answered() const { return sink_answered_.load(); }

 private:
  struct Connection {
    std::uint64_t serial = 0;  // tells this connection from a later one given the same descriptor
    bool sink = false;
    std::string in;
    std::string out;
    bool close_after_write = false;
    bool watching_writable = false;
  };

  // A request whose answer is held back until `due`.
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    int fd;
    std::uint64_t serial;
    std::string head;
  };

  // One epoll loop and what its thread alone touches.
  struct Loop {
    int epoll = -1;
    std::map<int, bool> listener_is_sink;  // fixed once serving starts
    std::map<int, Connection> connections;
    std::uint64_t next_serial = 1;
    std::deque<Delayed> delayed;  // in order of `due`, since every request waits alike
    std::thread thread;
  };

  // Binds the sockets and shares them out between the loops. Throws BenchError.
  void serve_from(const std::vector<std::string>& addresses, int port);
  void close_all();
  void serve(Loop& loop);
  void accept_all(Loop& loop, int listener, bool sink);
  // Returns false when the connection is to be closed.
  bool on_readable(Loop& loop, int fd, Connection& connection);
  bool flush(Loop& loop, int fd, Connection& connection);
  // Returns false for a request line that is no HTTP.
  bool answer(Connection& connection, const std::string& head);
  void watch_writable(Loop& loop, int fd, Connection& connection, bool on);
  // Answers the held-back requests that are due, on connections still open.
  void answer_due(Loop& loop);
  // How long epoll may wait before the next held-back answer is due: -1 for as long as it likes.
  int wait_ms(const Loop& loop) const;
  void close_connection(Loop& loop, int fd);

  const std::chrono::milliseconds answer_delay_;
  int wake_ = -1;  // eventfd in every loop: the destructor's stop
  int sink_listener_ = -1;
  int sink_port_ = 0;
  std::vector<int> node_listeners_;  // fixed after construction
  std::vector<std::string> served_;
  std::vector<std::string> skipped_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> sink_answered_{0};
};

}  // namespace murvo::bench
