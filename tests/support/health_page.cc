/*
 * Provides loopback endpoints that act as healthy, failing, dead or hung nodes. HealthPage answers
 * through an HttpStub handler that draws each status from shared state under a mutex. The other
 * classes use plain sockets and never accept: BlackHole fills its own listen queue, while
 * SilentListener leaves room in it.
 */
#include "tests/support/health_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace murvo::testing {
namespace {

sockaddr_in socket_address(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + ip);
  return addr;
}

std::runtime_error socket_error(const std::string& what, const std::string& ip, int port) {
  return std::runtime_error(what + " " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno));
}

}  // namespace

std::string unique_loopback_address() {
  static std::atomic<unsigned> counter{0};
  const auto pid = static_cast<unsigned>(::getpid());
  const unsigned n = counter++;
  return "127." + std::to_string(1 + pid % 254) + "." + std::to_string((pid / 254) % 256) + "." +
         std::to_string(1 + n % 254);
}

HealthPage::HealthPage(const std::string& ip, int port) : server_(ip, port) {
  server_.set_handler([this](const HttpStub::Request& request) {
    HttpStub::Answer answer;
    // Returns before next_status, so a stray path neither counts as a hit nor uses up a queued
    // status.
    if (request.path != "/check.html") {
      answer.status = 404;
      return answer;
    }
    answer.status = next_status();
    answer.body = "status " + std::to_string(answer.status);
    answer.content_type = "text/html";
    return answer;
  });
}

void HealthPage::set_status(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void HealthPage::queue_statuses(const std::vector<int>& statuses) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Appends, so statuses from an earlier call that are still waiting go out first.
  queued_.insert(queued_.end(), statuses.begin(), statuses.end());
}

int HealthPage::hits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hits_;
}

std::string HealthPage::url() const { return server_.base_url() + "/check.html"; }

int HealthPage::next_status() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++hits_;
  if (queued_.empty()) return status_;
  const int status = queued_.front();
  queued_.pop_front();
  return status;
}

ListeningSocket::ListeningSocket(const std::string& ip, int port, int backlog) {
  const sockaddr_in addr = socket_address(ip, port);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw socket_error("socket for", ip, port);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, backlog) != 0) {
    // Built before close, which may overwrite errno. The descriptor is closed by hand because a
    // constructor that throws never gets its destructor run.
    const auto error = socket_error("cannot listen on", ip, port);
    ::close(fd_);
    throw error;
  }
}

ListeningSocket::~ListeningSocket() { ::close(fd_); }

BlackHole::BlackHole(const std::string& ip, int port) : listener_(ip, port, 0) {
  const sockaddr_in addr = socket_address(ip, port);
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This blocking connect succeeds without an accept, since the kernel completes the handshake
  // itself. The filler must stay open to keep its place in the queue.
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const auto error = socket_error("cannot fill the queue of", ip, port);
    // Only the filler needs closing here; listener_ is already constructed and closes itself
    // during unwinding.
    if (filler_ >= 0) ::close(filler_);
    throw error;
  }
}

BlackHole::~BlackHole() { ::close(filler_); }

// A backlog of 16 lets clients connect and then wait for an answer.
SilentListener::SilentListener(const std::string& ip, int port) : listener_(ip, port, 16) {}

}  // namespace murvo::testing
