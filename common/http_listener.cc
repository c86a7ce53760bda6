#include "common/http_listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace murvo {
namespace {

using Clock = std::chrono::steady_clock;

// After accept() ran out of descriptors, the listening socket stays readable: poll would return at
// once for ever. Accepting rests this long instead, while the connections already open are served.
constexpr std::chrono::milliseconds kAcceptRest{100};

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What a request's head says, as far as this listener cares.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view version;
  std::optional<std::uint64_t> content_length;  // UINT64_MAX when too large to hold
  bool transfer_coding = false;                 // a body of undeclared length
  bool connection_close = false;
  bool connection_keep_alive = false;
};

void read_connection_tokens(std::string_view value, RequestHead& head) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view token = trim(value.substr(0, comma));
    if (equal_ignoring_case(token, "close")) head.connection_close = true;
    if (equal_ignoring_case(token, "keep-alive")) head.connection_keep_alive = true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Parses the head up to its blank line. Nothing when it is not a well-formed HTTP request head.
std::optional<RequestHead> parse_head(std::string_view text) {
  RequestHead head;
  auto next_line = [&text]() -> std::optional<std::string_view> {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    text.remove_prefix(end + 1);
    return line;
  };
  const auto request_line = next_line();
  if (!request_line) return std::nullopt;
  const auto first_space = request_line->find(' ');
  const auto last_space = request_line->rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return std::nullopt;
  head.method = request_line->substr(0, first_space);
  head.target = request_line->substr(first_space + 1, last_space - first_space - 1);
  head.version = request_line->substr(last_space + 1);
  if (head.method.empty() || head.target.empty() || head.target.find(' ') != std::string_view::npos) return std::nullopt;
  for (;;) {
    const auto line = next_line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const auto colon = line->find(':');
    // A folded line (leading blank) or a name with blanks is refused: the request is not ours.
    if (colon == std::string_view::npos || colon == 0 || line->front() == ' ' || line->front() == '\t') return std::nullopt;
    const std::string_view name = line->substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    const std::string_view value = trim(line->substr(colon + 1));
    if (equal_ignoring_case(name, "Content-Length")) {
      std::uint64_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (value.empty() || end != value.data() + value.size() || (error != std::errc() && error != std::errc::result_out_of_range)) {
        return std::nullopt;
      }
      if (error == std::errc::result_out_of_range) length = UINT64_MAX;
      if (head.content_length && *head.content_length != length) return std::nullopt;
      head.content_length = length;
    } else if (equal_ignoring_case(name, "Transfer-Encoding")) {
      head.transfer_coding = true;
    } else if (equal_ignoring_case(name, "Connection")) {
      read_connection_tokens(value, head);
    }
  }
  return head;
}

struct Connection {
  UniqueFd fd;
  std::string in;        // what has arrived of the next request's head; at most max_head_bytes
  std::string out;       // the answer being written
  std::size_t written = 0;
  bool close_after_write = false;
  bool closed = false;
  int requests = 0;
  Clock::time_point deadline;
};

std::string format_response(const HttpListener::Response& response, bool head_only, bool close,
                            const HttpListener::Limits& limits) {
  // Header names in alphabetical order, as the daemons have always sent them.
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  if (response.status == 405) text += "Allow: GET, HEAD\r\n";
  if (close) text += "Connection: close\r\n";
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (!response.content_type.empty()) text += "Content-Type: " + response.content_type + "\r\n";
  if (!close) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.head_timeout).count();
    text += "Keep-Alive: timeout=" + std::to_string(seconds) + ", max=" + std::to_string(limits.max_requests_per_connection) + "\r\n";
  }
  text += "\r\n";
  if (!head_only) text += response.body;
  return text;
}

HttpListener::Response refusal(int status) { return HttpListener::Response{status, "", ""}; }

// Binds and listens on the first address of `host` that works. Returns the socket or throws.
UniqueFd bind_listener(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
    throw HttpListener::BindError(::gai_strerror(error));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  std::string failure = "no address";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      failure = std::strerror(errno);
      continue;
    }
    // Address reuse lets a restarted daemon bind past old TIME_WAIT connections; no port
    // sharing, so a second daemon told the same address fails instead of splitting the scrapes.
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      failure = std::strerror(errno);
      continue;
    }
    return fd;
  }
  throw HttpListener::BindError(failure);
}

int bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw HttpListener::BindError(std::strerror(errno));
  }
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace

HttpListener::HttpListener(const std::string& host, int port, Handler handler, TimeSource& time, Limits limits)
    : handler_(std::move(handler)), time_(time), limits_(limits), listen_fd_(bind_listener(host, port)) {
  port_ = bound_port(listen_fd_.get());
  wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) throw BindError(std::string("eventfd: ") + std::strerror(errno));
  thread_ = std::thread([this] { serve(); });
}

HttpListener::~HttpListener() {
  const std::uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of a counter overflow, which this one write cannot cause.
  [[maybe_unused]] const auto ignored = ::write(wake_fd_.get(), &one, sizeof one);
  thread_.join();
}

namespace {

// The connection's next step after its buffer changed: an answer queued when a whole head is there.
class ConnectionServer {
 public:
  ConnectionServer(const HttpListener::Handler& handler, const HttpListener::Limits& limits) : handler_(handler), limits_(limits) {}

  // Answers the head at the front of `c.in` if it is complete; refuses one that cannot complete.
  void take_request(Connection& c, Clock::time_point now) const {
    if (!c.out.empty() || c.closed) return;
    const auto end = find_head_end(c.in);
    if (!end) {
      if (c.in.size() >= limits_.max_head_bytes) queue(c, refusal(431), false, true, now);
      return;
    }
    const std::string head_text = c.in.substr(0, *end);
    c.in.erase(0, *end);
    ++c.requests;
    const auto head = parse_head(head_text);
    if (!head) return queue(c, refusal(400), false, true, now);
    if (head->version != "HTTP/1.1" && head->version != "HTTP/1.0") {
      return queue(c, refusal(head->version.starts_with("HTTP/") ? 505 : 400), false, true, now);
    }
    // The body is never read: a large or open-ended one is refused, and after any body the
    // connection is closed, which discards it unread.
    if (head->transfer_coding || (head->content_length && *head->content_length > limits_.max_declared_body)) {
      return queue(c, refusal(413), false, true, now);
    }
    const bool head_only = head->method == "HEAD";
    if (head->method != "GET" && !head_only) return queue(c, refusal(405), false, true, now);
    const bool keep_alive = (head->version == "HTTP/1.1" ? !head->connection_close : head->connection_keep_alive) &&
                            head->content_length.value_or(0) == 0 && c.requests < limits_.max_requests_per_connection;
    const std::string_view path = std::string_view(head->target).substr(0, head->target.find('?'));
    HttpListener::Response response;
    try {
      response = handler_(path);
    } catch (const std::exception&) {
      response = refusal(500);
    }
    queue(c, response, head_only, !keep_alive, now);
  }

 private:
  // The offset just past the blank line that ends the head, when it has arrived.
  static std::optional<std::size_t> find_head_end(const std::string& in) {
    const auto crlf = in.find("\r\n\r\n");
    const auto lf = in.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) return std::nullopt;
    if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
  }

  void queue(Connection& c, const HttpListener::Response& response, bool head_only, bool close, Clock::time_point now) const {
    c.out = format_response(response, head_only, close, limits_);
    c.written = 0;
    c.close_after_write = close;
    if (close) c.in.clear();
    c.deadline = now + limits_.head_timeout;
  }

  const HttpListener::Handler& handler_;
  const HttpListener::Limits& limits_;
};

void read_from(Connection& c, std::size_t max_head_bytes) {
  char buffer[4096];
  const std::size_t room = std::min(sizeof buffer, max_head_bytes - std::min(max_head_bytes, c.in.size()));
  if (room == 0) return;
  const ssize_t n = ::recv(c.fd.get(), buffer, room, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    c.closed = true;
    return;
  }
  if (n > 0) c.in.append(buffer, static_cast<std::size_t>(n));
}

// Returns true when the whole answer is written.
bool write_to(Connection& c) {
  const ssize_t n = ::send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.closed = true;
    return false;
  }
  c.written += static_cast<std::size_t>(n);
  return c.written == c.out.size();
}

int poll_timeout_ms(const std::vector<Connection>& connections, Clock::time_point now, bool accept_resting) {
  std::optional<Clock::time_point> first;
  for (const Connection& c : connections) {
    if (!first || c.deadline < *first) first = c.deadline;
  }
  long long ms = -1;
  if (first) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - now).count();
    ms = std::max<long long>(0, left);
  }
  if (accept_resting && (ms < 0 || ms > kAcceptRest.count())) ms = kAcceptRest.count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

void HttpListener::serve() {
  const ConnectionServer server(handler_, limits_);
  std::vector<Connection> connections;
  std::vector<pollfd> polled;
  bool accept_resting = false;
  for (;;) {
    polled.clear();
    polled.push_back({wake_fd_.get(), POLLIN, 0});
    polled.push_back({accept_resting ? -1 : listen_fd_.get(), POLLIN, 0});
    for (const Connection& c : connections) {
      polled.push_back({c.fd.get(), static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    }
    const int timeout = poll_timeout_ms(connections, time_.steady_now(), accept_resting);
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno != EINTR && errno != ENOMEM) return;
    if (polled[0].revents != 0) return;  // the destructor asks to stop
    accept_resting = false;
    const auto now = time_.steady_now();

    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      const short events = polled[i + 2].revents;
      if (events == 0) continue;
      if (c.out.empty()) {
        read_from(c, limits_.max_head_bytes);
        server.take_request(c, now);
      } else if (write_to(c)) {
        if (c.close_after_write) {
          c.closed = true;
          continue;
        }
        c.out.clear();
        c.deadline = now + limits_.head_timeout;
        server.take_request(c, now);  // a request sent before this answer was read
      }
    }

    for (Connection& c : connections) {
      if (c.closed || c.deadline > now) continue;
      // A client that began a request and did not finish it in time hears why; a best-effort
      // single write, as it may not be reading.
      if (c.out.empty() && !c.in.empty()) {
        const std::string answer = format_response(refusal(408), false, true, limits_);
        [[maybe_unused]] const auto sent = ::send(c.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      c.closed = true;
    }
    std::erase_if(connections, [](const Connection& c) { return c.closed; });

    if ((polled[1].revents & POLLIN) != 0) {
      for (;;) {
        UniqueFd accepted(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!accepted) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) accept_resting = true;
          break;
        }
        if (connections.size() >= limits_.max_connections) continue;  // closed at once
        Connection c;
        c.fd = std::move(accepted);
        c.deadline = now + limits_.head_timeout;
        connections.push_back(std::move(c));
      }
    }
  }
}

}  // namespace murvo
