#include "watchdog/watchdog_program.h"

#include <iostream>

#include <log4cplus/loggingmacros.h>

#include "watchdog/command_line.h"
#include "watchdog/descriptor_limit.h"
#include "watchdog/up_lines.h"
#include "inventory/lease.h"
#include "inventory/lease_keeper.h"
#include "common/alert_pace.h"
#include "common/config_check.h"
#include "common/connection_settings.h"
#include "common/known_settings.h"
#include "common/logging_setup.h"
#include "common/metrics_catalog.h"
#include "common/mysql_client.h"
#include "common/program_start.h"
#include "common/redis_client.h"
#include "common/server_names.h"
#include "common/settings.h"
#include "common/systemd_notifier.h"

namespace channelnode {
namespace {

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

// The in-use check, logged as the other steps are, and what became of it. What escapes it comes
// from the inventory (a connection that cannot be opened, a pool with none to lend, reads that
// gave nothing), so the failure is named after the inventory; Redis failures name their server.
CycleOutcome checked_in_use(ChannelNode& node, const std::string& inventory_name) {
  CycleOutcome outcome;
  const auto fail = [&](const std::string& logged, std::string failure) {
    LOG4CPLUS_ERROR(murvo::main_logger(), "Checknode failed\n" << logged);
    outcome.check = CycleOutcome::kFailed;
    outcome.failure = std::move(failure);
  };
  try {
    node.Checknode();
  } catch (const FenceLost& e) {
    LOG4CPLUS_ERROR(murvo::main_logger(), "Checknode failed\n" << e.what());
    outcome.check = CycleOutcome::kFenceLost;
  } catch (const murvo::db::DbError& e) {
    fail(e.describe(), inventory_name + ": " + e.describe());
  } catch (const murvo::RedisError& e) {
    fail(e.what(), e.what());
  } catch (const std::exception& e) {
    fail(e.what(), inventory_name + ": " + e.what());
  }
  return outcome;
}

// With lease_seconds set, copies on several hosts share one inventory and the lease's holder
// alone runs cycles; a dry run writes nothing, so it takes no lease and never stands by.
std::shared_ptr<Lease> make_lease(const murvo::SettingsFile& file, std::optional<std::int64_t> seconds, bool dry_run,
                                  std::chrono::seconds connect_timeout, murvo::TimeSource& time) {
  if (!seconds || dry_run) return nullptr;
  return std::make_shared<Lease>("channelnode", lease_connect_params(file, connect_timeout), std::chrono::seconds(*seconds),
                                 time);
}

// Longer than any standby waits, and far from overflowing the clock's arithmetic.
constexpr std::chrono::seconds kStandbyPlan = std::chrono::hours(24 * 365 * 100);

void record_cycle(murvo::Metrics& metrics, std::chrono::steady_clock::duration length) {
  metrics.counter(murvo::metric::kWatchdogCycles).inc();
  metrics.gauge(murvo::metric::kWatchdogCycleDuration).set(std::chrono::duration<double>(length).count());
  metrics.gauge(murvo::metric::kWatchdogLastCycleEnd).set(murvo::unix_time_seconds());
}


}  // namespace

std::chrono::seconds judgement_age_limit(std::optional<std::int64_t> lease_seconds) {
  return std::chrono::seconds(lease_seconds.value_or(60));
}

WatchdogSettings read_watchdog_settings(const std::string& config_path) {
  const murvo::SettingsFile file = murvo::SettingsFile::load(config_path);
  WatchdogSettings settings;
  settings.repair_routes = file.flag("main", "repair_routes", true);
  settings.print_up_nodes = file.flag("main", "print_up_nodes", true);
  settings.watch_concurrency = file.number_in("main", "watch_concurrency", 1, 1000, 256);
  settings.max_swap_share = file.number_in("main", "max_swap_share", 1, 100, 50);
  settings.dry_run = file.flag("main", "dry_run", false);
  settings.metrics_listen = murvo::read_metrics_listen(file);
  settings.inventory_name = murvo::inventory_database_name(config_path);
  settings.alerts_per_minute = murvo::read_alerts_per_minute(file);
  settings.lease_seconds = read_lease_seconds(file);
  (void)read_node_manager_settings(file, std::chrono::seconds(5));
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

CycleOutcome watchdog_cycle(ChannelNode& node, const WatchdogSettings& settings) {
  const auto logger = murvo::main_logger();
  LOG4CPLUS_INFO(logger, "开始检测");
  const CycleOutcome outcome = checked_in_use(node, settings.inventory_name);
  guarded("stranded nodes", [&] { node.swap_stranded(); });
  guarded("checkbadip", [&] { node.checkbadip(); });
  if (settings.repair_routes) guarded("route repair", [&] { node.repair_routes(); });
  LOG4CPLUS_INFO(logger, "检查完毕");
  return outcome;
}

WatchdogLoop::WatchdogLoop(murvo::TimeSource& time, ChannelNode& node, WatchdogSettings settings, murvo::Metrics& metrics,
                           murvo::LoopHealth& health, std::shared_ptr<Lease> lease)
    : time_(time),
      node_(node),
      settings_(std::move(settings)),
      metrics_(metrics),
      health_(health),
      lease_(std::move(lease)) {}

void WatchdogLoop::cycle() {
  health_.begin("cycle", kPlannedCycle);
  const auto started = time_.steady_now();
  const CycleOutcome outcome = watchdog_cycle(node_, settings_);
  record_cycle(metrics_, time_.steady_now() - started);
  std::optional<std::string> alert;
  switch (outcome.check) {
    case CycleOutcome::kFailed:
      murvo::count(&metrics_, murvo::metric::kWatchdogFailedCycles);
      alert = failures_.failed(outcome.failure);
      break;
    case CycleOutcome::kCompleted:
      // A check cut short by a stop judged only some nodes: it says nothing about the spell.
      if (time_.stop_requested()) return;
      alert = failures_.completed();
      break;
    case CycleOutcome::kFenceLost:
      // This copy no longer holds the lease: no fault of the checker, and it stands by next.
      return;
  }
  if (alert) {
    node_.send_telegram(*alert);
    LOG4CPLUS_ERROR(murvo::main_logger(), *alert);
  }
  health_.set_failing(failures_.failing());
}

bool WatchdogLoop::tick() {
  if (time_.stop_requested()) return false;
  if (lease_) {
    // A standby is alive however long it waits, and runs no cycle to fail; the keeper tells the
    // lease's own state.
    if (!lease_->held()) {
      health_.set_failing(std::nullopt);
      health_.begin("standby: another copy holds the channelnode lease", kStandbyPlan);
    }
    if (!lease_->wait_until_held()) return false;
  }
  cycle();
  health_.begin("sleep", std::chrono::seconds(kCyclePauseSeconds));
  return time_.sleep_seconds(kCyclePauseSeconds);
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
    options.watchdog.watch_concurrency = static_cast<std::size_t>(settings.watch_concurrency);
    options.watchdog.max_swap_share = settings.max_swap_share;
    options.watchdog.reference_urls = settings.reference_urls;
    options.watchdog.up_output = up_lines_output(settings.print_up_nodes, options.watchdog.up_output);
    options.dry_run = settings.dry_run;
    options.actor = "channelnode";
    if (settings.dry_run) murvo::log_runs_dry("channelnode");
    murvo::AlertSender::Options alert_options;
    alert_options.timeouts = options.telegram_timeouts;
    alert_options.per_minute = settings.alerts_per_minute;
    options.alerts = std::make_shared<murvo::AlertSender>(time, murvo::TelegramAnswer::kDrop, alert_options);
    murvo::declare_daemon_metrics(metrics, murvo::Daemon::kWatchdog, options.alerts);
    options.metrics = &metrics;
    if (settings.metrics_listen) metrics_server = murvo::start_metrics_server(metrics, health, *settings.metrics_listen);
    raise_descriptor_limit(options.watchdog.watch_concurrency);
    const murvo::SettingsFile file = murvo::SettingsFile::load(config_path);
    const std::optional<std::int64_t> lease_seconds = settings.lease_seconds;
    options.watchdog.judgement_max_age = judgement_age_limit(lease_seconds);
    lease = make_lease(file, lease_seconds, settings.dry_run, options.db_connect_timeout, time);
    options.fence = lease;
    const murvo::db::ConnectParams inventory = murvo::read_database_settings(file, options.db_connect_timeout);
    node = std::make_unique<ChannelNode>(time, std::move(options));
    {
      murvo::db::Connection connection = murvo::db::Connection::open(inventory);
      murvo::require_tables_and_rights(connection, inventory.database, watchdog_tables(lease != nullptr));
    }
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

  std::unique_ptr<LeaseKeeper> keeper;
  if (lease) {
    LeaseKeeper::Options keeper_options;
    keeper_options.metrics = &metrics;
    keeper_options.health = &health;
    keeper_options.alert = [&node](const std::string& text) { node->send_telegram(text); };
    keeper = std::make_unique<LeaseKeeper>(*lease, time, std::move(keeper_options));
    keeper->start();
  }
  WatchdogLoop loop(time, *node, settings, metrics, health, lease);
  const std::unique_ptr<murvo::SystemdNotifier> notifier = murvo::systemd_notifier_from_environment(time, health);
  if (notifier) notifier->ready();
  while (loop.tick()) {
  }
  if (notifier) notifier->stopping();
  if (keeper) keeper->stop();
  return kWatchdogExitOk;
}

}  // namespace channelnode
