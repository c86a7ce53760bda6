#include <cstdio>
#include <iostream>

#include <log4cplus/initializer.h>

#include "common/time_source.h"
#include "murvonode/command_line.h"
#include "murvonode/program.h"

int main(int argc, char** argv) {
  // Under systemd standard output is a pipe, which stdio would buffer in blocks: each line (a log
  // record, a healthy node's address) goes out whole when it ends. std::cout writes through stdio.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Never destroyed: the signal thread may still be notifying its stop after main has returned.
  static murvo::RealTimeSource& time = *new murvo::RealTimeSource;
  return murvo::run_daemon_command_line(
      std::vector<std::string>(argv + 1, argv + argc), murvonode::kDescription, std::cout, std::cerr,
      [] {
        murvo::stop_on_termination_signals(time);
        log4cplus::Initializer logging;
        return murvonode::run_program(time);
      },
      [] {
        log4cplus::Initializer logging;
        return murvo::check_config(murvonode::config_use(), std::cout, time);
      });
}
