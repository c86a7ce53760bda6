/*
 * Serves many listening sockets from a few threads, each waiting on an epoll instance of its own.
 * The sockets are bound and registered before the threads start; from then on a thread touches
 * only its own Loop, the atomic counters and members that no longer change, so there are no locks.
 * Input is cut into requests by on_readable, turned into output by answer and sent by flush; with
 * a delay, requests first wait in a queue that answer_due empties. A false return travels up to
 * serve or answer_due, which close the connection. One write to the shared eventfd stops every
 * loop.
 */
#include "bench/health_farm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>

#include "bench/bench_env.h"

namespace murvo::bench {
namespace {

constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr int kBacklog = 128;

// A listening socket on ip:port, or -1 (errno set) when the address cannot be had.
int listen_on(const std::string& ip, int port) {
  // Parsed before the socket is opened, so a throw for a bad address leaves no descriptor behind.
  const sockaddr_in address = socket_address(ip, port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kBacklog) != 0) {
    // close() may overwrite errno, and the caller reports the reason for the failed bind or
    // listen.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// After a bind to port 0 the kernel has picked a free port; this asks which one.
int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because std::tolower is undefined for negative values, which a plain
  // char above 127 can have.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The value of header `name` (lower case) in a request head, or nothing.
std::string header_value(const std::string& lower_head, std::string_view name) {
  // The leading line break ties the name to the start of a line: "content-length" does not match
  // inside "x-content-length".
  const std::string key = "\r\n" + std::string(name) + ":";
  const auto at = lower_head.find(key);
  if (at == std::string::npos) return {};
  auto first = at + key.size();
  // The last header has no line break after it, since the caller cuts the head off at the blank
  // line. Then `end` is npos, the loop over spaces stops at the string's terminating null, and
  // substr takes the rest.
  const auto end = lower_head.find("\r\n", first);
  while (first < end && lower_head[first] == ' ') ++first;
  return lower_head.substr(first, end - first);
}

std::string response(int status, std::string_view content_type, std::string_view body, bool with_body) {
  std::string text = status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
  text += "Content-Type: " + std::string(content_type) + "\r\n";
  // Gives the body's size even when the body is left out: a HEAD answer announces what GET would
  // send, here 2 for "ok".
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (with_body) text += body;
  return text;
}

void add_to_epoll(int epoll, int fd, std::uint32_t events) {
  epoll_event event{};
  // Without EPOLLET the events are level-triggered: whatever a loop leaves unread or unaccepted is
  // reported again by its next wait.
  event.events = events;
  event.data.fd = fd;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    throw BenchError(std::string("epoll_ctl: ") + std::strerror(errno));
  }
}

}  // namespace

sockaddr_in socket_address(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) throw BenchError("not an IPv4 address: " + ip);
  return address;
}

HealthFarm::HealthFarm(const std::vector<std::string>& addresses, int port, std::size_t loops,
                       std::chrono::milliseconds answer_delay)
    : answer_delay_(answer_delay) {
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  sink_listener_ = listen_on("127.0.0.1", 0);
  // At least one loop, even for `loops` 0: front(), back() and the modulo in serve_from need a
  // loop to exist.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, loops); ++i) {
    auto& loop = loops_.emplace_back(std::make_unique<Loop>());
    loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Stopping here keeps a failed loop last, so the check below need only look at back().
    if (loop->epoll < 0) break;
  }
  if (wake_ < 0 || sink_listener_ < 0 || loops_.back()->epoll < 0) {
    const std::string reason = std::strerror(errno);
    // The destructor does not run for a constructor that throws, so each failure path closes what
    // is open. No thread has started yet, so there is none to join.
    close_all();
    throw BenchError("health farm: " + reason);
  }
  try {
    serve_from(addresses, port);
  } catch (...) {
    close_all();
    throw;
  }
  for (const auto& loop : loops_) loop->thread = std::thread([this, &loop = *loop] { serve(loop); });
}

void HealthFarm::serve_from(const std::vector<std::string>& addresses, int port) {
  sink_port_ = bound_port(sink_listener_);
  // The same eventfd sits in every loop, so a single write reaches all the threads.
  for (const auto& loop : loops_) add_to_epoll(loop->epoll, wake_, EPOLLIN);
  add_to_epoll(loops_.front()->epoll, sink_listener_, EPOLLIN);
  loops_.front()->listener_is_sink[sink_listener_] = true;
  for (const std::string& ip : addresses) {
    const int fd = listen_on(ip, port);
    if (fd < 0) {
      skipped_.push_back(ip);
      continue;
    }
    // Counts bound sockets, not addresses, so a skipped address leaves no gap in the turns: with
    // three loops and the second address refused, the first goes to loop 0 and the third to loop
    // 1.
    Loop& loop = *loops_[node_listeners_.size() % loops_.size()];
    // Recorded before add_to_epoll, which may throw, so that close_all finds the descriptor.
    node_listeners_.push_back(fd);
    loop.listener_is_sink[fd] = false;
    served_.push_back(ip);
    add_to_epoll(loop.epoll, fd, EPOLLIN);
  }
}

HealthFarm::~HealthFarm() {
  const std::uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
    // The threads still end: the eventfd can only fail to count past its maximum.
  }
  // The threads use the descriptors and connection maps until they end, so the joins come before
  // close_all.
  for (const auto& loop : loops_) loop->thread.join();
  close_all();
}

// Leaves the closed descriptors' numbers in place, so it must run only once per farm and with no
// loop thread running. Descriptors still at -1 were never opened and are skipped.
void HealthFarm::close_all() {
  const auto close_if_open = [](int fd) {
    if (fd >= 0) ::close(fd);
  };
  for (const auto& loop : loops_) {
    for (auto& [fd, connection] : loop->connections) ::close(fd);
    close_if_open(loop->epoll);
  }
  for (int fd : node_listeners_) ::close(fd);
  close_if_open(sink_listener_);
  close_if_open(wake_);
}

void HealthFarm::serve(Loop& loop) {
  std::vector<epoll_event> events(256);
  while (true) {
    const int n = ::epoll_wait(loop.epoll, events.data(), static_cast<int>(events.size()), wait_ms(loop));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // May close connections that also have an event in this batch; the lookup below passes over
    // descriptors no longer in the map.
    answer_due(loop);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      // The eventfd is left unread on purpose of the stop: reading it would reset it before the
      // other loops had seen it.
      if (fd == wake_) return;
      if (const auto listener = loop.listener_is_sink.find(fd); listener != loop.listener_is_sink.end()) {
        accept_all(loop, fd, listener->second);
        continue;
      }
      const auto found = loop.connections.find(fd);
      if (found == loop.connections.end()) continue;
      bool keep = true;
      // A hang-up with input still pending is left to on_readable, whose read meets the end or the
      // error itself.
      if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0 && (events[i].events & EPOLLIN) == 0) keep = false;
      if (keep && (events[i].events & EPOLLIN) != 0) keep = on_readable(loop, fd, found->second);
      if (keep && (events[i].events & EPOLLOUT) != 0) keep = flush(loop, fd, found->second);
      if (!keep) close_connection(loop, fd);
    }
  }
}

void HealthFarm::accept_all(Loop& loop, int listener, bool sink) {
  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: the queue is empty; anything else: the client already left
    Connection& connection = loop.connections[fd];
    // Serials are never reused within a loop, unlike descriptors, which the kernel hands out again
    // after a close.
    connection.serial = loop.next_serial++;
    connection.sink = sink;
    add_to_epoll(loop.epoll, fd, EPOLLIN);
  }
}

bool HealthFarm::on_readable(Loop& loop, int fd, Connection& connection) {
  char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      connection.in.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;  // the client closed
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == EINTR) continue;
    return false;
  }
  // Answers every whole request that has arrived, in order, as pipelining asks.
  while (true) {
    const auto end = connection.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (connection.in.size() > kMaxRequestHead) return false;
      break;
    }
    const std::string head = connection.in.substr(0, end);
    const std::string body_length = header_value(lower(head), "content-length");
    std::size_t body = 0;
    if (!body_length.empty()) {
      const auto [stop, error] = std::from_chars(body_length.data(), body_length.data() + body_length.size(), body);
      // The whole value must be digits that fit: "+5", "5 " and a number too large for size_t all
      // end the connection.
      if (error != std::errc() || stop != body_length.data() + body_length.size()) return false;
    }
    // The 4 is the blank line's own length: a head of 80 bytes with a 10-byte body is whole at 94
    // bytes.
    if (connection.in.size() < end + 4 + body) break;  // its body is still on the way
    // Keeps `in` starting at a request boundary, so the next pass finds the next pipelined
    // request. `head` is a copy and survives this.
    connection.in.erase(0, end + 4 + body);
    if (answer_delay_ > std::chrono::milliseconds::zero() && !connection.sink) {
      // Holds descriptor and serial instead of a reference, since the connection may be erased
      // before the answer is due. If descriptor 9 passes from serial 4 to serial 7, the request of
      // serial 4 is dropped.
      loop.delayed.push_back({std::chrono::steady_clock::now() + answer_delay_, fd, connection.serial, head});
      continue;
    }
    if (!answer(connection, head)) return false;
  }
  // One flush sends the answers to all requests taken in this pass.
  return flush(loop, fd, connection);
}

bool HealthFarm::answer(Connection& connection, const std::string& head) {
  const std::string lower_head = lower(head);
  const auto first_space = head.find(' ');
  if (first_space == std::string::npos) return false;
  const auto second_space = head.find(' ', first_space + 1);
  if (second_space == std::string::npos) return false;
  const std::string method = head.substr(0, first_space);
  std::string target = head.substr(first_space + 1, second_space - first_space - 1);
  // Drops the query, so "/check.html?x=1" counts as "/check.html"; without a '?' the npos keeps
  // the whole target.
  target = target.substr(0, target.find('?'));
  const bool with_body = method != "HEAD";
  // Offsets found in `head` hold in `lower_head`, as lowering keeps the length. A request line
  // without headers has no line break, and the huge length then reaches to the end.
  const std::string version = lower_head.substr(second_space + 1, lower_head.find("\r\n") - second_space - 1);
  const std::string connection_header = header_value(lower_head, "connection");
  // HTTP/1.1 keeps a connection open unless told "close"; HTTP/1.0 closes it unless told
  // "keep-alive".
  if (connection_header == "close" || (version == "http/1.0" && connection_header != "keep-alive")) {
    connection.close_after_write = true;
  }
  if (connection.sink) {
    connection.out += response(200, "application/json", R"({"ok":true})", with_body);
    sink_answered_.fetch_add(1);
    return true;
  }
  if (target == "/check.html") {
    connection.out += response(200, "text/html", "ok", with_body);
  } else {
    connection.out += response(404, "text/plain", "not found", with_body);
  }
  // Counts the answer when it is queued, before flush has sent it.
  answered_.fetch_add(1);
  return true;
}

bool HealthFarm::flush(Loop& loop, int fd, Connection& connection) {
  while (!connection.out.empty()) {
    // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      connection.out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket's send buffer is full. The rest stays in `out`, and serve calls flush again on
      // EPOLLOUT; a wanted close waits until then too.
      watch_writable(loop, fd, connection, true);
      return true;
    }
    return false;
  }
  // A socket with room is always writable, so leaving EPOLLOUT on with nothing to send would wake
  // the loop without pause.
  watch_writable(loop, fd, connection, false);
  return !connection.close_after_write;
}

void HealthFarm::watch_writable(Loop& loop, int fd, Connection& connection, bool on) {
  // The remembered state saves a system call on flushes that change nothing, the usual case when
  // output fits at once.
  if (connection.watching_writable == on) return;
  epoll_event event{};
  event.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
  event.data.fd = fd;
  ::epoll_ctl(loop.epoll, EPOLL_CTL_MOD, fd, &event);
  connection.watching_writable = on;
}

void HealthFarm::answer_due(Loop& loop) {
  const auto now = std::chrono::steady_clock::now();
  while (!loop.delayed.empty() && loop.delayed.front().due <= now) {
    const Delayed request = std::move(loop.delayed.front());
    loop.delayed.pop_front();
    const auto found = loop.connections.find(request.fd);
    // The client may have left meanwhile, and its descriptor gone to a newer connection.
    if (found == loop.connections.end() || found->second.serial != request.serial) continue;
    if (!answer(found->second, request.head) || !flush(loop, request.fd, found->second)) {
      close_connection(loop, request.fd);
    }
  }
}

int HealthFarm::wait_ms(const Loop& loop) const {
  if (loop.delayed.empty()) return -1;
  // The front is the soonest due. With 2.3 ms left the wait is 3 ms; an overdue request gives a
  // negative difference, raised to 0 so that it is not taken for "no limit".
  const auto until_due = loop.delayed.front().due - std::chrono::steady_clock::now();
  // Rounded up: woken early, the loop would find nothing due and spin until it is.
  return static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(until_due).count()));
}

void HealthFarm::close_connection(Loop& loop, int fd) {
  ::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  // Ends the life of the Connection, so callers must not use their reference afterwards. Its
  // delayed requests stay queued until answer_due discards them.
  loop.connections.erase(fd);
}

}  // namespace murvo::bench
