#include <log4cplus/initializer.h>

#include "common/time_source.h"
#include "murvonode/program.h"

int main() {
  murvo::RealTimeSource time;
  murvo::stop_on_termination_signals(time);
  log4cplus::Initializer logging;
  return murvonode::run_program(time);
}
