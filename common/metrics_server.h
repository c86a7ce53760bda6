#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/http_listener.h"
#include "common/metrics.h"
#include "common/settings.h"
#include "common/time_source.h"

namespace murvo {

// A step of the loop may overrun its planned length by this much before /healthz says the loop is stuck.
inline constexpr std::chrono::seconds kLoopOverrunAllowance{60};

// What the daemon's loop is doing now, for /healthz. The loop calls begin() at the start of each
// step; a scrape calls status(). Both are safe from any thread; `mutex_` guards the step, and is
// held only to copy it, so a scrape never waits for the loop.
class LoopHealth {
 public:
  explicit LoopHealth(TimeSource& time) : time_(time) {}

  // A step named `what` ("cycle", "sleep", "check run") begins now and should take `planned`.
  void begin(std::string_view what, std::chrono::seconds planned);

  // While set, /healthz answers 503 "failing: {reason}" whatever the step: the loop runs, but
  // cannot do its work. Cleared with nothing.
  void set_failing(std::optional<std::string> reason);

  // The lease's part, told by the lease's own thread whatever step the loop is in, and kept apart
  // from the loop's own failure so that neither clears the other. While `standby` is set (and
  // nothing fails), /healthz answers 200 "ok: {standby}" in place of the step; while `failing` is
  // set, 503 "failing: {failing}", before the loop's own failure when both are.
  void set_lease(std::optional<std::string> standby, std::optional<std::string> failing);

  struct Status {
    bool alive = true;
    std::string text;  // the body of /healthz
  };
  // Alive until the step begun last has overrun `planned` by more than kLoopOverrunAllowance;
  // alive before the first step too (the daemon is starting).
  Status status();

 private:
  TimeSource& time_;
  std::mutex mutex_;
  std::string what_;                                  // guarded by mutex_; empty before the first step
  std::chrono::steady_clock::time_point started_{};  // guarded by mutex_
  std::chrono::seconds planned_{0};                   // guarded by mutex_
  std::optional<std::string> failing_;                // guarded by mutex_
  std::optional<std::string> lease_standby_;          // guarded by mutex_
  std::optional<std::string> lease_failing_;          // guarded by mutex_
};

// The bounds of the daemons' metrics listener.
inline constexpr HttpListener::Limits kMetricsListenerLimits{};

// Descriptors the metrics listener may hold at once, for the daemon's open-file budget.
inline constexpr std::size_t kMetricsListenerDescriptors = HttpListener::descriptors_for(kMetricsListenerLimits);

struct ListenAddress {
  std::string host;  // a name or an address; an IPv6 address without its brackets
  int port = 0;      // 0: any free port
};

// Parses "HOST:PORT" ("[::1]:9100" for IPv6). Throws SettingsError naming the setting for
// anything else.
ListenAddress parse_listen_address(std::string_view text);

// [main] metrics_listen, or nothing when absent. Throws SettingsError for a bad value.
std::optional<ListenAddress> read_metrics_listen(const SettingsFile& file);

// The daemon's HTTP listener: GET /metrics (the exposition of `metrics`), GET /healthz (200 or
// 503 from `health`, with its text), 404 for any other path; HEAD as GET without the body; 405
// for any other method. It answers on a thread of its own, so a scrape never waits for the
// daemon's loop, and within the bounds of kMetricsListenerLimits whatever its clients do.
//
// `metrics` and `health` must outlive the object. The destructor stops the listener and waits
// for its thread.
class MetricsServer {
 public:
  // Binds at once. Throws SettingsError naming the address when it cannot be bound (in use,
  // not this host's, a name that does not resolve).
  MetricsServer(const Metrics& metrics, LoopHealth& health, const ListenAddress& address);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port bound: the one asked for, or the one chosen for port 0.
  int port() const { return listener_.port(); }

 private:
  RealTimeSource time_;
  HttpListener listener_;  // last: it calls back into the daemon until it is destroyed
};

// Binds a MetricsServer and logs, at info, where it listens. Throws what the constructor throws.
std::unique_ptr<MetricsServer> start_metrics_server(const Metrics& metrics, LoopHealth& health,
                                                    const ListenAddress& address);

}  // namespace murvo
