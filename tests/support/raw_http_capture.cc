/*
 * Serves a single HTTP exchange from a background thread and keeps the request target as raw text.
 * The constructor listens on a port the kernel picks and starts the thread, which waits up to 10
 * seconds for a client. target() joins that thread before it reads target_, so the two need no
 * lock; the target is empty if no request came.
 */
#include "tests/support/raw_http_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace murvo::testing {

RawHttpCapture::RawHttpCapture(std::string json_body) : body_(std::move(json_body)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw capture cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // For "GET /a?b?c HTTP/1.1" the blanks are at 3 and 10, so the target is the 6 characters from
    // position 4: "/a?b?c". No URL parsing takes place that could alter it.
    const auto first_blank = request.find(' ');
    const auto second_blank = request.find(' ', first_blank + 1);
    if (first_blank != std::string::npos && second_blank != std::string::npos) {
      target_ = request.substr(first_blank + 1, second_blank - first_blank - 1);
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
  });
}

// The listener is closed only after the join, so the thread cannot meet a reused descriptor
// number.
RawHttpCapture::~RawHttpCapture() {
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string RawHttpCapture::target() {
  if (thread_.joinable()) thread_.join();
  return target_;
}

}  // namespace murvo::testing
