// The watchdog's in-use check: healthy nodes, and the cost of a node that fails.
#include <memory>
#include <ostream>

#include "bench/bench_time.h"
#include "bench/cases.h"
#include "bench/floors.h"
#include "bench/health_farm.h"
#include "inventory/channel_node.h"
#include "common/inventory.h"

namespace murvo::bench {
namespace {

namespace inv = murvo::inventory;

constexpr std::chrono::milliseconds kHeadTimeout{5000};

std::string health_page(const std::string& ip) { return "http://" + ip + ":12000/check.html"; }

// The watchdog as its program runs it, one node manager for every cycle, with its up-lines
// counted and its alerts going to the farm's sink.
struct Watchdog {
  Watchdog(const Services& services, const BenchDatabase& db, const HealthFarm& farm) : up(&up_lines) {
    write_file("config.conf", config_text(services, db.params(), {.telegram_api = farm.sink_url()}));
    channelnode::Options options;
    options.config_path = "config.conf";
    options.watchdog.up_output = &up;
    // The failing-node case fails every node on purpose: the mass-swap guard would hold it.
    options.watchdog.max_swap_share = 100;
    // What is measured is the watchdog's own work, against a floor that sends each alert at once:
    // the chat's pace is the alerts case's subject.
    murvo::AlertSender::Options unpaced;
    unpaced.per_minute = 0;
    options.alerts = std::make_shared<murvo::AlertSender>(time, murvo::TelegramAnswer::kDrop, unpaced);
    node = std::make_unique<channelnode::ChannelNode>(time, options);
  }

  // The failing nodes' retries wait for the clock to pass their due time.
  BenchTimeSource time{std::chrono::milliseconds(20), SkippedSleeps::kClockMoves};
  LineCounter up_lines;
  std::ostream up;
  std::unique_ptr<channelnode::ChannelNode> node;
};

// More than the watchdog's threshold of 5, so no low-spares alert joins the figures.
std::vector<std::string> spare_addresses(std::size_t count) { return loopback_addresses(212, count + 10); }

}  // namespace

CaseResult watchdog_case(const Services& services, const CasePlan& plan) {
  BenchDatabase db(services, "watchdog");
  HealthFarm farm(loopback_addresses(201, plan.size));
  const std::vector<std::string>& nodes = farm.served();
  if (nodes.size() < plan.size * 9 / 10) {
    throw BenchError("watchdog: only " + std::to_string(nodes.size()) + " of " + std::to_string(plan.size) +
                     " health page addresses could be bound");
  }
  seed_nodes(db, nodes, inv::code(inv::NodeStatus::kInUse));
  seed_nodes(db, spare_addresses(0), inv::code(inv::NodeStatus::kSpare));

  Watchdog watchdog(services, db, farm);
  CurlClient curl;
  CurlClient caching_curl(true);
  std::int64_t floor_up = 0;
  const auto implementation = [&] { watchdog.node->Checknode(); };
  const auto floor = [&] {
    for (const std::string& ip : nodes) floor_up += curl.head(health_page(ip), kHeadTimeout) == 200;
  };
  const auto floor_with_dns_cache = [&] {
    for (const std::string& ip : nodes) (void)caching_curl.head(health_page(ip), kHeadTimeout);
  };

  ErrorTally errors;
  implementation();
  floor();
  const Timed timed = time_in_turn(plan.repeats, [] {}, implementation, floor, {floor_with_dns_cache});
  expect_errors(errors, 0, "watchdog");
  const auto expected = static_cast<std::int64_t>(nodes.size()) * (plan.repeats + 1);
  if (watchdog.up_lines.lines() != expected || floor_up != expected) {
    throw BenchError("watchdog: " + std::to_string(watchdog.up_lines.lines()) + " up-lines and " +
                     std::to_string(floor_up) + " floor answers instead of " + std::to_string(expected));
  }

  const auto count = static_cast<double>(nodes.size());
  CaseResult r = measured_row("watchdog", std::to_string(nodes.size()) + " nodes", count, "node", timed);
  r.notes.push_back("floor: raw libcurl HEAD loop, no DNS cache");
  r.notes.push_back(against_floor("with libcurl's DNS cache", timed.variant(0), r));
  if (!farm.skipped().empty()) r.notes.push_back(std::to_string(farm.skipped().size()) + " addresses in use elsewhere");
  return r;
}

CaseResult failing_node_case(const Services& services, const CasePlan& plan) {
  BenchDatabase db(services, "failing");
  flush_redis(services.redis_host, services.redis_port);
  // Only the sink: nothing listens on the failing nodes' addresses, so every HEAD is refused.
  HealthFarm farm({});
  const std::vector<std::string> failing = loopback_addresses(203, plan.size);
  const std::vector<std::string> spares = spare_addresses(plan.size);
  constexpr std::size_t kRows = 5;
  // Each failing node serves one channel of five rows, as a node of a real fleet does.
  const auto seed = [&] {
    db.clear();
    seed_channels(db, {1, plan.size, kRows},
                  [&](std::size_t c, std::size_t k) { return k == 0 ? failing[c] : route_address(204, c, k, kRows); });
    seed_nodes(db, failing, inv::code(inv::NodeStatus::kInUse));
    seed_nodes(db, spares, inv::code(inv::NodeStatus::kSpare));
  };

  Watchdog watchdog(services, db, farm);
  BenchTimeSource& time = watchdog.time;
  db::Connection floor_db = db::Connection::open(db.params());
  CurlClient curl;
  const std::string alert = farm.sink_url() + "/bot123456789:bench-token/sendmessage?chat_id=-1001234567890&text=";
  const auto implementation = [&] { watchdog.node->Checknode(); };
  // The first try, the retry, the alert and the swap, each as bare as it can be.
  const auto floor = [&] {
    for (const std::string& ip : failing) {
      curl.head(health_page(ip), kHeadTimeout);
      curl.head(health_page(ip), kHeadTimeout);
      swap_floor(floor_db, services.redis_host, services.redis_port, ip);
      curl.get(alert + "http%3A%2F%2F" + ip + "%3A12000%2Fcheck.html%3A%20connection%20refused", kHeadTimeout);
    }
  };

  ErrorTally errors;
  seed();
  implementation();
  seed();
  floor();
  const std::int64_t sleeps_before = time.sleeps();
  const std::uint64_t alerts_before = farm.sink_answered();
  const Timed timed = time_in_turn(plan.repeats, seed, implementation, floor);
  seed();
  implementation();
  const auto runs = static_cast<std::int64_t>(plan.repeats);
  const auto n = static_cast<std::int64_t>(plan.size);
  // One error record per failing node and run of the watchdog: the failure's description.
  expect_errors(errors, n * (runs + 2), "watchdog-failing");
  // The nodes fail together, so their retries fall due together after one wait per run.
  if (watchdog.up_lines.lines() != 0 || time.sleeps() - sleeps_before != runs + 1 ||
      farm.sink_answered() - alerts_before != static_cast<std::uint64_t>(n * (2 * runs + 1))) {
    throw BenchError("watchdog-failing: the refused nodes were not retried after one wait and alerted once per run");
  }
  const auto retired = db.admin().run("SELECT COUNT(*) FROM node WHERE status = ?",
                                      std::vector<db::Value>{inv::code(inv::NodeStatus::kRetired)});
  if (retired.rows[0][0] != db::Value{n}) throw BenchError("watchdog-failing: not every failing node was retired");

  CaseResult r = measured_row("watchdog-failing", std::to_string(plan.size) + " refused",
                              static_cast<double>(plan.size), "node", timed);
  r.notes.push_back("the check also waits " + std::to_string(time.skipped_seconds() / time.sleeps()) +
                    " s once before the retries in production (skipped here)");
  return r;
}

}  // namespace murvo::bench
