// Start-up of the two daemons, from exec to their first database statement.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "bench/cases.h"
#include "bench/child_process.h"
#include "bench/health_farm.h"
#include "common/inventory.h"

namespace murvo::bench {
namespace {

constexpr std::string_view kFirstStatementMark = "开始查询";
constexpr std::chrono::seconds kStartLimit{30};

// One start of `binary`, timed until `started` says it has reached its first statement.
// Returns the seconds and the child's peak memory.
struct Start {
  double seconds = 0;
  long peak_rss_kb = 0;
};

Start start_once(const std::string& binary, const std::vector<std::string>& args, const std::string& mark_file) {
  std::filesystem::remove_all("logs");
  std::unique_ptr<ChildProcess> child;
  std::optional<ChildExit> exit;
  const double seconds = time_of([&] {
    child = std::make_unique<ChildProcess>(binary, args, ".", "programs.out");
    if (mark_file.empty()) {
      exit = child->wait(kStartLimit);
    } else if (!wait_for_text(mark_file, std::string(kFirstStatementMark), kStartLimit)) {
      throw BenchError(binary + " made no statement within " + std::to_string(kStartLimit.count()) + " s");
    }
  });
  if (!mark_file.empty()) {
    child->send_signal(SIGTERM);
    exit = child->wait(std::chrono::seconds(20));
  }
  if (!exit || exit->exit_status != 0) {
    throw BenchError(binary + " did not exit cleanly (status " + std::to_string(exit ? exit->exit_status : -1) +
                     "); see programs.out");
  }
  return {seconds, exit->peak_rss_kb};
}

}  // namespace

CaseResult startup_case(const Services& services, const CasePlan& plan, const std::string& program) {
  BenchDatabase db(services, "startup");
  // Enough spares that the watchdog's first cycle sends no alert.
  seed_nodes(db, loopback_addresses(212, 10), murvo::inventory::code(murvo::inventory::NodeStatus::kSpare));
  HealthFarm sink({});
  ConfigValues values;
  values.telegram_api = sink.sink_url();
  values.thread_num = 1;
  values.debug = true;
  write_file("config.conf", config_text(services, db.params(), values));
  std::filesystem::copy_file(shipped_logging_path(), "logging.conf", std::filesystem::copy_options::overwrite_existing);

  // Both daemons' starts end at the log record of their first statement, and each is then
  // stopped (a scheduler's debug run has at least one worker, which would wait for addresses).
  const std::string floor_mark = "logs/floor.log";
  const std::vector<std::string> floor_args{"--mark", floor_mark};
  const std::string mark = "logs/murvo.log";

  CaseResult r;
  r.name = "startup";
  r.size = program;
  r.unit = "start";
  long peak = 0;
  (void)start_once(program_path(program), {}, mark);
  (void)start_once(program_path("murvo-bench-connect-floor"), floor_args, floor_mark);
  for (int i = 0; i < plan.repeats; ++i) {
    const Start start = start_once(program_path(program), {}, mark);
    r.runs.push_back(start.seconds);
    peak = std::max(peak, start.peak_rss_kb);
    r.floor_runs.push_back(start_once(program_path("murvo-bench-connect-floor"), floor_args, floor_mark).seconds);
  }
  r.peak_rss_kb = peak;
  r.notes.push_back("to its first statement's log record");
  return r;
}

}  // namespace murvo::bench
