// murvo-bench run [--quick]                      every case, one table (what scripts/bench runs)
// murvo-bench case NAME SIZE THREADS REPEATS      one case in this process; ends with its result line
// murvo-bench probe-standin THREADS      the check-run case's probe service, until SIGTERM
#include <sys/resource.h>

#include <iostream>
#include <string>
#include <vector>

#include <log4cplus/initializer.h>

#include "bench/cases.h"
#include "bench/probe_host.h"
#include "bench/runner.h"
#include "common/time_source.h"

namespace {

constexpr int kExitUsage = 64;

int usage() {
  std::cerr << "usage: murvo-bench run [--quick]\n"
               "       murvo-bench case NAME SIZE THREADS REPEATS\n"
               "       murvo-bench probe-standin THREADS\n"
               "Run through scripts/bench, which starts the throwaway servers it needs.\n";
  return kExitUsage;
}

// Thousands of health pages each hold a listening socket.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "probe-standin") {
    murvo::RealTimeSource time;
    murvo::stop_on_termination_signals(time);
    log4cplus::Initializer logging;
    raise_descriptor_limit();
    return murvo::bench::serve_probe_standin(std::stoul(args[1]), time, std::cout);
  }
  log4cplus::Initializer logging;
  try {
    const murvo::bench::Services services = murvo::bench::services_from_environment();
    if (!args.empty() && args[0] == "run" && args.size() <= 2) {
      if (args.size() == 2 && args[1] != "--quick") return usage();
      return murvo::bench::run_all(services, args.size() == 2, std::cout, std::cerr);
    }
    if (args.size() == 5 && args[0] == "case") {
      raise_descriptor_limit();
      murvo::bench::log_to_file();
      const murvo::bench::CasePlan plan{args[1], std::stoul(args[2]), std::stoll(args[3]), std::stoi(args[4])};
      std::cout << murvo::bench::result_line(murvo::bench::run_case(services, plan)) << std::endl;
      return 0;
    }
    return usage();
  } catch (const std::exception& e) {
    std::cerr << "murvo-bench: " << e.what() << '\n';
    return 1;
  }
}
