// Route publication and node swap: what rewriting the route hashes costs per channel.
#include <algorithm>

#include "bench/bench_time.h"
#include "bench/cases.h"
#include "bench/floors.h"
#include "inventory/channel_node.h"
#include "common/inventory.h"
#include "murvonode/verdict.h"

namespace murvo::bench {
namespace {

namespace inv = murvo::inventory;

constexpr int kRouteOctet = 210;
constexpr std::size_t kRowsPerChannel = 5;
constexpr std::size_t kLargestDiagnosed = 5000;

void seed_publication(BenchDatabase& db, std::size_t channels) {
  db.clear();
  seed_channels(db, {1, channels, kRowsPerChannel},
                [](std::size_t c, std::size_t k) { return route_address(kRouteOctet, c, k, kRowsPerChannel); });
}

// Every route hash of channel `id` holds its rows' URLs, and `address` in one of them.
void expect_published(RedisClient& redis, std::int64_t id, const std::string& address) {
  const std::string n = std::to_string(id);
  for (const std::string& hash : {n, "a" + n + ".bench.test", "b" + n + ".bench.test"}) {
    const auto fields = redis.hgetall(hash);
    const bool found = std::any_of(fields.begin(), fields.end(), [&](const auto& field) {
      return field.second.find("http://" + address + ":") == 0 && field.second.ends_with("&channelCode=ch" + n);
    });
    if (fields.size() != kRowsPerChannel || !found) {
      throw BenchError("route hash " + hash + " holds " + std::to_string(fields.size()) + " fields, without " +
                       address);
    }
  }
}

std::string write_config(const Services& services, const BenchDatabase& db) {
  // Nothing here alerts; should something, port 9 refuses it locally.
  write_file("config.conf", config_text(services, db.params(), {.telegram_api = "http://127.0.0.1:9"}));
  return "config.conf";
}

}  // namespace

std::string route_address(int second_octet, std::size_t c, std::size_t k, std::size_t rows_per_channel) {
  const std::size_t n = c * rows_per_channel + k;
  return "127." + std::to_string(second_octet) + "." + std::to_string(n / 250 % 256) + "." +
         std::to_string(1 + n % 250);
}

void expect_errors(const ErrorTally& errors, std::int64_t expected, const std::string& what) {
  if (errors.count() != expected) {
    throw BenchError(what + ": " + std::to_string(errors.count()) + " error records instead of " +
                     std::to_string(expected) + "; the first: " + errors.first());
  }
}

CaseResult publication_case(const Services& services, const CasePlan& plan) {
  BenchDatabase db(services, "publication");
  flush_redis(services.redis_host, services.redis_port);
  seed_publication(db, plan.size);

  BenchTimeSource time;
  channelnode::Options options;
  options.config_path = write_config(services, db);
  channelnode::ChannelNode node(time, options);
  db::Connection floor_db = db::Connection::open(db.params());
  const auto implementation = [&] { node.RsyncChannel(); };
  const auto floor = [&] {
    RedisClient redis(services.redis_host, services.redis_port, std::chrono::seconds(5));
    publication_floor(floor_db, redis);
  };

  ErrorTally errors;
  // The first run fills the hashes and the server's caches; the timed ones find what
  // production finds, hashes that already hold the channel's fields.
  implementation();
  TrafficMeter meter(services.mysql, services.redis_host, services.redis_port);
  const auto floor_with_lock = [&] {
    RedisClient redis(services.redis_host, services.redis_port, std::chrono::seconds(5));
    publication_floor(floor_db, redis, {.publication_lock = true});
  };
  const auto without_debug_records = [&] {
    const DebugRecordsOff off;
    implementation();
  };
  // Past 5,000 channels the diagnostic variants would double a long case and tell nothing new.
  const bool diagnose = plan.size <= kLargestDiagnosed;
  const Timed timed = time_in_turn(plan.repeats, [] {}, implementation, floor,
                                   diagnose ? std::vector<std::function<void()>>{floor_with_lock, without_debug_records}
                                            : std::vector<std::function<void()>>{},
                                   &meter);
  expect_errors(errors, 0, "publication");
  RedisClient check(services.redis_host, services.redis_port, std::chrono::seconds(5));
  const auto last = static_cast<std::int64_t>(plan.size);
  expect_published(check, 1, route_address(kRouteOctet, 0, 0, kRowsPerChannel));
  expect_published(check, last, route_address(kRouteOctet, plan.size - 1, kRowsPerChannel - 1, kRowsPerChannel));

  CaseResult r =
      measured_row("publication", std::to_string(plan.size) + " ch", static_cast<double>(plan.size), "ch", timed);
  r.traffic = traffic_text(timed.traffic, timed.floor_traffic, r.items);
  if (diagnose) {
    r.notes.push_back(against_floor("floor+lock", timed.variant(0), r));
    r.notes.push_back(against_floor("DEBUG off", timed.variant(1), r));
  }
  return r;
}

CaseResult swap_case(const Services& services, const CasePlan& plan) {
  BenchDatabase db(services, "swap");
  flush_redis(services.redis_host, services.redis_port);
  const std::string failed = "127.211.0.1";
  const std::vector<std::string> spares = loopback_addresses(212, 5);
  // Channel c's first row is the failed node; its other rows are nodes of their own.
  const auto seed = [&] {
    db.clear();
    seed_channels(db, {1, plan.size, kRowsPerChannel}, [&](std::size_t c, std::size_t k) {
      return k == 0 ? failed : route_address(213, c, k, kRowsPerChannel);
    });
    seed_nodes(db, {failed}, inv::code(inv::NodeStatus::kInUse));
    seed_nodes(db, spares, inv::code(inv::NodeStatus::kSpare));
  };

  BenchTimeSource time;
  channelnode::Options options;
  options.config_path = write_config(services, db);
  // The scheduler's own swap: a fresh node manager, settings and pool connect included.
  const murvonode::SwapFunction swap = murvonode::node_manager_swap(time, options);
  const auto implementation = [&] { swap(failed, ""); };
  const auto floor = [&] {
    db::Connection connection = db::Connection::open(db.params());
    swap_floor(connection, services.redis_host, services.redis_port, failed);
  };

  ErrorTally errors;
  seed();
  implementation();
  TrafficMeter meter(services.mysql, services.redis_host, services.redis_port);
  const auto floor_with = [&](const FloorExtras& extras) {
    return [&, extras] {
      db::Connection connection = db::Connection::open(db.params());
      swap_floor(connection, services.redis_host, services.redis_port, failed, extras);
    };
  };
  const auto without_debug_records = [&] {
    const DebugRecordsOff off;
    implementation();
  };
  const Timed timed = time_in_turn(plan.repeats, seed, implementation, floor,
                                   {floor_with({.publication_lock = true}), without_debug_records}, &meter);
  seed();
  implementation();
  expect_errors(errors, 0, "swap");
  const auto status = db.admin().run("SELECT status FROM node WHERE ip = ?", std::vector<db::Value>{failed});
  const auto left =
      db.admin().run("SELECT COUNT(*) FROM channel_node WHERE node_ip = ?", std::vector<db::Value>{failed});
  if (status.rows.empty() || status.rows[0][0] != db::Value{inv::code(inv::NodeStatus::kRetired)} ||
      left.rows[0][0] != db::Value{std::int64_t{0}}) {
    throw BenchError("swap: the failed node was not retired and replaced everywhere");
  }
  RedisClient check(services.redis_host, services.redis_port, std::chrono::seconds(5));
  expect_published(check, static_cast<std::int64_t>(plan.size), spares[0]);

  CaseResult r = measured_row("swap", std::to_string(plan.size) + " ch", static_cast<double>(plan.size), "ch", timed);
  r.traffic = traffic_text(timed.traffic, timed.floor_traffic, r.items);
  r.notes.push_back(against_floor("floor+lock", timed.variant(0), r));
  r.notes.push_back(against_floor("DEBUG off", timed.variant(1), r));
  return r;
}

}  // namespace murvo::bench
