#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murvo::testing {

// Forwards TCP connections from 127.0.0.1:<port()> to a target, and can cut them: cut() drops
// every connection and refuses new ones until restore(). Stands in for a database server that
// goes away and comes back, without stopping the server other tests share.
class TcpProxy {
 public:
  TcpProxy(std::string target_host, int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  void cut();
  void restore();
  // Forwards `bytes` more from the clients to the target, then drops the connection that went
  // past them, and forwards nothing more: a server that goes away part way through what a client sends.
  void cut_after(std::size_t bytes);

 private:
  void listen_now();
  void accept_loop();
  void pump(int from, int to, bool from_client);

  const std::string target_host_;
  const int target_port_;
  int port_ = 0;
  std::atomic<int> listener_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> budget_{std::numeric_limits<std::size_t>::max()};  // client bytes still forwarded
  std::mutex mutex_;
  std::vector<int> sockets_;          // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace murvo::testing
