#include "murvonode/program.h"

#include <iostream>
#include <memory>

#include <log4cplus/loggingmacros.h>

#include "common/alert_sender.h"
#include "common/logging_setup.h"
#include "common/program_start.h"
#include "common/settings.h"
#include "murvonode/scheduler.h"
#include "murvonode/verdict.h"

namespace murvonode {

int run_program(murvo::TimeSource& time) {
  if (!murvo::set_up_logging("logging.conf", std::cerr)) return kExitBadStart;
  const auto logger = murvo::main_logger();
  murvo::log_start("murvonode", "config.conf");

  Settings settings;
  try {
    settings = read_settings(murvo::SettingsFile::load("config.conf"));
  } catch (const murvo::SettingsError& e) {
    std::cerr << e.what() << '\n';
    LOG4CPLUS_ERROR(logger, e.what());
    return kExitBadStart;
  }

  murvo::AlertSender::Options alert_options;
  alert_options.timeouts = settings.telegram_timeouts;
  settings.alerts = std::make_shared<murvo::AlertSender>(time, murvo::TelegramAnswer::kLog, alert_options);

  const Verdict verdict(settings, time, node_manager_swap(time));
  Scheduler scheduler(settings, time, [&verdict](const std::string& domain, std::int64_t num) {
    verdict.Check(domain, num);
  });
  const bool run_ok = scheduler.put_task();
  scheduler.join_workers();
  // The workers are done; what is still queued gets its last attempt, or is logged unsent.
  settings.alerts->stop();
  return run_ok ? kExitOk : kExitRunFailed;
}

}  // namespace murvonode
