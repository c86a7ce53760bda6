/*
 * Relays TCP connections with one acceptor thread and two pump threads per connection, one for
 * each direction. cut() closes the listener and shuts the relayed sockets down, which wakes pumps
 * blocked in recv(); restore() listens again on the same port. Sockets given to pumps are closed
 * only in the destructor, after the pumps are joined, so a pump never works on a descriptor number
 * that was reused.
 */
#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace murvo::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

TcpProxy::TcpProxy(std::string target_host, int target_port)
    : target_host_(std::move(target_host)), target_port_(target_port) {
  listen_now();
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  cut();
  // Joined before the lock is taken: the acceptor needs the mutex to record a connection, and it
  // is the only thread that adds to threads_.
  acceptor_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& t : threads_) t.join();
  for (int s : sockets_) ::close(s);
}

void TcpProxy::listen_now() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // port_ is 0 on the first call, so the kernel picks a free port and getsockname() reports it;
  // later calls bind that same number again.
  sockaddr_in addr = loopback(port_);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("proxy cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  listener_ = fd;
}

void TcpProxy::cut() {
  // The exchange gives the descriptor to one caller only, so a repeated cut() finds -1 and does
  // not close it twice.
  const int fd = listener_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
}

void TcpProxy::restore() {
  if (listener_ < 0) listen_now();
}

void TcpProxy::accept_loop() {
  while (!stopping_) {
    const int fd = listener_;
    if (fd < 0) {
      ::usleep(10000);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit brings the loop back to read stopping_ and listener_ again when no client
    // connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(target_port_));
    ::inet_pton(AF_INET, target_host_.c_str(), &target.sin_addr);
    if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(client);
      ::close(server);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    threads_.emplace_back([this, client, server] { pump(client, server, true); });
    threads_.emplace_back([this, client, server] { pump(server, client, false); });
  }
}

void TcpProxy::cut_after(std::size_t bytes) { budget_ = bytes; }

void TcpProxy::pump(int from, int to, bool from_client) {
  char buffer[16384];
  while (true) {
    ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bool last = false;
    if (from_client) {
      // All client pumps draw on one budget, so each takes its share atomically; a failed exchange
      // reloads left and now is worked out again. With 10 bytes left and 16 received, now is 10,
      // the budget becomes 0, and the connection drops after those 10 are sent.
      std::size_t left = budget_.load();
      std::size_t now = 0;
      do {
        now = std::min(left, static_cast<std::size_t>(n));
      } while (!budget_.compare_exchange_weak(left, left - now));
      last = now < static_cast<std::size_t>(n);
      n = static_cast<ssize_t>(now);
    }
    if (n > 0 && ::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    if (last) break;
  }
  ::shutdown(to, SHUT_RDWR);
  ::shutdown(from, SHUT_RDWR);
}

}  // namespace murvo::testing
