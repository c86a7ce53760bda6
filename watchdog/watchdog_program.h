#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inventory/channel_node.h"
#include "watchdog/cycle_failures.h"
#include "common/metrics.h"
#include "common/metrics_server.h"
#include "common/time_source.h"

namespace channelnode {

class Lease;

inline constexpr std::int64_t kCyclePauseSeconds = 100;
// What /healthz allows a cycle before its overrun counts: the probes' first try, wait and retry
// take 23 s a wave of watch_concurrency nodes, the recheck and the reference check 5 s each, and
// the database and Redis work of a large fleet the rest.
inline constexpr std::chrono::seconds kPlannedCycle{300};
inline constexpr int kWatchdogExitOk = 0;
inline constexpr int kWatchdogExitBadStart = 2;

// The watchdog's own settings in [main], beyond those every ChannelNode reads.
struct WatchdogSettings {
  bool repair_routes = true;
  bool print_up_nodes = true;  // the address line of each node found up, on standard output
  std::int64_t watch_concurrency = 256;
  std::int64_t max_swap_share = 50;
  std::vector<std::string> reference_urls;
  bool dry_run = false;
  std::optional<murvo::ListenAddress> metrics_listen;  // no listener when absent
  int alerts_per_minute = 0;
  std::optional<std::int64_t> lease_seconds;  // no lease when absent
  // How a failed cycle names the inventory ([mysql] host and port), for its alert and /healthz.
  std::string inventory_name = "inventory database";
};

// Options::judgement_max_age for the program: with a lease, a copy paused for lease_seconds may
// have lost it, and what it saw before is stale; without one, 60 s.
std::chrono::seconds judgement_age_limit(std::optional<std::int64_t> lease_seconds);

// Reads them strictly (see murvo::SettingsFile::flag and number_in), and checks every other
// setting the start reads, those of the node manager included, in the order the start meets
// them, so a start that gets past this stops on no setting. Throws murvo::SettingsError.
WatchdogSettings read_watchdog_settings(const std::string& config_path);

// What became of a cycle's in-use check, the step that judges the nodes.
struct CycleOutcome {
  enum Check { kCompleted, kFailed, kFenceLost };
  Check check = kCompleted;
  // kFailed: why, beginning with the server's role and address
  // ("inventory database 127.0.0.1:3306: connect error 2002 (HY000): ...").
  std::string failure;
};

// One watchdog cycle: "开始检测", the in-use check, the swap of stranded nodes, the recheck, the
// repair of route hashes (unless turned off), "检查完毕". A failure that escapes one step
// (database unreachable, no pooled connection, a read that gave nothing) is logged and the
// others still run, so one bad cycle never ends the watchdog. Only the in-use check's failure
// makes the cycle failed: the other steps judge no node, and the next cycle runs them again.
CycleOutcome watchdog_cycle(ChannelNode& node, const WatchdogSettings& settings = {});

// The watchdog's loop after its start: stands by while another copy holds the lease, runs cycles
// separated by a 100 s pause, and keeps the books of each cycle: the cycle metrics, /healthz, and
// the alerts of cycles that could not complete (see CycleFailures; also logged at error level).
// While the last two cycles failed, /healthz fails with "{n} cycles in a row: {reason}"; a
// standby, which runs no cycle, answers as a standby.
//
// `node`, `metrics` and `health` must outlive the loop; `lease` null: no lease. One thread.
class WatchdogLoop {
 public:
  WatchdogLoop(murvo::TimeSource& time, ChannelNode& node, WatchdogSettings settings, murvo::Metrics& metrics,
               murvo::LoopHealth& health, std::shared_ptr<Lease> lease = nullptr);

  // One cycle and its books, without the standby or the pause.
  void cycle();
  // Waits for the lease (when set), runs one cycle, then pauses. False once a stop was requested.
  [[nodiscard]] bool tick();

  const CycleFailures& failures() const { return failures_; }

 private:
  murvo::TimeSource& time_;
  ChannelNode& node_;
  const WatchdogSettings settings_;
  murvo::Metrics& metrics_;
  murvo::LoopHealth& health_;
  const std::shared_ptr<Lease> lease_;
  CycleFailures failures_;
};

// The watchdog program after signal set-up: logging from ./logging.conf, one ChannelNode from
// ./config.conf, then cycles separated by a 100 s pause until a stop is requested.
// Returns the exit status: 0 when stopped, 2 when it could not start.
int run_watchdog(murvo::TimeSource& time, Options options = {});

}  // namespace channelnode
