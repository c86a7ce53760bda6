#include "common/metrics_server.h"

#include <sys/socket.h>

#include <charconv>

#include <httplib.h>
#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"

namespace murvo {
namespace {

constexpr const char* kSetting = "[main] metrics_listen";

SettingsError bad_address(std::string_view text) {
  return SettingsError(std::string(kSetting) + ": '" + std::string(text) + "' is not HOST:PORT (a port from 0 to 65535)");
}

}  // namespace

void LoopHealth::begin(std::string_view what, std::chrono::seconds planned) {
  const auto now = time_.steady_now();
  const std::lock_guard lock(mutex_);
  what_ = what;
  started_ = now;
  planned_ = planned;
}

void LoopHealth::set_failing(std::optional<std::string> reason) {
  const std::lock_guard lock(mutex_);
  failing_ = std::move(reason);
}

LoopHealth::Status LoopHealth::status() {
  std::string what;
  std::chrono::steady_clock::time_point started;
  std::chrono::seconds planned;
  std::optional<std::string> failing;
  {
    const std::lock_guard lock(mutex_);
    what = what_;
    started = started_;
    planned = planned_;
    failing = failing_;
  }
  if (failing) return Status{false, "failing: " + *failing + "\n"};
  if (what.empty()) return Status{true, "ok: starting\n"};
  const auto running = std::chrono::duration_cast<std::chrono::seconds>(time_.steady_now() - started);
  if (running <= planned + kLoopOverrunAllowance) return Status{true, "ok: " + what + "\n"};
  return Status{false, "stuck: " + what + " running for " + std::to_string(running.count()) + " s, planned " +
                           std::to_string(planned.count()) + " s\n"};
}

ListenAddress parse_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw bad_address(text);
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    throw bad_address(text);  // an IPv6 address needs its brackets
  }
  if (host.empty() || host.find_first_of(" \t[]") != std::string_view::npos) throw bad_address(text);
  ListenAddress address;
  address.host = host;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || address.port < 0 || address.port > 65535) {
    throw bad_address(text);
  }
  return address;
}

std::optional<ListenAddress> read_metrics_listen(const SettingsFile& file) {
  if (!file.has("main", "metrics_listen")) return std::nullopt;
  try {
    return parse_listen_address(file.text("main", "metrics_listen"));
  } catch (const SettingsError& e) {
    throw SettingsError(file.name() + ": " + e.what());
  }
}

// Two threads are plenty for a scraper or two; without SO_REUSEPORT (httplib's default sets it)
// a second daemon on the same address fails to bind instead of sharing it silently.
MetricsServer::MetricsServer(const Metrics& metrics, LoopHealth& health, const ListenAddress& address)
    : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(2); };
  server_->set_socket_options([](socket_t socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->Get("/metrics", [&metrics](const httplib::Request&, httplib::Response& response) {
    response.set_content(write_exposition(metrics), "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->Get("/healthz", [&health](const httplib::Request&, httplib::Response& response) {
    const LoopHealth::Status status = health.status();
    response.status = status.alive ? 200 : 503;
    response.set_content(status.text, "text/plain; charset=utf-8");
  });
  const std::string shown = address.host + ":" + std::to_string(address.port);
  if (address.port == 0) {
    port_ = server_->bind_to_any_port(address.host);
    if (port_ < 0) throw SettingsError(std::string(kSetting) + ": cannot listen on " + shown);
  } else {
    if (!server_->bind_to_port(address.host, address.port)) {
      throw SettingsError(std::string(kSetting) + ": cannot listen on " + shown);
    }
    port_ = address.port;
  }
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_ended_.store(true);
  });
  // The library's stop() acts only on a server already listening: one asked to stop before its
  // thread got there would listen for ever, and the destructor's join with it.
  while (!server_->is_running() && !listen_ended_.load()) std::this_thread::yield();
}

std::unique_ptr<MetricsServer> start_metrics_server(const Metrics& metrics, LoopHealth& health,
                                                    const ListenAddress& address) {
  auto server = std::make_unique<MetricsServer>(metrics, health, address);
  LOG4CPLUS_INFO(main_logger(), "metrics: listening on " << address.host << ":" << server->port());
  return server;
}

MetricsServer::~MetricsServer() {
  server_->stop();
  thread_.join();
}

}  // namespace murvo
