#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <log4cplus/initializer.h>

#include "common/time_source.h"
#include "tools/telegram_standin/telegram_standin.h"

int main(int argc, char** argv) {
  murvo::RealTimeSource time;
  // Set up first, so a stop request that comes while the rest starts is already noted in time.
  murvo::stop_on_termination_signals(time);
  log4cplus::Initializer logging;
  murvo::standin::log_to_stderr("murvo-telegram-standin");
  return murvo::standin::run_telegram_standin(std::vector<std::string>(argv + 1, argv + argc),
                                              murvo::standin::process_environment(), time,
                                              murvo::standin::colour_wanted(STDOUT_FILENO),
                                              murvo::standin::stream_output(std::cout),
                                              murvo::standin::stream_output(std::cerr));
}
