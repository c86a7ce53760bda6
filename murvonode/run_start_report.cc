#include "murvonode/run_start_report.h"

#include <optional>

#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"
#include "murvonode/notifier.h"

namespace murvonode {

std::string run_not_started_alert(std::string_view reason) {
  return "检测异常：本轮定时检测未能开始：" + std::string(reason);
}

std::string run_not_started_health(std::string_view hour, std::string_view reason) {
  return "check run at " + std::string(hour) + " could not start: " + std::string(reason);
}

// Without this the scheduler's only sign of a lost database is an error record: the runs find
// nothing to probe, so no node is ever alerted, and /healthz would say the loop sleeps well.
void RunStartReport::not_started(std::string_view hour, std::string_view reason) {
  // /healthz first: it is what a scrape sees by the time the record is written.
  if (health_ != nullptr) health_->set_failing(run_not_started_health(hour, reason));
  const std::string alert = run_not_started_alert(reason);
  LOG4CPLUS_ERROR(murvo::main_logger(), alert);
  send_telegram(settings_, time_, alert);
}

void RunStartReport::settled() {
  if (health_ != nullptr) health_->set_failing(std::nullopt);
}

}  // namespace murvonode
