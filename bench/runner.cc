/*
 * Plans the benchmark's cases, runs them one after another in child processes and gathers their
 * figures into one table. The parent's run_all starts this same program with the `case` arguments,
 * and the child's main hands them to run_case, which picks the function that measures. The only
 * way back is text: the child prints a result line into case.out, and the parent reads the file
 * after the child is done and parses that line. A failed case is counted and reported without
 * stopping the ones after it.
 */
#include "bench/runner.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/child_process.h"

namespace murvo::bench {
namespace {

// A case that runs longer has hung: no full-size case needs a tenth of it.
constexpr std::chrono::minutes kCaseLimit{10};

// Names both the working folder and the progress line, so two planned cases must not share a name:
// check-run-2000-16 and check-run-2000-64 differ only by their threads. A thread count of 0 is
// left out, as in publication-1000.
std::string folder_name(const CasePlan& plan) {
  std::string name = plan.name;
  name += '-';
  name += std::to_string(plan.size);
  if (plan.threads > 0) {
    name += '-';
    name += std::to_string(plan.threads);
  }
  return name;
}

// A file that cannot be opened gives an empty string, which run_all then treats as a case without
// a result.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The case may print other lines before its result, so the last line with the prefix wins; an
// empty return means there was none.
std::string last_result_line(const std::string& output) {
  std::istringstream lines(output);
  std::string line, found;
  while (std::getline(lines, line)) {
    if (line.starts_with("result\t")) found = line;
  }
  return found;
}

// Steps back over one newline more than `lines`, because the first one found ends the last line.
// For "a\nb\nc\n" and 2 lines it stops at the newline after a and returns "b\nc\n". Text with
// fewer lines comes back whole.
std::string tail(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= lines && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

}  // namespace

// Names are matched whole, except that anything starting with fleet- goes to fleet_case. A name
// added to planned_cases needs a branch here, or its child ends in the BenchError below.
CaseResult run_case(const Services& services, const CasePlan& plan) {
  if (plan.name == "publication") return publication_case(services, plan);
  if (plan.name == "swap") return swap_case(services, plan);
  if (plan.name == "swap-checked" || plan.name == "swap-checked-silent") return checked_swap_case(services, plan);
  if (plan.name == "repair") return repair_case(services, plan);
  if (plan.name == "watchdog") return watchdog_case(services, plan);
  if (plan.name == "watchdog-failing") return failing_node_case(services, plan);
  if (plan.name.starts_with("fleet-")) return fleet_case(services, plan);
  if (plan.name == "scrape-during-cycle") return scrape_case(services, plan);
  if (plan.name == "check-run") return check_run_case(services, plan);
  if (plan.name == "startup-murvonode") return startup_case(services, plan, "murvonode");
  if (plan.name == "startup-channelnode") return startup_case(services, plan, "channelnode");
  throw BenchError("no case named '" + plan.name + "'");
}

// Each entry lists name, size, threads and repeats in that order. Rows run, and appear in the
// table, in the order they are added here.
std::vector<CasePlan> planned_cases(bool quick) {
  const int repeats = quick ? 3 : 5;
  const int start_repeats = quick ? 5 : 11;
  std::vector<CasePlan> plan;
  // From 1,000 to 50,000 channels, to show the cost per channel flat; the largest seed most of the time.
  for (std::size_t n : quick ? std::vector<std::size_t>{100, 500, 2000}
                             : std::vector<std::size_t>{1000, 5000, 20000, 50000}) {
    // The two largest full sizes get 3 repeats instead of 5; quick sizes stay below the limit and
    // have 3 anyway.
    plan.push_back({"publication", n, 0, n >= 20000 ? 3 : repeats});
  }
  for (std::size_t n : quick ? std::vector<std::size_t>{1, 10, 50} : std::vector<std::size_t>{1, 50, 500}) {
    plan.push_back({"swap", n, 0, repeats});
  }
  for (std::size_t n : quick ? std::vector<std::size_t>{1, 10} : std::vector<std::size_t>{1, 50}) {
    plan.push_back({"swap-checked", n, 0, repeats});
  }
  // Each run of the operation and of its floor waits out the silent spare's 2 s connect time-out.
  plan.push_back({"swap-checked-silent", 1, 0, quick ? 1 : repeats});
  for (std::size_t n : quick ? std::vector<std::size_t>{100, 2000} : std::vector<std::size_t>{1000, 20000}) {
    plan.push_back({"repair", n, 0, repeats});
  }
  for (std::size_t n : quick ? std::vector<std::size_t>{50, 200, 1000} : std::vector<std::size_t>{100, 1000, 5000}) {
    plan.push_back({"watchdog", n, 0, repeats});
  }
  plan.push_back({"watchdog-failing", quick ? 10u : 100u, 0, repeats});
  // A full-size run of the last two waits out silent nodes' real time-outs (26 s and 10 s): three runs each.
  plan.push_back({"fleet-watch", quick ? 200u : 10000u, 0, repeats});
  plan.push_back({quick ? "fleet-silent-quick" : "fleet-silent", quick ? 200u : 10000u, 0, 3});
  plan.push_back({quick ? "fleet-recheck-quick" : "fleet-recheck", quick ? 100u : 1000u, 0, 3});
  // Nodes in use as the size; a tenth as many spares beside them.
  plan.push_back({quick ? "fleet-spares-quick" : "fleet-spares", quick ? 200u : 10000u, 0, quick ? 3 : repeats});
  // Alerts of a cycle against a chat's limit: silent nodes as the size, alerts_per_minute as the
  // threads. The full ones wait for the chat in real time, minutes for a thousand.
  if (quick) {
    plan.push_back({"fleet-alerts-quick", 2, 10, 1});
  } else {
    // Only the first element spells out the pair type; the list takes its element type from it, so
    // it cannot be shortened like the others.
    for (const auto& [silent, per_minute] : {std::pair<std::size_t, std::int64_t>{100, 10}, {100, 20}, {1000, 10}}) {
      plan.push_back({"fleet-alerts", silent, per_minute, 1});
    }
  }
  plan.push_back({"scrape-during-cycle", quick ? 200u : 2000u, 0, 3});
  for (std::int64_t threads : {16, 64, 256}) plan.push_back({"check-run", quick ? 200u : 2000u, threads, repeats});
  plan.push_back({"startup-murvonode", 0, 0, start_repeats});
  plan.push_back({"startup-channelnode", 0, 0, start_repeats});
  return plan;
}

std::string machine_description() {
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.starts_with("model name")) {
      // Skips the colon and the space after it. The loop stops at the first match, since
      // /proc/cpuinfo repeats the line for each processor; where there is no such line, "unknown
      // CPU" stays.
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  // Pages times page size over 2^30: 4,194,304 pages of 4,096 bytes make 16.0 GiB.
  const double memory_gib = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE) / (1 << 30);
  char text[256];
  std::snprintf(text, sizeof text, "%ld cores (nproc), %.1f GiB memory, %s", ::sysconf(_SC_NPROCESSORS_ONLN),
                memory_gib, model.c_str());
  return text;
}

int run_all(const Services& services, bool quick, std::ostream& out, std::ostream& progress) {
  const std::string root = services.dir + "/bench";
  std::vector<CaseResult> results;
  int failures = 0;
  for (const CasePlan& plan : planned_cases(quick)) {
    const std::string folder = root + "/" + folder_name(plan);
    make_folder(folder);
    const std::string output = folder + "/case.out";
    progress << "bench: " << folder_name(plan) << " ..." << std::flush;
    const auto start = std::chrono::steady_clock::now();
    std::optional<ChildExit> exit;
    {
      // The arguments follow the order main reads them in: name, size, threads, repeats. The inner
      // block ends the child object's life before its output is read, while `exit` is declared
      // outside to survive it.
      ChildProcess child(program_path("murvo-bench"),
                         {"case", plan.name, std::to_string(plan.size), std::to_string(plan.threads),
                          std::to_string(plan.repeats)},
                         folder, output);
      exit = child.wait(kCaseLimit);
    }
    // Wall time of the whole child, seeding and checks included, so it is shown as progress only
    // and does not enter the table.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string text = read_text(output);
    const std::string line = last_result_line(text);
    // Exit status 0 alone is not enough: without a result line there is nothing to put in the
    // table. `exit` is tested first because it may be empty, and reading its status would then be
    // undefined.
    if (!exit || exit->exit_status != 0 || line.empty()) {
      ++failures;
      progress << " FAILED after " << static_cast<int>(seconds) << " s\n" << tail(text, 15) << '\n';
      continue;
    }
    results.push_back(parse_result_line(line));
    char took[32];
    std::snprintf(took, sizeof took, " %.1f s\n", seconds);
    progress << took;
  }
  out << "machine: " << machine_description() << "\n";
  out << "each figure the median of its runs (column runs); spread: (slowest - fastest) / median"
      << (quick ? "; quick sizes" : "") << "\n\n";
  // Holds only the cases that succeeded, so a run with failures still prints its table and shows
  // the failure in the exit status.
  print_table(results, out);
  if (failures > 0) progress << "bench: " << failures << " case(s) failed\n";
  return failures == 0 ? 0 : 1;
}

}  // namespace murvo::bench
