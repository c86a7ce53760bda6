#pragma once

#include <string>
#include <vector>

namespace murvo::bench {

// Node addresses that never answer, as a node switched off or cut off by a firewall: a
// connection to them is never made, so a client waits out its connect time-out rather than being
// refused. Each address listens with no room in its accept queue (listen backlog 0) and the one
// connection Linux still queues is taken by a filler of our own that nobody accepts; every later
// SYN is dropped. Costs two descriptors per address.
class SilentNodes {
 public:
  // Throws BenchError naming the address and the reason when one cannot be set up.
  explicit SilentNodes(const std::vector<std::string>& addresses, int port = 12000);
  // Closes every socket.
  ~SilentNodes();
  SilentNodes(const SilentNodes&) = delete;
  SilentNodes& operator=(const SilentNodes&) = delete;

  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  void close_all();

  std::vector<std::string> addresses_;
  std::vector<int> sockets_;  // listeners and fillers
};

}  // namespace murvo::bench
