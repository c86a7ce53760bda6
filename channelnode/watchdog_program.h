#pragma once

#include <string>
#include <vector>

#include "channelnode/channel_node.h"
#include "common/metrics.h"
#include "common/metrics_server.h"
#include "common/time_source.h"

namespace channelnode {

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
  std::int64_t watch_concurrency = 256;
  std::int64_t max_swap_share = 50;
  std::vector<std::string> reference_urls;
  bool dry_run = false;
  std::optional<murvo::ListenAddress> metrics_listen;  // no listener when absent
};

// Reads them strictly (see murvo::SettingsFile::flag and number_in). Throws murvo::SettingsError.
WatchdogSettings read_watchdog_settings(const std::string& config_path);

// One watchdog cycle: "开始检测", the in-use check, the swap of stranded nodes, the recheck, the
// repair of route hashes (unless turned off), "检查完毕". A failure that escapes one step
// (database unreachable, no pooled connection, a read that gave nothing) is logged and the
// others still run, so one bad cycle never ends the watchdog.
void watchdog_cycle(ChannelNode& node, const WatchdogSettings& settings = {});

// The watchdog program after signal set-up: logging from ./logging.conf, one ChannelNode from
// ./config.conf, then cycles separated by a 100 s pause until a stop is requested.
// Returns the exit status: 0 when stopped, 2 when it could not start.
int run_watchdog(murvo::TimeSource& time, Options options = {});

}  // namespace channelnode
