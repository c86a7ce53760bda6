/*
 * Opens a listening socket and then a connecting one for each address and keeps both descriptors
 * in one list, so that close_all can serve the failing constructor and the destructor alike.
 */
#include "bench/silent_nodes.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/bench_env.h"
#include "bench/health_farm.h"

namespace murvo::bench {

SilentNodes::SilentNodes(const std::vector<std::string>& addresses, int port) : addresses_(addresses) {
  try {
    for (const std::string& ip : addresses) {
      const sockaddr_in address = socket_address(ip, port);
      const auto* raw = reinterpret_cast<const sockaddr*>(&address);
      const auto fail = [&](const char* step) {
        throw BenchError("silent node " + ip + ": " + step + ": " + std::strerror(errno));
      };
      const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listener < 0) fail("socket");
      // Recorded before the next step that can throw, so that the catch block closes it too.
      sockets_.push_back(listener);
      // Lets bind succeed while connections from an earlier run linger in TIME_WAIT.
      const int on = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(listener, raw, sizeof address) != 0) fail("bind");
      if (::listen(listener, 0) != 0) fail("listen");
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (filler < 0) fail("socket");
      sockets_.push_back(filler);
      // Completes at once: the kernel makes the handshake for the one place the queue has.
      if (::connect(filler, raw, sizeof address) != 0) fail("filler connect");
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the sockets opened so
    // far are closed here.
    close_all();
    throw;
  }
}

SilentNodes::~SilentNodes() { close_all(); }

void SilentNodes::close_all() {
  for (int fd : sockets_) ::close(fd);
  sockets_.clear();
}

}  // namespace murvo::bench
