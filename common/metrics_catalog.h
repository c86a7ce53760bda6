#pragma once

#include <memory>
#include <string_view>

#include "common/alert_sender.h"
#include "common/metrics.h"

namespace murvo {

// The names of the system's metrics, so that the code that counts and the declarations below
// never drift apart.
namespace metric {
inline constexpr std::string_view kBuildInfo = "murvo_build_info";
inline constexpr std::string_view kAlerts = "murvo_alerts_total";            // {outcome}
inline constexpr std::string_view kAlertQueueLength = "murvo_alert_queue_length";
// The alert sender's pace and grouping.
inline constexpr std::string_view kAlertsMade = "murvo_alerts_made_total";
inline constexpr std::string_view kAlertMessages = "murvo_alert_messages_total";
inline constexpr std::string_view kAlertsPerMessage = "murvo_alerts_per_message";
inline constexpr std::string_view kAlertOldestWait = "murvo_alert_oldest_wait_seconds";
inline constexpr std::string_view kAlertRateLimited = "murvo_alert_rate_limited_total";

inline constexpr std::string_view kSwaps = "murvo_swaps_total";              // {outcome}
inline constexpr std::string_view kSpareChecks = "murvo_spare_checks_total";  // {result}
inline constexpr std::string_view kSparesSetAside = "murvo_spares_set_aside_total";
inline constexpr std::string_view kLeaseHeld = "murvo_lease_held";

inline constexpr std::string_view kWatchdogCycles = "murvo_watchdog_cycles_total";
inline constexpr std::string_view kWatchdogFailedCycles = "murvo_watchdog_failed_cycles_total";
inline constexpr std::string_view kWatchdogCycleDuration = "murvo_watchdog_cycle_duration_seconds";
inline constexpr std::string_view kWatchdogLastCycleEnd = "murvo_watchdog_last_cycle_end_timestamp_seconds";
inline constexpr std::string_view kWatchdogProbes = "murvo_watchdog_probes_total";  // {result}
inline constexpr std::string_view kNodes = "murvo_nodes";                           // {status}
inline constexpr std::string_view kGuardHeld = "murvo_guard_held_total";
inline constexpr std::string_view kRoutesRepaired = "murvo_routes_repaired_total";

inline constexpr std::string_view kCheckRuns = "murvo_check_runs_total";
inline constexpr std::string_view kCheckRunAddresses = "murvo_check_run_addresses";
inline constexpr std::string_view kVerdicts = "murvo_verdicts_total";  // {outcome}
inline constexpr std::string_view kProbePolls = "murvo_probe_polls_total";
inline constexpr std::string_view kQueueLength = "murvo_queue_length";
inline constexpr std::string_view kWorkersBusy = "murvo_workers_busy";
}  // namespace metric

// Labels of one series: {name="value"}.
inline Labels label(std::string_view name, std::string_view value) {
  return Labels{{std::string(name), std::string(value)}};
}

enum class Daemon { kWatchdog, kScheduler };

// Declares every metric the daemon exposes, each labelled series at 0, so a scraper sees them all
// from the first scrape: those of both daemons, the daemon's own, and the process's. The alert
// counters are read from `alerts` (null: they stay 0), which must outlive `metrics`.
void declare_daemon_metrics(Metrics& metrics, Daemon daemon, std::shared_ptr<const AlertSender> alerts);

// process_resident_memory_bytes, process_open_fds, process_cpu_seconds_total and
// process_start_time_seconds, read from /proc/self at each exposition; a figure that cannot be
// read is exposed as NaN.
void declare_process_metrics(Metrics& metrics);

}  // namespace murvo
