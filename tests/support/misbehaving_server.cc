/*
 * Accepts TCP connections, reads one HTTP request head from each, and answers it with the fault
 * that the current script picks. The acceptor thread starts a thread per connection, and serve()
 * takes that connection from reading the head to the last byte sent. The threads wait in
 * wait_for(), which watches the wake pipe beside the socket, so the single byte written by the
 * destructor ends them. The mutex covers the script, the recorded requests and the thread list,
 * and isn't held during socket input, output or script calls.
 */
#include "tests/support/misbehaving_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace murvo::testing {
namespace {

// Checked before each read of at most 4096 bytes, so a head can pass this limit by one read before
// the connection is dropped.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kFillerChunk = 64 * 1024;
constexpr char kTrickleHeader[] = "X-Trickle: ";

enum class Event { kReadable, kWritable, kTimeout, kStopping };

// Waits for `fd` to become ready for `events` (POLLIN or POLLOUT), the stop signal, or the
// time-out (none when negative).
Event wait_for(int fd, short events, int wake_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, timeout_ms);
    // A signal restarts the wait with the full time-out, not with what was left of it.
    if (n < 0 && errno == EINTR) continue;
    // The stop signal is tested before the socket, so a busy client can't delay shutdown. A failed
    // poll counts as stopping too, which ends the caller's loop instead of letting it spin.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return Event::kStopping;
    if (n == 0) return Event::kTimeout;
    // An error or a hang-up on the client's socket shows up as readable: recv then tells.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return Event::kReadable;
    return Event::kWritable;
  }
}

// False once the client has closed its side or the connection broke; discards what it reads.
bool client_still_there(int fd) {
  char buffer[4096];
  // The socket is non-blocking, so a wake-up without data gives EAGAIN, which counts as still
  // there; 0 means that the client closed its side.
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string status_line(int status) { return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n"; }

}  // namespace

MisbehavingServer::MisbehavingServer(std::string ip, int port) : ip_(std::move(ip)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip_.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + ip_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  socklen_t length = sizeof addr;
  if (listener_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    // The message is built before the descriptors are closed, since close() may overwrite errno.
    const std::string error = "MisbehavingServer cannot listen on " + ip_ + ":" + std::to_string(port) + ": " +
                              std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    throw std::runtime_error(error);
  }
  // getsockname() has filled addr with the bound address, so this is the real port even when 0 was
  // asked for.
  port_ = ntohs(addr.sin_port);
  // Started last, because accept_loop() uses the listener and the pipe at once, and a constructor
  // that throws after this would destroy a joinable thread and terminate the process.
  acceptor_ = std::thread([this] { accept_loop(); });
}

MisbehavingServer::~MisbehavingServer() {
  stopping_ = true;
  // Nobody reads this byte, so the pipe stays readable and wakes every thread that polls it, now
  // or later.
  const char signal = 'x';
  (void)!::write(wake_[1], &signal, 1);
  // Once the acceptor has ended, no more threads can join the list, so the swap below catches them
  // all.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  // Joined without the lock: serve() takes mutex_ to record its request, and joining while holding
  // it could deadlock.
  for (auto& c : connections) c.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void MisbehavingServer::set_script(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

void MisbehavingServer::set_behaviour(Behaviour behaviour) {
  set_script([behaviour](const Request&) { return behaviour; });
}

std::string MisbehavingServer::base_url() const { return "http://" + ip_ + ":" + std::to_string(port_); }

std::vector<MisbehavingServer::Request> MisbehavingServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void MisbehavingServer::accept_loop() {
  while (wait_for(listener_, POLLIN, wake_[0], -1) != Event::kStopping) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

std::size_t MisbehavingServer::send_all(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default kill the whole test process.
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (wait_for(fd, POLLOUT, wake_[0], -1) == Event::kStopping) break;
    } else {
      break;  // the client went away
    }
  }
  return sent;
}

void MisbehavingServer::serve(int fd) {
  std::string head;
  // The whole head is searched again after each read, so an end marker split between two reads is
  // still found.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead || wait_for(fd, POLLIN, wake_[0], -1) == Event::kStopping) return;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    if (n > 0) head.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  const auto first_blank = head.find(' ');
  // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from 4,
  // "/a". Without two blanks both fields stay empty, and the request is still recorded and
  // answered.
  const auto second_blank = head.find(' ', first_blank == std::string::npos ? 0 : first_blank + 1);
  if (first_blank != std::string::npos && second_blank != std::string::npos) {
    request.method = head.substr(0, first_blank);
    request.target = head.substr(first_blank + 1, second_blank - first_blank - 1);
  }
  Script script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any answer goes out, so a client that has its answer will find its request
    // in requests().
    requests_.push_back(request);
    // Copied so that the script runs outside the lock: it may call requests() or set_script()
    // itself, and a slow one doesn't hold up other connections.
    script = script_;
  }
  const Behaviour behaviour = script ? script(request) : Behaviour{};

  switch (behaviour.fault) {
    case Fault::kHangUp:
      return;
    case Fault::kNeverAnswer:
      while (wait_for(fd, POLLIN, wake_[0], -1) == Event::kReadable && client_still_there(fd)) {
      }
      return;
    case Fault::kTrickle: {
      const std::string line = status_line(behaviour.status);
      if (send_all(fd, line.data(), line.size()) < line.size()) return;
      // The header line never ends, so no client can take this for a complete answer.
      for (std::size_t i = 0;; ++i) {
        // The time-out serves as the trickle clock, while POLLIN lets the loop notice a client
        // that leaves between two bytes. Input from the client is discarded and starts the
        // interval afresh.
        const Event e = wait_for(fd, POLLIN, wake_[0], static_cast<int>(behaviour.trickle_interval.count()));
        if (e == Event::kStopping || (e == Event::kReadable && !client_still_there(fd))) return;
        if (e != Event::kTimeout) continue;
        // The array's closing null is left out of the count: indexes 0 to 10 give "X-Trickle: ",
        // and from 11 on the value is filled with 'a'.
        const char byte = i < sizeof kTrickleHeader - 1 ? kTrickleHeader[i] : 'a';
        if (send_all(fd, &byte, 1) < 1) return;
      }
    }
    case Fault::kNone:
    case Fault::kCloseMidBody:
      break;
  }

  const std::size_t length = behaviour.filler_bytes != 0 ? behaviour.filler_bytes : behaviour.body.size();
  std::string answer = status_line(behaviour.status);
  for (const auto& [name, value] : behaviour.headers) answer += name + ": " + value + "\r\n";
  answer += "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) +
            "\r\nConnection: close\r\n\r\n";
  // A HEAD answer carries the same Content-Length as a GET would, but no body, and adds nothing to
  // body_bytes_sent_.
  if (send_all(fd, answer.data(), answer.size()) < answer.size() || request.method == "HEAD") return;

  // The header has already announced the full length. A body of 5 bytes is cut to 2, so the client
  // sees the connection close 3 bytes early.
  const std::size_t to_send = behaviour.fault == Fault::kCloseMidBody ? length / 2 : length;
  if (behaviour.filler_bytes == 0) {
    body_bytes_sent_ += send_all(fd, behaviour.body.data(), to_send);
    return;
  }
  // One block is sent over and over, so a huge body costs little memory. 150000 filler bytes go
  // out as 65536, 65536 and 18928.
  const std::string chunk(kFillerChunk, ' ');
  for (std::size_t left = to_send; left > 0;) {
    const std::size_t size = std::min(left, chunk.size());
    const std::size_t sent = send_all(fd, chunk.data(), size);
    body_bytes_sent_ += sent;
    // A short count means that the client left or the server is stopping; the bytes that did go
    // out are already counted.
    if (sent < size) return;
    left -= size;
  }
}

}  // namespace murvo::testing
