#include "tests/support/http_stub.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace murvo::testing {
namespace {

HttpStub::Request recorded(const httplib::Request& req) {
  HttpStub::Request r;
  r.method = req.method;
  r.path = req.path;
  // cpp-httplib decodes `path` and `params` but keeps `target` as received, which is what a
  // test of percent-encoding has to see.
  r.target = req.target;
  if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
  r.body = req.body;
  r.remote_port = req.remote_port;
  return r;
}

// cpp-httplib's stop() leaves each idle kept-alive connection to its 5 s keep-alive time-out, and
// a client that outlives the stub keeps one open. The library gives no access to those sockets,
// so they are found among the process's descriptors (local address ours, with a peer, which
// leaves out the listening socket and the clients' own ends) and shut down, which ends the wait.
void shut_down_connections(const std::string& host, int port) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        local.sin_port != htons(static_cast<std::uint16_t>(port)) || local.sin_addr.s_addr != address.s_addr) {
      continue;
    }
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

std::string HttpStub::Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return {};
}

std::optional<std::string> HttpStub::Request::query_parameter(const std::string& name) const {
  httplib::Params params;
  httplib::detail::parse_query_text(query, params);
  const auto found = params.find(name);
  if (found == params.end()) return std::nullopt;
  return found->second;
}

HttpStub::HttpStub(std::string host, int port, Handler handler)
    : host_(std::move(host)), server_(std::make_unique<httplib::Server>()), handler_(std::move(handler)) {
  // The library's default adds SO_REUSEPORT, under which two servers could share one address.
  server_->set_socket_options([](socket_t fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  const auto route = [this](const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    serve(recorded(req), answer);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (!answer.truncated) {
      res.set_content(answer.body, answer.content_type);
      return;
    }
    const std::size_t length = answer.body.size();
    res.set_content_provider(length, answer.content_type,
                             [body = std::move(answer.body)](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(body.data(), body.size() / 2);
                               return false;  // cpp-httplib then drops the connection
                             });
  };
  // HEAD requests reach the GET route; cpp-httplib leaves the body out for them.
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Delete(".*", route);
  server_->Patch(".*", route);
  server_->Options(".*", route);

  if (port == 0) {
    port_ = server_->bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("HttpStub: cannot bind " + host_);
  } else if (server_->bind_to_port(host_, port)) {
    port_ = port;
  } else {
    throw std::runtime_error("HttpStub: cannot bind " + host_ + ":" + std::to_string(port));
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a stub destroyed at once would never stop.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpStub::~HttpStub() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  server_->stop();
  shut_down_connections(host_, port_);
  thread_.join();
}

void HttpStub::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::string HttpStub::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<HttpStub::Request> HttpStub::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpStub::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpStub::serve(const Request& request, Answer& answer) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    handler = handler_;
  }
  changed_.notify_all();
  if (handler) answer = handler(request);
  if (answer.delay.count() > 0 && !hold(answer.delay)) {
    answer = Answer{};
    answer.status = 503;
  }
}

bool HttpStub::hold(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, delay, [&] { return closing_; });
}

}  // namespace murvo::testing
