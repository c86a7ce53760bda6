// Route repair: what comparing every route hash with the inventory costs in each watchdog cycle.
#include "bench/bench_time.h"
#include "bench/cases.h"
#include "bench/floors.h"
#include "inventory/channel_node.h"
#include "inventory/route_repair.h"

namespace murvo::bench {
namespace {

constexpr int kRouteOctet = 214;
constexpr std::size_t kRowsPerChannel = 5;
constexpr std::size_t kHashesPerChannel = 3;  // the id hash and two domains, as seed_channels names them

}  // namespace

CaseResult repair_case(const Services& services, const CasePlan& plan) {
  BenchDatabase db(services, "repair");
  flush_redis(services.redis_host, services.redis_port);
  seed_channels(db, {1, plan.size, kRowsPerChannel},
                [](std::size_t c, std::size_t k) { return route_address(kRouteOctet, c, k, kRowsPerChannel); });
  // Nothing here alerts; should something, port 9 refuses it locally.
  write_file("config.conf", config_text(services, db.params(), {.telegram_api = "http://127.0.0.1:9"}));

  BenchTimeSource time;
  channelnode::Options options;
  options.config_path = "config.conf";
  channelnode::ChannelNode node(time, options);
  channelnode::RouteRepair repair = node.route_repair();
  const std::size_t hashes = plan.size * kHashesPerChannel;

  ErrorTally errors;
  // The first run writes every hash from an empty Redis, as after a restart; the timed ones find
  // what a watchdog cycle finds nearly always, hashes that already match.
  const channelnode::RouteRepairReport filled = repair.run();
  if (filled.hashes_repaired != hashes || filled.repaired.size() != plan.size) {
    throw BenchError("repair: an empty Redis got " + std::to_string(filled.hashes_repaired) + " hashes of " +
                     std::to_string(hashes));
  }
  channelnode::RouteComparison last;
  std::size_t floor_differing = 0;
  db::Connection floor_db = db::Connection::open(db.params());
  RedisClient floor_redis(services.redis_host, services.redis_port, std::chrono::seconds(5));
  const auto implementation = [&] { last = repair.compare(); };
  const auto floor = [&] {
    floor_differing += repair_compare_floor(floor_db, floor_redis, channelnode::kRouteHashesPerRoundTrip);
  };
  TrafficMeter meter(services.mysql, services.redis_host, services.redis_port);
  const Timed timed = time_in_turn(plan.repeats, [] {}, implementation, floor, {}, &meter);
  expect_errors(errors, 0, "repair");
  if (last.channels_compared != plan.size || last.hashes_compared != hashes || !last.differing.empty() ||
      floor_differing != 0) {
    throw BenchError("repair: compared " + std::to_string(last.hashes_compared) + " hashes of " +
                     std::to_string(hashes) + ", " + std::to_string(last.differing.size()) +
                     " channels differing (floor: " + std::to_string(floor_differing) + " hashes)");
  }

  CaseResult r =
      measured_row("repair", std::to_string(plan.size) + " ch", static_cast<double>(plan.size), "ch", timed);
  r.traffic = traffic_text(timed.traffic, timed.floor_traffic, r.items);
  // The meter counts Redis commands; the HGETALLs go out in pipelines, one round trip each.
  r.notes.push_back("compare only, every hash matching; HGETALL pipelined " +
                    std::to_string(channelnode::kRouteHashesPerRoundTrip) + " keys per round trip");
  return r;
}

}  // namespace murvo::bench
