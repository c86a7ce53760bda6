#include <log4cplus/initializer.h>

#include "channelnode/watchdog_program.h"
#include "common/time_source.h"

int main() {
  murvo::RealTimeSource time;
  murvo::stop_on_termination_signals(time);
  log4cplus::Initializer logging;
  return channelnode::run_watchdog(time);
}
