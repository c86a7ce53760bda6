/*
 * Serves a daemon's metrics and health over HTTP and reads the setting that says where to listen.
 * The loop and the lease record their state in LoopHealth under a mutex, and a request for
 * /healthz turns that state into a status code and a line of text. A listen address is parsed and
 * checked first, then bound when the MetricsServer is constructed. Bad addresses and failed binds
 * both surface as SettingsError.
 */
#include "common/metrics_server.h"

#include <charconv>

#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"

namespace murvo {
namespace {

constexpr const char* kSetting = "[main] metrics_listen";

// Builds the error without throwing it, so that the `throw` stays visible at each call site.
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

// Both parts are replaced on each call, so passing nothing for one clears it. They change under
// one lock, and a reader never sees half of an update.
void LoopHealth::set_lease(std::optional<std::string> standby, std::optional<std::string> failing) {
  const std::lock_guard lock(mutex_);
  lease_standby_ = std::move(standby);
  lease_failing_ = std::move(failing);
}

LoopHealth::Status LoopHealth::status() {
  std::string what;
  std::chrono::steady_clock::time_point started;
  std::chrono::seconds planned;
  std::optional<std::string> failing;
  std::optional<std::string> standby;
  {
    const std::lock_guard lock(mutex_);
    what = what_;
    started = started_;
    planned = planned_;
    failing = lease_failing_;
    // The lease's reason comes first and neither hides the other: "a" from the lease and "b" from
    // the loop give "failing: a; b".
    if (failing_) failing = failing ? *failing + "; " + *failing_ : *failing_;
    standby = lease_standby_;
  }
  // The order of these checks is the precedence: a failure beats standby, and standby beats the
  // step, so the overrun test is not reached while either is set.
  if (failing) return Status{false, "failing: " + *failing + "\n"};
  if (standby) return Status{true, "ok: " + *standby + "\n"};
  if (what.empty()) return Status{true, "ok: starting\n"};
  // Whole seconds, rounded down. With 30 s planned and the 60 s allowance, 90.9 s counts as 90 and
  // is still alive; 91 s is stuck.
  const auto running = std::chrono::duration_cast<std::chrono::seconds>(time_.steady_now() - started);
  if (running <= planned + kLoopOverrunAllowance) return Status{true, "ok: " + what + "\n"};
  return Status{false, "stuck: " + what + " running for " + std::to_string(running.count()) + " s, planned " +
                           std::to_string(planned.count()) + " s\n"};
}

ListenAddress parse_listen_address(std::string_view text) {
  // The last colon splits host from port, so "[::1]:9100" gives "[::1]" and "9100".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw bad_address(text);
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    throw bad_address(text);  // an IPv6 address needs its brackets
  }
  // Catches an empty host, as in ":9100" or "[]:9100", and brackets left over after one pair was
  // taken off.
  if (host.empty() || host.find_first_of(" \t[]") != std::string_view::npos) throw bad_address(text);
  ListenAddress address;
  address.host = host;
  // from_chars stops at the first character that is not part of the number, so the end must be
  // checked too: "80x" parses as 80 but leaves the "x". It also accepts a minus sign, hence the
  // lower bound.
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
    // Puts the file's name before the message, which already names the setting.
    throw SettingsError(file.name() + ": " + e.what());
  }
}

namespace {

HttpListener::Handler metrics_pages(const Metrics& metrics, LoopHealth& health) {
  // Captures references, not copies, so both objects must live as long as the listener that calls
  // this handler.
  return [&metrics, &health](std::string_view path) {
    if (path == "/metrics") {
      return HttpListener::Response{200, "text/plain; version=0.0.4; charset=utf-8", write_exposition(metrics)};
    }
    if (path == "/healthz") {
      // Taken once per request, so that the code and the body describe the same moment.
      const LoopHealth::Status status = health.status();
      return HttpListener::Response{status.alive ? 200 : 503, "text/plain; charset=utf-8", status.text};
    }
    return HttpListener::Response{404, "", ""};
  };
}

HttpListener bind_metrics_listener(const Metrics& metrics, LoopHealth& health, const ListenAddress& address,
                                   TimeSource& time) {
  try {
    return HttpListener(address.host, address.port, metrics_pages(metrics, health), time, kMetricsListenerLimits);
  } catch (const HttpListener::BindError& e) {
    throw SettingsError(std::string(kSetting) + ": cannot listen on " + address.host + ":" + std::to_string(address.port) +
                        ": " + e.what());
  }
}

}  // namespace

// The listener is handed time_, which works because time_ is declared before listener_ and so is
// built first and destroyed last.
MetricsServer::MetricsServer(const Metrics& metrics, LoopHealth& health, const ListenAddress& address)
    : listener_(bind_metrics_listener(metrics, health, address, time_)) {}

std::unique_ptr<MetricsServer> start_metrics_server(const Metrics& metrics, LoopHealth& health,
                                                    const ListenAddress& address) {
  auto server = std::make_unique<MetricsServer>(metrics, health, address);
  // Logs the port actually bound, which differs from the setting when that is 0. A failed bind
  // throws before this line.
  LOG4CPLUS_INFO(main_logger(), "metrics: listening on " << address.host << ":" << server->port());
  return server;
}

MetricsServer::~MetricsServer() = default;

}  // namespace murvo
