#include "murvonode/program.h"

#include <iostream>
#include <memory>

#include <log4cplus/loggingmacros.h>

#include "inventory/audit_trail.h"
#include "inventory/lease.h"
#include "inventory/lease_keeper.h"
#include "common/alert_sender.h"
#include "common/config_check.h"
#include "common/logging_setup.h"
#include "common/metrics_catalog.h"
#include "common/metrics_server.h"
#include "common/mysql_client.h"
#include "common/program_start.h"
#include "common/server_names.h"
#include "common/settings.h"
#include "common/systemd_notifier.h"
#include "murvonode/command_line.h"
#include "murvonode/notifier.h"
#include "murvonode/scheduler.h"
#include "murvonode/swap_cap.h"
#include "murvonode/unchecked_addresses.h"
#include "murvonode/verdict.h"

namespace murvonode {
namespace {

// The scheduler reaches the database only in its check runs, the first of which may be hours
// away: a database older than the audit trail is found now, not at the first swap of an outage.
// One that cannot be reached now may be by then, so that only logs and goes on. Throws
// channelnode::AuditTableMissing and murvo::TablesAndRightsMissing.
void check_audit_table_at_start(const Settings& settings) {
  try {
    murvo::db::Connection connection = murvo::db::Connection::open(inventory_params(settings));
    // Rights first: a table out of this user's reach is not a table missing from the schema.
    murvo::require_tables_and_rights(connection, settings.db_name,
                                     murvo::with_lease_table(scheduler_tables(), takes_lease(settings)));
    channelnode::check_audit_table(connection);
  } catch (const murvo::db::DbError& e) {
    LOG4CPLUS_ERROR(murvo::main_logger(), "audit trail table not checked at start: "
                                              << murvo::inventory_database_name(settings.db_host, settings.db_port)
                                              << ": " << e.describe());
  }
}

// Copies on several hosts share one inventory through the lease; a debug run ignores it, and a
// dry run, which writes nothing, takes none. A database that cannot be reached now may be by the
// first listed hour, so that only logs. Throws channelnode::LeaseTableMissing.
std::shared_ptr<channelnode::Lease> make_lease(std::optional<std::int64_t> seconds, const Settings& settings,
                                               murvo::TimeSource& time) {
  if (!seconds || settings.dry_run || settings.is_debug) return nullptr;
  auto lease = std::make_shared<channelnode::Lease>("murvonode", inventory_params(settings),
                                                    std::chrono::seconds(*seconds), time);
  try {
    lease->check_table();
  } catch (const murvo::db::DbError& e) {
    LOG4CPLUS_ERROR(murvo::main_logger(), "lease table not checked at start: "
                                              << murvo::inventory_database_name(settings.db_host, settings.db_port)
                                              << ": " << e.describe());
  }
  return lease;
}

}  // namespace

int run_program(murvo::TimeSource& time) {
  if (!murvo::set_up_logging("logging.conf", std::cerr)) return kExitBadStart;
  murvo::log_start("murvonode", "config.conf");
  murvo::log_settings_warnings("config.conf");

  const auto bad_start = [](const std::exception& e) {
    murvo::report_start_failure(e.what(), std::cerr);
    return kExitBadStart;
  };
  Settings settings;
  murvo::Metrics metrics;
  murvo::LoopHealth health(time);
  std::optional<murvo::ListenAddress> metrics_listen;
  std::shared_ptr<channelnode::Lease> lease;
  murvo::AlertSender::Options alert_options;
  try {
    const murvo::SettingsFile file = murvo::SettingsFile::load("config.conf");
    settings = read_settings(file);
    for (const std::string& warning : settings.warnings) LOG4CPLUS_WARN(murvo::main_logger(), warning);
    metrics_listen = settings.metrics_listen;
    alert_options.per_minute = settings.alerts_per_minute;
    if (settings.dry_run) murvo::log_runs_dry("murvonode");
    check_audit_table_at_start(settings);
    lease = make_lease(settings.lease_seconds, settings, time);
  } catch (const murvo::SettingsError& e) {
    return bad_start(e);
  } catch (const channelnode::AuditTableMissing& e) {
    return bad_start(e);
  } catch (const murvo::TablesAndRightsMissing& e) {
    return bad_start(e);
  } catch (const channelnode::LeaseTableMissing& e) {
    return bad_start(e);
  }

  alert_options.timeouts = settings.telegram_timeouts;
  settings.alerts = std::make_shared<murvo::AlertSender>(time, murvo::TelegramAnswer::kLog, alert_options);
  murvo::declare_daemon_metrics(metrics, murvo::Daemon::kScheduler, settings.alerts);
  settings.metrics = &metrics;
  std::unique_ptr<murvo::MetricsServer> metrics_server;
  try {
    if (metrics_listen) metrics_server = murvo::start_metrics_server(metrics, health, *metrics_listen);
  } catch (const murvo::SettingsError& e) {
    settings.alerts->stop();
    return bad_start(e);
  }

  SwapCap swap_cap(settings.max_swap_share);
  channelnode::Options swap_options;
  swap_options.fence = lease;
  const Verdict verdict(settings, time, scheduler_swap(swap_cap, settings, time, swap_options));
  UncheckedAddresses unchecked;
  Scheduler scheduler(settings, time, tallied_check(verdict, unchecked), &swap_cap, &health);
  std::unique_ptr<channelnode::LeaseKeeper> keeper;
  if (lease) {
    scheduler.use_lease(lease.get());
    channelnode::LeaseKeeper::Options keeper_options;
    keeper_options.metrics = &metrics;
    keeper_options.health = &health;
    keeper_options.alert = [&settings, &time](const std::string& text) { send_telegram(settings, time, text); };
    keeper = std::make_unique<channelnode::LeaseKeeper>(*lease, time, std::move(keeper_options));
    keeper->start();
  }
  const std::unique_ptr<murvo::SystemdNotifier> notifier = murvo::systemd_notifier_from_environment(time, health);
  if (notifier) notifier->ready();
  const bool run_ok = scheduler.put_task();
  if (notifier) notifier->stopping();
  scheduler.join_workers();
  if (keeper) keeper->stop();
  // The workers are done; what is still queued gets its last attempt, or is logged unsent.
  settings.alerts->stop();
  return run_ok && (!settings.is_debug || unchecked.all_checked()) ? kExitOk : kExitRunFailed;
}

}  // namespace murvonode
