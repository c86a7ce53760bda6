#pragma once

#include <atomic>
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

 private:
  void listen_now();
  void accept_loop();
  void pump(int from, int to);

  const std::string target_host_;
  const int target_port_;
  int port_ = 0;
  std::atomic<int> listener_{-1};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> sockets_;          // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace murvo::testing
