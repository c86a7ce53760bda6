/*
 * Connects the process's signals, log, environment and standard streams to run_probe_standin(),
 * whose result becomes the exit status. The clock is created first, as both the signal set-up and
 * the server use it.
 */
#include <iostream>
#include <string>
#include <vector>

#include <log4cplus/initializer.h>

#include "common/time_source.h"
#include "tools/probe_standin/probe_standin.h"

int main(int argc, char** argv) {
  murvo::RealTimeSource time;
  murvo::stop_on_termination_signals(time);
  log4cplus::Initializer logging;
  murvo::standin::log_to_stderr("murvo-probe-standin");
  return murvo::standin::run_probe_standin(std::vector<std::string>(argv + 1, argv + argc),
                                           murvo::standin::process_environment(), time,
                                           murvo::standin::stream_output(std::cout),
                                           murvo::standin::stream_output(std::cerr));
}
