// The watchdog at fleet scale: every node in use judged at once, healthy or with nodes that do
// not answer, and the recheck; each beside the same check made one node after another on a
// sample of the fleet. The clock is the real one, so the waits before retries and the time-outs
// of silent nodes last what they do in production.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <unordered_set>

#include "bench/cases.h"
#include "bench/child_process.h"
#include "bench/health_farm.h"
#include "bench/silent_nodes.h"
#include "bench/traffic.h"
#include "inventory/channel_node.h"
#include "watchdog/descriptor_limit.h"
#include "common/inventory.h"
#include "common/alert_sender.h"
#include "common/time_source.h"
#include "tools/telegram_standin/telegram_standin.h"

namespace murvo::bench {
namespace {

namespace inv = murvo::inventory;
using std::chrono::milliseconds;

// How late a node's health page answers: a node a continent away.
constexpr milliseconds kAnswerDelay{50};
const std::size_t kConcurrency = channelnode::Options{}.watchdog.watch_concurrency;  // the programs' default
constexpr std::size_t kRowsPerChannel = 5;
constexpr std::size_t kSpareMargin = 10;  // more than the low-spares threshold of 5: no alert joins the figures
constexpr std::size_t kFarmLoops = 2;
constexpr std::chrono::minutes kProgramCycleLimit{5};

constexpr int kWatchOctet = 221;
constexpr int kSilentOctet = 222;
constexpr int kRecheckOctet = 223;
constexpr int kRouteOctet = 224;
constexpr int kSpareOctet = 225;

// The watchdog's time-outs and wait: the production ones, or for a quick run short ones of the
// same shape, so the silent nodes' paths still run in seconds.
struct Waits {
  milliseconds first{5000};
  milliseconds retry{8000};
  std::int64_t retry_wait_seconds = 10;
  milliseconds recheck{5000};
  bool shortened = false;
};

Waits waits_of(const std::string& case_name) {
  if (!case_name.ends_with("-quick")) return {};
  return {milliseconds(250), milliseconds(400), 1, milliseconds(250), true};
}

double seconds_of(milliseconds d) { return std::chrono::duration<double>(d).count(); }

// The rounds `nodes` need at kConcurrency places: "40 rounds".
std::size_t rounds_of(std::size_t nodes) { return (nodes + kConcurrency - 1) / kConcurrency; }
std::string rounds_text(std::size_t rounds) { return std::to_string(rounds) + (rounds == 1 ? " round" : " rounds"); }

// `count` addresses in the order the watchdog reads them: the node table's index on status
// holds them by address text.
std::vector<std::string> fleet_addresses(int second_octet, std::size_t count) {
  std::vector<std::string> addresses = loopback_addresses(second_octet, count);
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

// The addresses at `index % every == every / 2` go silent, spread evenly through the fleet;
// the others answer. With `every` 0 all of them answer.
struct Split {
  std::vector<std::string> answering;
  std::vector<std::string> silent;
};
Split split_every(const std::vector<std::string>& addresses, std::size_t every) {
  Split split;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    (every > 0 && i % every == every / 2 ? split.silent : split.answering).push_back(addresses[i]);
  }
  return split;
}

std::vector<std::string> first_of(const std::vector<std::string>& addresses, std::size_t count) {
  return {addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(std::min(count, addresses.size()))};
}

// Raises the open-file limit for a fleet of `nodes`, one in `silent_every` silent: a listener per
// node, a filler besides for each silent one, and for each node in flight the client's socket and
// the farm's end of it. Returns the limit in force; throws channelnode::DescriptorLimitError when
// the hard limit is too low.
std::uint64_t raise_descriptor_limit_for(std::size_t nodes, std::size_t silent_every) {
  const std::size_t fillers = silent_every == 0 ? 0 : nodes / silent_every + 1;
  return channelnode::raise_descriptor_limit(nodes + fillers + 2 * kConcurrency);
}

// A node manager as the watchdog program makes it, with its up-lines counted and its alerts going
// to the farm's sink.
struct Watchdog {
  // `telegram_api` empty: the farm's sink; `alerts` null: the node makes its own sender.
  Watchdog(const Services& services, const BenchDatabase& db, const HealthFarm& farm, std::size_t concurrency,
           const Waits& waits, const std::string& telegram_api = "",
           std::shared_ptr<murvo::AlertSender> alerts = nullptr, bool verify_spares = false)
      : up(&up_lines) {
    write_file("config.conf", config_text(services, db.params(),
                                          {.telegram_api = telegram_api.empty() ? farm.sink_url() : telegram_api,
                                           .verify_spares = verify_spares}));
    channelnode::Options options;
    options.config_path = "config.conf";
    options.watchdog.up_output = &up;
    options.watchdog.watch_concurrency = concurrency;
    options.watchdog.first_attempt_timeout = waits.first;
    options.watchdog.retry_timeout = waits.retry;
    options.watchdog.retry_wait_seconds = waits.retry_wait_seconds;
    options.watchdog.recheck_timeout = waits.recheck;
    options.alerts = std::move(alerts);
    node = std::make_unique<channelnode::ChannelNode>(time, options);
  }

  RealTimeSource time;
  LineCounter up_lines;
  std::ostream up;
  std::unique_ptr<channelnode::ChannelNode> node;
};

// Wall and thread CPU seconds of each run of `work`, each after an untimed `prepare` and
// followed by an untimed `check` of what it did.
struct Runs {
  std::vector<double> seconds;
  std::vector<double> cpu;
};
Runs timed_runs(int repeats, const std::function<void()>& prepare, const std::function<void()>& work,
                const std::function<void()>& check) {
  Runs runs;
  for (int i = 0; i < repeats; ++i) {
    prepare();
    const double cpu_start = thread_cpu_seconds();
    runs.seconds.push_back(time_of(work));
    runs.cpu.push_back(thread_cpu_seconds() - cpu_start);
    check();
  }
  return runs;
}

// The same check made with watch_concurrency 1 on `sample_nodes` of the fleet's `fleet_nodes`.
struct Sequential {
  Runs runs;
  std::size_t sample_nodes = 0;
  std::size_t fleet_nodes = 0;

  double scaled() const {
    return median_of(runs.seconds) * static_cast<double>(fleet_nodes) / static_cast<double>(sample_nodes);
  }
  double cpu_per_node() const { return median_of(runs.cpu) / static_cast<double>(sample_nodes); }
};

std::string mib_text(long kb) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kb) / 1024.0);
  return text;
}

// The row of a fleet case: its concurrent runs against the floor, with the sequential figures,
// the client CPU of both and the goal beside them.
CaseResult fleet_row(std::string name, std::string size, std::size_t nodes, const Runs& runs, double floor,
                     const std::string& floor_text, const Sequential& sequential, double goal, const Waits& waits) {
  CaseResult r;
  r.name = std::move(name);
  r.size = std::move(size);
  r.items = static_cast<double>(nodes);
  r.unit = "node";
  r.runs = runs.seconds;
  r.floor_formula = floor;
  r.peak_rss_kb = peak_rss_kb();
  const double median = median_of(runs.seconds);
  if (goal > 0 && !waits.shortened) {
    r.notes.push_back("goal under " + duration_text(goal) + (median < goal ? ": met" : ": missed"));
  }
  r.notes.push_back("floor: " + floor_text);
  char speedup[32];
  std::snprintf(speedup, sizeof speedup, "%.0f×", sequential.scaled() / median);
  r.notes.push_back("sequential (watch_concurrency 1) " + std::to_string(sequential.sample_nodes) + "-node sample " +
                    duration_text(median_of(sequential.runs.seconds)) + ", scaled to " +
                    std::to_string(sequential.fleet_nodes) + " nodes " + duration_text(sequential.scaled()) + " (" +
                    speedup + " the concurrent check's time)");
  r.notes.push_back("client CPU " + duration_text(median_of(runs.cpu) / r.items) + "/node (sequential " +
                    duration_text(sequential.cpu_per_node()) + ")");
  if (waits.shortened) {
    r.notes.push_back("quick: time-outs " + duration_text(seconds_of(waits.first)) + " / " +
                      duration_text(seconds_of(waits.retry)) + ", wait " + std::to_string(waits.retry_wait_seconds) +
                      " s, recheck " + duration_text(seconds_of(waits.recheck)));
  }
  return r;
}

std::int64_t nodes_with_status(BenchDatabase& db, inv::NodeStatus status) {
  const auto result =
      db.admin().run("SELECT COUNT(*) FROM node WHERE status = ?", std::vector<db::Value>{inv::code(status)});
  return std::get<std::int64_t>(result.rows[0][0]);
}

// One case's nodes, in the order the watchdog reads them: those that answer, after
// kAnswerDelay, from the farm, and every `silent_every`-th (none for 0) never answering; and
// `spare_pages`, spares whose pages the farm serves beside them.
struct Fleet {
  Fleet(const std::string& name, int second_octet, std::size_t size, std::size_t silent_every,
        std::vector<std::string> spare_pages = {})
      : descriptor_limit(raise_descriptor_limit_for(size + spare_pages.size(), silent_every)),
        all(fleet_addresses(second_octet, size)),
        split(split_every(all, silent_every)),
        spares(std::move(spare_pages)),
        farm(served_pages(split.answering, spares), 12000, kFarmLoops, kAnswerDelay),
        silent(split.silent) {
    if (farm.served().size() != split.answering.size() + spares.size()) {
      throw BenchError(name + ": only " + std::to_string(farm.served().size()) + " of " +
                       std::to_string(split.answering.size() + spares.size()) +
                       " health page addresses could be bound");
    }
  }

  static std::vector<std::string> served_pages(const std::vector<std::string>& nodes,
                                               const std::vector<std::string>& spares) {
    std::vector<std::string> pages = nodes;
    pages.insert(pages.end(), spares.begin(), spares.end());
    return pages;
  }

  const std::uint64_t descriptor_limit;
  const std::vector<std::string> all;
  const Split split;
  const std::vector<std::string> spares;
  const HealthFarm farm;
  const SilentNodes silent;
};

// What a fleet case runs and how it knows the run did its work.
struct FleetCheck {
  std::string name;          // the row's, and the label of its failures
  std::size_t silent_every;  // 0: every node answers
  std::size_t sample_size;   // of the sequential run: the fleet's first nodes, silent ones alike
  std::function<void(channelnode::ChannelNode&)> run;
  // The inventory a run over these nodes starts from.
  std::function<void(const Split&)> seed;
  // Throws BenchError when a run over these nodes left the inventory other than it should.
  std::function<void(const Split&, const std::string& what)> verify;
  bool up_lines = true;  // whether each answering node gives an up-line per run
  bool verify_spares = false;  // on: the spares' pages join the in-use check
};

// A check's concurrent runs over the whole fleet and its sequential run over the sample.
struct Measured {
  Runs runs;
  Sequential sequential;
};

// Times `check.run` over the whole fleet `repeats` times at the default concurrency (after an
// untimed warm-up run when `warm_up`), then once with concurrency 1 over the sample, each run
// after its seed and verified after it. Every error record must be one per silent node and run:
// its time-out.
Measured measure(const Services& services, const BenchDatabase& db, const Fleet& fleet, const FleetCheck& check,
                 int repeats, bool warm_up, const Waits& waits) {
  ErrorTally errors;
  const Split sample = split_every(first_of(fleet.all, check.sample_size), check.silent_every);
  Measured m;
  m.sequential.fleet_nodes = fleet.all.size();
  m.sequential.sample_nodes = sample.answering.size() + sample.silent.size();
  const auto runs_over = [&](const Split& nodes, std::size_t concurrency, int count, bool warm,
                             const std::string& what) {
    Watchdog watchdog(services, db, fleet.farm, concurrency, waits, "", nullptr, check.verify_spares);
    const auto seed = [&] { check.seed(nodes); };
    const auto run = [&] { check.run(*watchdog.node); };
    const auto verify = [&] { check.verify(nodes, what); };
    if (warm) timed_runs(1, seed, run, verify);
    const Runs runs = timed_runs(count, seed, run, verify);
    const auto expected = static_cast<std::int64_t>(check.up_lines ? nodes.answering.size() : 0) * (count + warm);
    if (watchdog.up_lines.lines() != expected) {
      throw BenchError(what + ": " + std::to_string(watchdog.up_lines.lines()) + " up-lines instead of " +
                       std::to_string(expected));
    }
    return runs;
  };
  m.runs = runs_over(fleet.split, kConcurrency, repeats, warm_up, check.name);
  m.sequential.runs = runs_over(sample, 1, 1, false, check.name + " sample");

  const auto silent_records = static_cast<std::int64_t>(fleet.split.silent.size()) * (repeats + warm_up) +
                              static_cast<std::int64_t>(sample.silent.size());
  expect_errors(errors, silent_records, check.name);
  for (const std::string& message : errors.messages()) {
    if (message.find("connection timed out after") == std::string::npos) {
      throw BenchError(check.name + ": an error other than a silent node's time-out: " + message);
    }
  }
  return m;
}

// The lines of the file at `path` that are one of `nodes`: the program's up-lines, among its
// console log records.
std::size_t up_lines_in(const std::string& path, const std::vector<std::string>& nodes) {
  const std::unordered_set<std::string> known(nodes.begin(), nodes.end());
  std::ifstream in(path, std::ios::binary);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += known.contains(line);
  return count;
}

// The peak resident memory of the live process `pid` since its exec (VmHWM), in KiB. Its
// ru_maxrss would not do: a child started by posix_spawn shares this process's memory until its
// exec, and the kernel counts that memory's high-water mark as the child's too.
long exec_peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  throw BenchError("no VmHWM in /proc/" + std::to_string(pid) + "/status");
}

// The channelnode program's own peak memory over its first cycle against the seeded database:
// the watchdog as operators run it, without the bench's farm and seeding beside it. It runs in a
// folder of its own, as it is installed, with the shipped logging.conf.
long program_cycle_peak_rss_kb(const Services& services, const BenchDatabase& db, const HealthFarm& farm,
                               const std::vector<std::string>& nodes) {
  // Absolute, since the child opens its output after changing into its folder.
  const std::string folder = std::filesystem::absolute("program").string();
  make_folder(folder);
  write_file(folder + "/config.conf", config_text(services, db.params(), {.telegram_api = farm.sink_url()}));
  std::filesystem::copy_file(shipped_logging_path(), folder + "/logging.conf",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string output = folder + "/programs.out";
  ChildProcess program(program_path("channelnode"), {}, folder, output);
  if (!wait_for_text(folder + "/logs/murvo.log", "检查完毕", kProgramCycleLimit)) {
    throw BenchError("fleet-watch: the channelnode program did not end its first cycle; see " + output);
  }
  const long peak_kb = exec_peak_rss_kb(program.pid());
  program.send_signal(SIGTERM);
  const std::optional<ChildExit> exit = program.wait(std::chrono::seconds(20));
  if (!exit || exit->exit_status != 0) throw BenchError("fleet-watch: channelnode did not exit cleanly; see " + output);
  if (const std::size_t up = up_lines_in(output, nodes); up != nodes.size()) {
    throw BenchError("fleet-watch: channelnode wrote " + std::to_string(up) + " up-lines, not " +
                     std::to_string(nodes.size()));
  }
  return peak_kb;
}

// Every node in use answers, after kAnswerDelay.
CaseResult fleet_watch_case(const Services& services, const CasePlan& plan) {
  const Waits waits = waits_of(plan.name);
  BenchDatabase db(services, "fleet_watch");
  const std::vector<std::string> spares = loopback_addresses(kSpareOctet, kSpareMargin);
  const FleetCheck check{
      .name = "fleet-watch",
      .silent_every = 0,
      .sample_size = std::max<std::size_t>(1, plan.size / 10),
      .run = [](channelnode::ChannelNode& node) { node.Checknode(); },
      .seed =
          [&](const Split& nodes) {
            db.clear();
            seed_nodes(db, nodes.answering, inv::code(inv::NodeStatus::kInUse));
            seed_nodes(db, spares, inv::code(inv::NodeStatus::kSpare));
          },
      .verify = [](const Split&, const std::string&) {},
  };

  const long rss_before_kb = current_rss_kb();
  const Fleet fleet(check.name, kWatchOctet, plan.size, 0);
  const Measured m = measure(services, db, fleet, check, plan.repeats, true, waits);
  const long rss_in_process_kb = peak_rss_kb();
  check.seed(fleet.split);
  const long program_rss_kb = program_cycle_peak_rss_kb(services, db, fleet.farm, fleet.all);

  const std::size_t rounds = rounds_of(fleet.all.size());
  CaseResult r = fleet_row(check.name, std::to_string(fleet.all.size()) + " nodes", fleet.all.size(), m.runs,
                           static_cast<double>(rounds) * seconds_of(kAnswerDelay),
                           rounds_text(rounds) + " of " + std::to_string(kConcurrency) + " × " +
                               duration_text(seconds_of(kAnswerDelay)) + " answer delay",
                           m.sequential, plan.size == 10000 ? 15.0 : 0.0, waits);
  r.peak_rss_kb = program_rss_kb;
  r.notes.push_back("peak RSS: the channelnode program over one cycle (goal under 64 MiB: " +
                    std::string(program_rss_kb < 64 * 1024 ? "met" : "missed") + "); in the case process " +
                    mib_text(rss_in_process_kb) + " with the farm, " + mib_text(rss_before_kb) + " before it");
  return r;
}

// Every node in use answers after kAnswerDelay but one in a hundred, which never answers; each
// of those serves one channel and is swapped for a spare.
CaseResult fleet_silent_case(const Services& services, const CasePlan& plan) {
  constexpr std::size_t kSilentEvery = 100;
  const Waits waits = waits_of(plan.name);
  BenchDatabase db(services, "fleet_silent");
  flush_redis(services.redis_host, services.redis_port);
  const std::vector<std::string> spares = loopback_addresses(kSpareOctet, plan.size / kSilentEvery + kSpareMargin);
  const FleetCheck check{
      .name = "fleet-silent",
      .silent_every = kSilentEvery,
      .sample_size = kSilentEvery,
      .run = [](channelnode::ChannelNode& node) { node.Checknode(); },
      // A run retires the silent nodes and puts spares in their place, so each starts afresh.
      .seed =
          [&](const Split& nodes) {
            db.clear();
            seed_channels(db, {1, nodes.silent.size(), kRowsPerChannel}, [&](std::size_t c, std::size_t k) {
              return k == 0 ? nodes.silent[c] : route_address(kRouteOctet, c, k, kRowsPerChannel);
            });
            seed_nodes(db, nodes.answering, inv::code(inv::NodeStatus::kInUse));
            seed_nodes(db, nodes.silent, inv::code(inv::NodeStatus::kInUse));
            seed_nodes(db, spares, inv::code(inv::NodeStatus::kSpare));
          },
      .verify =
          [&](const Split& nodes, const std::string& what) {
            if (nodes_with_status(db, inv::NodeStatus::kRetired) != static_cast<std::int64_t>(nodes.silent.size())) {
              throw BenchError(what + ": not every silent node was retired");
            }
          },
  };

  const Fleet fleet(check.name, kSilentOctet, plan.size, kSilentEvery);
  const Measured m = measure(services, db, fleet, check, plan.repeats, false, waits);
  const double floor = seconds_of(waits.first) + static_cast<double>(waits.retry_wait_seconds) + seconds_of(waits.retry);
  return fleet_row(check.name,
                   std::to_string(fleet.all.size()) + " nodes, " + std::to_string(fleet.split.silent.size()) + " silent",
                   fleet.all.size(), m.runs, floor, "a silent node's first try, wait and retry", m.sequential,
                   plan.size == 10000 ? 35.0 : 0.0, waits);
}

// The nodes awaiting recheck, every other one silent; the answering ones return to the spares.
CaseResult fleet_recheck_case(const Services& services, const CasePlan& plan) {
  constexpr std::size_t kSilentEvery = 2;
  const Waits waits = waits_of(plan.name);
  BenchDatabase db(services, "fleet_recheck");
  const std::vector<std::string> spares = loopback_addresses(kSpareOctet, kSpareMargin);
  const FleetCheck check{
      .name = "fleet-recheck",
      .silent_every = kSilentEvery,
      .sample_size = 10,
      .run = [](channelnode::ChannelNode& node) { node.checkbadip(); },
      .seed =
          [&](const Split& nodes) {
            db.clear();
            seed_nodes(db, nodes.answering, inv::code(inv::NodeStatus::kAwaitingRecheck));
            seed_nodes(db, nodes.silent, inv::code(inv::NodeStatus::kAwaitingRecheck));
            seed_nodes(db, spares, inv::code(inv::NodeStatus::kSpare));
          },
      .verify =
          [&](const Split& nodes, const std::string& what) {
            const auto returned = static_cast<std::int64_t>(nodes.answering.size() + kSpareMargin);
            const auto waiting = static_cast<std::int64_t>(nodes.silent.size());
            if (nodes_with_status(db, inv::NodeStatus::kSpare) != returned ||
                nodes_with_status(db, inv::NodeStatus::kAwaitingRecheck) != waiting) {
              throw BenchError(what + ": not exactly the answering nodes returned to the spares");
            }
          },
      .up_lines = false,
  };

  const Fleet fleet(check.name, kRecheckOctet, plan.size, kSilentEvery);
  const Measured m = measure(services, db, fleet, check, plan.repeats, false, waits);
  const std::size_t rounds = rounds_of(fleet.split.silent.size());
  return fleet_row(check.name,
                   std::to_string(fleet.all.size()) + " nodes, " + std::to_string(fleet.split.silent.size()) + " silent",
                   fleet.all.size(), m.runs, static_cast<double>(rounds) * seconds_of(waits.recheck),
                   rounds_text(rounds) + " of " + std::to_string(kConcurrency) + " silent nodes × the " +
                       duration_text(seconds_of(waits.recheck)) + " time-out",
                   m.sequential, plan.size == 1000 ? 15.0 : 0.0, waits);
}

// Every node in use and a tenth as many spares answer after kAnswerDelay, with verify_spares
// on: the spares' pages go out in the same batch as the nodes', so the cycle costs the rounds of
// both together and no wait of their own.
CaseResult fleet_spares_case(const Services& services, const CasePlan& plan) {
  constexpr std::size_t kSparesPer = 10;  // nodes in use per spare
  constexpr double kGoalRatio = 1.2;
  const Waits waits = waits_of(plan.name);
  BenchDatabase db(services, "fleet_spares");
  const Fleet fleet("fleet-spares", kWatchOctet, plan.size, 0, fleet_addresses(kSpareOctet, plan.size / kSparesPer));
  // A run over a sample seeds a tenth as many spares as it has nodes, so its figure scales alike.
  const auto spares_of = [&](const Split& nodes) { return first_of(fleet.spares, nodes.answering.size() / kSparesPer); };
  std::uint64_t answered_before = 0;
  const FleetCheck check{
      .name = "fleet-spares",
      .silent_every = 0,
      .sample_size = std::min<std::size_t>(plan.size, 100),
      .run = [](channelnode::ChannelNode& node) { node.Checknode(); },
      .seed =
          [&](const Split& nodes) {
            db.clear();
            seed_nodes(db, nodes.answering, inv::code(inv::NodeStatus::kInUse));
            seed_nodes(db, spares_of(nodes), inv::code(inv::NodeStatus::kSpare));
            answered_before = fleet.farm.answered();
          },
      .verify =
          [&](const Split& nodes, const std::string& what) {
            const std::size_t spares = spares_of(nodes).size();
            if (nodes_with_status(db, inv::NodeStatus::kSpare) != static_cast<std::int64_t>(spares)) {
              throw BenchError(what + ": a spare left the pool");
            }
            if (const std::uint64_t pages = fleet.farm.answered() - answered_before; pages != nodes.answering.size() + spares) {
              throw BenchError(what + ": " + std::to_string(pages) + " pages answered instead of " +
                               std::to_string(nodes.answering.size() + spares));
            }
          },
      .verify_spares = true,
  };

  const Measured m = measure(services, db, fleet, check, plan.repeats, true, waits);
  const std::size_t pages = fleet.all.size() + fleet.spares.size();
  const std::size_t rounds = rounds_of(pages);
  const double floor = static_cast<double>(rounds) * seconds_of(kAnswerDelay);
  CaseResult r = fleet_row(check.name,
                           std::to_string(fleet.all.size()) + " nodes, " + std::to_string(fleet.spares.size()) + " spares",
                           pages, m.runs, floor,
                           rounds_text(rounds) + " of " + std::to_string(kConcurrency) + " × " +
                               duration_text(seconds_of(kAnswerDelay)) + " answer delay, " + std::to_string(pages) +
                               " pages",
                           m.sequential, 0.0, waits);
  if (!waits.shortened) {
    r.notes.insert(r.notes.begin(), std::string("goal within 1.2 × floor: ") +
                                        (median_of(m.runs.seconds) <= kGoalRatio * floor ? "met" : "missed"));
  }
  return r;
}

// The chat's side of the alerts case: a group chat's limit of 20 messages a minute, each answered
// after 150 ms, and when each address was first in a message it accepted.
class Chat {
 public:
  static constexpr int kPerMinute = 20;
  static constexpr milliseconds kAnswerDelay{150};
  static constexpr char kToken[] = "123456789:bench-token";  // config_text()'s

  explicit Chat(std::vector<std::string> watched)
      : standin_({.token = kToken, .threads = 4, .per_minute = kPerMinute, .answer_delay = kAnswerDelay,
                  .clock = &time_},
                 [this](std::string_view printed) { note(printed); }, [](std::string_view) {}),
        watched_(std::move(watched)),
        url_("http://127.0.0.1:" + std::to_string(standin_.server().start({"127.0.0.1", 0}))) {}

  const std::string& url() const { return url_; }
  std::uint64_t rate_limited() const { return standin_.rate_limited(); }
  std::size_t messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::optional<std::chrono::steady_clock::time_point> told(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = told_.find(address);
    if (found == told_.end()) return std::nullopt;
    return found->second;
  }
  std::size_t told_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return told_.size();
  }

 private:
  void note(std::string_view printed) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    ++messages_;
    for (const std::string& address : watched_) {
      // An address followed by a digit is another, longer one.
      for (auto at = printed.find(address); at != std::string_view::npos; at = printed.find(address, at + 1)) {
        const auto after = at + address.size();
        if (after < printed.size() && std::isdigit(static_cast<unsigned char>(printed[after]))) continue;
        told_.emplace(address, now);
        break;
      }
    }
  }

  RealTimeSource time_;
  standin::TelegramStandin standin_;
  const std::vector<std::string> watched_;
  const std::string url_;
  mutable std::mutex mutex_;
  std::size_t messages_ = 0;                                                   // guarded by mutex_
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> told_;  // guarded by mutex_
};

// A cycle over the fleet with one node in `silent_every` silent, its alerts going to a chat
// that keeps a group's limit: the cycle beside its floor, and how long after each silent node was
// judged the chat was told of it. The plan's size is the number of silent nodes, its threads the
// alerts_per_minute; one run, then up to kTellingLimit for the chat to catch up.
CaseResult fleet_alerts_case(const Services& services, const CasePlan& plan) {
  constexpr std::chrono::minutes kTellingLimit{6};
  constexpr auto kGoal = std::chrono::seconds(60);
  const bool quick = plan.name.ends_with("-quick");
  const Waits waits = waits_of(plan.name);
  const std::size_t fleet_size = quick ? 200 : 10000;
  const std::size_t silent_every = fleet_size / plan.size;
  const int per_minute = static_cast<int>(plan.threads);
  BenchDatabase db(services, "fleet_alerts");
  flush_redis(services.redis_host, services.redis_port);
  const Fleet fleet(plan.name, kSilentOctet, fleet_size, silent_every);
  const std::vector<std::string> spares = loopback_addresses(kSpareOctet, fleet.split.silent.size() + kSpareMargin);
  db.clear();
  seed_channels(db, {1, fleet.split.silent.size(), kRowsPerChannel}, [&](std::size_t c, std::size_t k) {
    return k == 0 ? fleet.split.silent[c] : route_address(kRouteOctet, c, k, kRowsPerChannel);
  });
  seed_nodes(db, fleet.split.answering, inv::code(inv::NodeStatus::kInUse));
  seed_nodes(db, fleet.split.silent, inv::code(inv::NodeStatus::kInUse));
  seed_nodes(db, spares, inv::code(inv::NodeStatus::kSpare));

  Chat chat(fleet.split.silent);
  RealTimeSource sender_time;
  murvo::AlertSender::Options alert_options;
  alert_options.per_minute = per_minute;
  auto alerts = std::make_shared<murvo::AlertSender>(sender_time, murvo::TelegramAnswer::kDrop, alert_options);
  ErrorTally errors;
  Watchdog watchdog(services, db, fleet.farm, kConcurrency, waits, chat.url(), alerts);
  const double cycle = time_of([&] { watchdog.node->Checknode(); });
  if (nodes_with_status(db, inv::NodeStatus::kRetired) != static_cast<std::int64_t>(fleet.split.silent.size())) {
    throw BenchError(plan.name + ": not every silent node was retired");
  }

  // When each silent node was judged: its record, logged as its alert is made.
  const std::vector<std::string> messages = errors.messages();
  const std::vector<std::chrono::steady_clock::time_point> times = errors.times();
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> judged;
  for (std::size_t i = 0; i < std::min(messages.size(), times.size()); ++i) {
    for (const std::string& address : fleet.split.silent) {
      if (!messages[i].starts_with("send_telegram") && messages[i].find("//" + address + ":") != std::string::npos) {
        judged.emplace(address, times[i]);  // the first record only
      }
    }
  }
  if (judged.size() != fleet.split.silent.size()) {
    throw BenchError(plan.name + ": " + std::to_string(judged.size()) + " of " +
                     std::to_string(fleet.split.silent.size()) + " silent nodes have a record of their judgement; first error: " + errors.first());
  }
  const auto deadline = std::chrono::steady_clock::now() + kTellingLimit;
  while (chat.told_count() < fleet.split.silent.size() && std::chrono::steady_clock::now() < deadline) {
    (void)sender_time.sleep_seconds(1);
  }
  double latest = 0;
  std::size_t late = 0;
  for (const std::string& address : fleet.split.silent) {
    const auto told = chat.told(address);
    if (!told) throw BenchError(plan.name + ": the chat was never told of " + address);
    const double after = std::chrono::duration<double>(*told - judged.at(address)).count();
    latest = std::max(latest, after);
    late += after > std::chrono::duration<double>(kGoal).count();
  }
  alerts->stop();

  CaseResult r;
  r.name = plan.name;
  r.size = std::to_string(fleet_size) + " nodes, " + std::to_string(fleet.split.silent.size()) + " silent, " +
           std::to_string(per_minute) + "/min";
  r.items = static_cast<double>(fleet_size);
  r.unit = "node";
  r.runs = {cycle};
  // Beyond kConcurrency silent nodes, they take their places in rounds.
  const std::size_t rounds = rounds_of(fleet.split.silent.size());
  r.floor_formula = static_cast<double>(rounds) * (seconds_of(waits.first) +
                                                   static_cast<double>(waits.retry_wait_seconds) + seconds_of(waits.retry));
  r.notes.push_back("floor: " + rounds_text(rounds) + " of a silent node's first try, wait and retry");
  if (!waits.shortened) {
    r.notes.push_back(std::string("cycle within 1.1 × floor: ") + (cycle <= 1.1 * r.floor_formula ? "met" : "missed"));
  }
  r.notes.push_back("chat told of every silent node at most " + duration_text(latest) + " after its judgement (" +
                    std::to_string(late) + " later than 60 s: goal " + (late == 0 ? "met" : "missed") + ")");
  r.notes.push_back(std::to_string(chat.messages()) + " messages for " + std::to_string(alerts->made()) +
                    " alerts; 429 answers: " + std::to_string(chat.rate_limited()) + " (stand-in: " +
                    std::to_string(Chat::kPerMinute) + "/min per chat, answers after " +
                    duration_text(seconds_of(Chat::kAnswerDelay)) + ")");
  return r;
}

}  // namespace

CaseResult fleet_case(const Services& services, const CasePlan& plan) {
  if (plan.name.starts_with("fleet-watch")) return fleet_watch_case(services, plan);
  if (plan.name.starts_with("fleet-silent")) return fleet_silent_case(services, plan);
  if (plan.name.starts_with("fleet-recheck")) return fleet_recheck_case(services, plan);
  if (plan.name.starts_with("fleet-alerts")) return fleet_alerts_case(services, plan);
  if (plan.name.starts_with("fleet-spares")) return fleet_spares_case(services, plan);
  throw BenchError("no case named '" + plan.name + "'");
}

}  // namespace murvo::bench
