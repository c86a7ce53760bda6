#pragma once

#include <string>
#include <string_view>

#include "common/metrics_server.h"
#include "common/time_source.h"
#include "murvonode/settings.h"

namespace murvonode {

// The alert of a check run that could not read its node addresses.
std::string run_not_started_alert(std::string_view reason);

// What /healthz says after it, until a check run starts.
std::string run_not_started_health(std::string_view hour, std::string_view reason);

// Tells that a check run could not start: the alert, its error record, and /healthz failing
// until a later run starts. Called by the schedule loop's thread; `settings`, `time` and
// `health` (null: none) must outlive the object.
class RunStartReport {
 public:
  RunStartReport(const Settings& settings, murvo::TimeSource& time, murvo::LoopHealth* health)
      : settings_(settings), time_(time), health_(health) {}

  // The run of `hour` (two digits, as check_time writes it) found nothing to check because
  // `reason`, which names the server it could not read.
  void not_started(std::string_view hour, std::string_view reason);

  // The run of a later hour started, or was left to the copy that holds the lease: /healthz
  // no longer speaks of the run that could not.
  void settled();

 private:
  const Settings& settings_;
  murvo::TimeSource& time_;
  murvo::LoopHealth* const health_;
};

}  // namespace murvonode
