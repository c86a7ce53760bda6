#include "channelnode/watchdog_program.h"

#include <iostream>

#include <log4cplus/loggingmacros.h>

#include "channelnode/descriptor_limit.h"
#include "channelnode/lease.h"
#include "common/logging_setup.h"
#include "common/metrics_catalog.h"
#include "common/mysql_client.h"
#include "common/program_start.h"
#include "common/server_names.h"
#include "common/settings.h"

namespace channelnode {
namespace {

// The DbError handler stands first so that a database failure is logged with describe(); other
// standard exceptions reach the second and give what(). Neither rethrows, so the caller goes on to
// its next step.
template <typename Check>
void guarded(const char* name, Check check) {
  try {
    check();
  } catch (const murvo::db::DbError& e) {
    LOG4CPLUS_ERROR(murvo::main_logger(), name << " failed\n" << e.describe());
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(murvo::main_logger(), name << " failed\n" << e.what());
  }
}

// With lease_seconds set, copies on several hosts share one inventory and the lease's holder
// alone runs cycles; a dry run writes nothing, so it takes no lease and never stands by.
std::shared_ptr<Lease> make_lease(const murvo::SettingsFile& file, bool dry_run, std::chrono::seconds connect_timeout,
                                  murvo::TimeSource& time) {
  const std::optional<std::int64_t> seconds = read_lease_seconds(file);
  if (!seconds || dry_run) return nullptr;
  return std::make_shared<Lease>("channelnode", lease_connect_params(file, connect_timeout), std::chrono::seconds(*seconds),
                                 time);
}

// Longer than any standby waits, and far from overflowing the clock's arithmetic.
constexpr std::chrono::seconds kStandbyPlan = std::chrono::hours(24 * 365 * 100);

// Called on each pass under a lease, and does nothing when takeover() has none to report. The
// Telegram message goes out before the audit record is tried, so a database failure there costs
// the record, not the message.
void report_takeover(ChannelNode& node, Lease& lease) {
  const std::optional<LeaseAttempt> taken = lease.takeover();
  if (!taken) return;
  LOG4CPLUS_INFO(murvo::main_logger(), "lease channelnode taken: " << taken->holder << " until " << taken->expires_at);
  node.send_telegram(takeover_alert("channelnode", *taken));
  try {
    ScopedBlock block(node);
    node.audit().record_alone(*node.cursor, takeover_event(*taken));
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(murvo::main_logger(), "audit trail: lease_taken not recorded: " << e.what());
  }
}

// A cycle counts even if some of its steps failed, since guarded has swallowed those errors by
// then. The length is stored in fractional seconds, 1500 ms as 1.5, while the end is Unix time.
void record_cycle(murvo::Metrics& metrics, std::chrono::steady_clock::duration length) {
  metrics.counter(murvo::metric::kWatchdogCycles).inc();
  metrics.gauge(murvo::metric::kWatchdogCycleDuration).set(std::chrono::duration<double>(length).count());
  metrics.gauge(murvo::metric::kWatchdogLastCycleEnd).set(murvo::unix_time_seconds());
}

}  // namespace

WatchdogSettings read_watchdog_settings(const std::string& config_path) {
  const murvo::SettingsFile file = murvo::SettingsFile::load(config_path);
  WatchdogSettings settings;
  settings.repair_routes = file.flag("main", "repair_routes", true);
  settings.watch_concurrency = file.number_in("main", "watch_concurrency", 1, 1000, 256);
  settings.max_swap_share = file.number_in("main", "max_swap_share", 1, 100, 50);
  settings.dry_run = file.flag("main", "dry_run", false);
  settings.metrics_listen = murvo::read_metrics_listen(file);
  // An empty value is treated like a missing key and leaves reference_urls empty.
  if (file.has("main", "reference_urls") && !file.text("main", "reference_urls").empty()) {
    for (const std::string& url : file.list("main", "reference_urls")) {
      const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
      if (!web || url.find("://") + 3 >= url.size()) {
        throw murvo::SettingsError(file.name() + ": [main] reference_urls: '" + url + "' is not an http:// or https:// URL");
      }
      settings.reference_urls.push_back(url);
    }
  }
  return settings;
}

void watchdog_cycle(ChannelNode& node, const WatchdogSettings& settings) {
  const auto logger = murvo::main_logger();
  LOG4CPLUS_INFO(logger, "开始检测");
  guarded("Checknode", [&] { node.Checknode(); });
  guarded("stranded nodes", [&] { node.swap_stranded(); });
  guarded("checkbadip", [&] { node.checkbadip(); });
  if (settings.repair_routes) guarded("route repair", [&] { node.repair_routes(); });
  LOG4CPLUS_INFO(logger, "检查完毕");
}

int run_watchdog(murvo::TimeSource& time, Options options) {
  if (!murvo::set_up_logging("logging.conf", std::cerr)) return kWatchdogExitBadStart;
  murvo::log_start("channelnode", options.config_path);
  murvo::log_settings_warnings(options.config_path);
  const std::string config_path = options.config_path;  // options go to the node

  // Before the node, which counts into them, so they outlive it.
  murvo::Metrics metrics;
  murvo::LoopHealth health(time);
  std::unique_ptr<murvo::MetricsServer> metrics_server;
  std::unique_ptr<ChannelNode> node;
  std::shared_ptr<Lease> lease;
  WatchdogSettings settings;
  try {
    settings = read_watchdog_settings(options.config_path);
    options.watch_concurrency = static_cast<std::size_t>(settings.watch_concurrency);
    options.max_swap_share = settings.max_swap_share;
    options.reference_urls = settings.reference_urls;
    options.dry_run = settings.dry_run;
    options.actor = "channelnode";
    if (settings.dry_run) murvo::log_runs_dry("channelnode");
    murvo::AlertSender::Options alert_options;
    alert_options.timeouts = options.telegram_timeouts;
    alert_options.per_minute = murvo::read_alerts_per_minute(murvo::SettingsFile::load(config_path));
    options.alerts = std::make_shared<murvo::AlertSender>(time, murvo::TelegramAnswer::kDrop, alert_options);
    murvo::declare_daemon_metrics(metrics, murvo::Daemon::kWatchdog, options.alerts);
    options.metrics = &metrics;
    if (settings.metrics_listen) metrics_server = murvo::start_metrics_server(metrics, health, *settings.metrics_listen);
    raise_descriptor_limit(options.watch_concurrency);
    lease = make_lease(murvo::SettingsFile::load(config_path), settings.dry_run, options.db_connect_timeout, time);
    options.fence = lease;
    node = std::make_unique<ChannelNode>(time, std::move(options));
    node->check_audit_table();
    if (lease) lease->check_table();
  } catch (const murvo::db::DbError& e) {
    murvo::report_start_failure(
        "channelnode: cannot reach the " + murvo::inventory_database_name(config_path) + ": " + e.describe(), std::cerr);
    return kWatchdogExitBadStart;
  } catch (const std::exception& e) {
    murvo::report_start_failure(e.what(), std::cerr);
    return kWatchdogExitBadStart;
  }

  if (lease) lease->start();
  while (!time.stop_requested()) {
    if (lease) {
      // A standby is alive however long it waits: it answers /healthz 200 and says it stands by.
      if (!lease->held()) {
        murvo::set_gauge(&metrics, murvo::metric::kLeaseHeld, 0);
        health.begin("standby: another copy holds the channelnode lease", kStandbyPlan);
      }
      if (!lease->wait_until_held()) break;
      murvo::set_gauge(&metrics, murvo::metric::kLeaseHeld, 1);
      report_takeover(*node, *lease);
    }
    health.begin("cycle", kPlannedCycle);
    const auto started = time.steady_now();
    watchdog_cycle(*node, settings);
    record_cycle(metrics, time.steady_now() - started);
    health.begin("sleep", std::chrono::seconds(kCyclePauseSeconds));
    if (!time.sleep_seconds(kCyclePauseSeconds)) break;
  }
  if (lease) lease->stop();
  return kWatchdogExitOk;
}

}  // namespace channelnode
