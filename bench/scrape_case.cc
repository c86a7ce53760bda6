// A scrape of /metrics while a watchdog cycle runs. The scrape copies what the cycle last
// published and never waits for the cycle, so it should cost what a scrape of an idle daemon
// costs; the idle scrapes are the floor.
#include <atomic>
#include <exception>
#include <ostream>
#include <thread>

#include <httplib.h>

#include "bench/cases.h"
#include "bench/health_farm.h"
#include "inventory/channel_node.h"
#include "watchdog/descriptor_limit.h"
#include "common/inventory.h"
#include "common/metrics_catalog.h"
#include "common/metrics_server.h"
#include "common/time_source.h"

namespace murvo::bench {
namespace {

namespace inv = murvo::inventory;

constexpr std::chrono::milliseconds kAnswerDelay{50};  // a node a continent away
constexpr int kNodeOctet = 226;
constexpr int kSpareOctet = 227;
constexpr std::size_t kSpares = 10;  // more than the low-spares threshold: no alert joins the figures
constexpr int kIdleScrapes = 50;

// One scrape, in seconds. Throws BenchError when /metrics does not answer 200 with the cycle counter.
double timed_scrape(httplib::Client& client) {
  bool ok = false;
  const double seconds = time_of([&] {
    const auto res = client.Get("/metrics");
    ok = res && res->status == 200 && res->body.find("murvo_watchdog_cycles_total") != std::string::npos;
  });
  if (!ok) throw BenchError("scrape: /metrics did not answer 200 with the watchdog's metrics");
  return seconds;
}

}  // namespace

CaseResult scrape_case(const Services& services, const CasePlan& plan) {
  const std::size_t concurrency = channelnode::Options{}.watchdog.watch_concurrency;
  channelnode::raise_descriptor_limit(plan.size + 2 * concurrency + 64);
  const std::vector<std::string> nodes = loopback_addresses(kNodeOctet, plan.size);
  const std::vector<std::string> spares = loopback_addresses(kSpareOctet, kSpares);
  const HealthFarm farm(nodes, 12000, 2, kAnswerDelay);
  if (farm.served().size() != nodes.size()) {
    throw BenchError("scrape: only " + std::to_string(farm.served().size()) + " of " + std::to_string(nodes.size()) +
                     " health page addresses could be bound");
  }
  BenchDatabase db(services, "scrape");
  write_file("config.conf", config_text(services, db.params(), {.telegram_api = farm.sink_url()}));

  Metrics metrics;
  declare_daemon_metrics(metrics, Daemon::kWatchdog, nullptr);
  RealTimeSource time;
  LoopHealth health(time);
  const MetricsServer server(metrics, health, ListenAddress{"127.0.0.1", 0});
  LineCounter up_lines;
  std::ostream up(&up_lines);
  channelnode::Options options;
  options.config_path = "config.conf";
  options.watchdog.up_output = &up;
  options.metrics = &metrics;
  channelnode::ChannelNode node(time, options);
  httplib::Client client("127.0.0.1", server.port());

  CaseResult r;
  r.name = "scrape-during-cycle";
  r.size = std::to_string(plan.size) + " nodes";
  r.unit = "scrape";
  for (int i = 0; i < kIdleScrapes; ++i) r.floor_runs.push_back(timed_scrape(client));

  // Back to back, harder than any scrape interval, for as long as each cycle runs.
  double cycle_seconds = 0;
  for (int i = 0; i < plan.repeats; ++i) {
    db.clear();
    seed_nodes(db, nodes, inv::code(inv::NodeStatus::kInUse));
    seed_nodes(db, spares, inv::code(inv::NodeStatus::kSpare));
    std::atomic<bool> done{false};
    std::exception_ptr failed;
    const auto started = std::chrono::steady_clock::now();
    std::thread cycle([&] {
      try {
        node.Checknode();
      } catch (...) {
        failed = std::current_exception();
      }
      done.store(true);
    });
    try {
      while (!done.load()) r.runs.push_back(timed_scrape(client));
    } catch (...) {
      cycle.join();
      throw;
    }
    cycle.join();
    cycle_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (failed) std::rethrow_exception(failed);
  }
  const auto expected_up = static_cast<std::int64_t>(nodes.size()) * plan.repeats;
  if (up_lines.lines() != expected_up) {
    throw BenchError("scrape: " + std::to_string(up_lines.lines()) + " up-lines instead of " +
                     std::to_string(expected_up));
  }
  if (r.runs.empty()) throw BenchError("scrape: no scrape ran during a cycle");
  double longest = 0;
  for (double s : r.runs) longest = std::max(longest, s);
  r.peak_rss_kb = peak_rss_kb();
  r.notes.push_back("max " + duration_text(longest) + " over " + std::to_string(r.runs.size()) + " scrapes during " +
                    std::to_string(plan.repeats) + " cycles (median cycle " +
                    duration_text(cycle_seconds / plan.repeats) + ", nodes answering after " +
                    duration_text(std::chrono::duration<double>(kAnswerDelay).count()) + ")");
  r.notes.push_back("floor: the median of " + std::to_string(kIdleScrapes) + " scrapes with no cycle running");
  return r;
}

}  // namespace murvo::bench
