#include "murvonode/program.h"

#include <iostream>
#include <memory>

#include <log4cplus/loggingmacros.h>

#include "channelnode/audit_trail.h"
#include "common/alert_sender.h"
#include "common/logging_setup.h"
#include "common/mysql_client.h"
#include "common/program_start.h"
#include "common/server_names.h"
#include "common/settings.h"
#include "murvonode/scheduler.h"
#include "murvonode/swap_cap.h"
#include "murvonode/verdict.h"

namespace murvonode {
namespace {

// The scheduler reaches the database only in its check runs, the first of which may be hours
// away: a database older than the audit trail is found now, not at the first swap of an outage.
// One that cannot be reached now may be by then, so that only logs and goes on. Throws
// channelnode::AuditTableMissing.
void check_audit_table_at_start(const Settings& settings) {
  try {
    murvo::db::Connection connection = murvo::db::Connection::open(inventory_params(settings));
    channelnode::check_audit_table(connection);
  } catch (const murvo::db::DbError& e) {
    LOG4CPLUS_ERROR(murvo::main_logger(), "audit trail table not checked at start: "
                                              << murvo::inventory_database_name(settings.db_host, settings.db_port)
                                              << ": " << e.describe());
  }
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
  try {
    settings = read_settings(murvo::SettingsFile::load("config.conf"));
    if (settings.dry_run) murvo::log_runs_dry("murvonode");
    check_audit_table_at_start(settings);
  } catch (const murvo::SettingsError& e) {
    return bad_start(e);
  } catch (const channelnode::AuditTableMissing& e) {
    return bad_start(e);
  }

  murvo::AlertSender::Options alert_options;
  alert_options.timeouts = settings.telegram_timeouts;
  settings.alerts = std::make_shared<murvo::AlertSender>(time, murvo::TelegramAnswer::kLog, alert_options);

  SwapCap swap_cap(settings.max_swap_share);
  const Verdict verdict(settings, time, scheduler_swap(swap_cap, settings, time));
  Scheduler scheduler(
      settings, time, [&verdict](const std::string& domain, std::int64_t num) { verdict.Check(domain, num); },
      &swap_cap);
  const bool run_ok = scheduler.put_task();
  scheduler.join_workers();
  // The workers are done; what is still queued gets its last attempt, or is logged unsent.
  settings.alerts->stop();
  return run_ok ? kExitOk : kExitRunFailed;
}

}  // namespace murvonode
