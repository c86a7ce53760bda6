// Route publication and node swap: what rewriting the route hashes costs per channel.
#include <algorithm>

#include "bench/bench_time.h"
#include "bench/cases.h"
#include "bench/floors.h"
#include "bench/health_farm.h"
#include "bench/silent_nodes.h"
#include "inventory/channel_node.h"
#include "inventory/route_publication.h"
#include "common/inventory.h"
#include "murvonode/verdict.h"

namespace murvo::bench {
namespace {

namespace inv = murvo::inventory;

// Second octet of the seeded addresses, 127.210.x.x, kept apart from the 211 to 214 that the swap
// cases use for the failed node, the spares and the other rows.
constexpr int kRouteOctet = 210;
// Also the exact field count expect_published demands of a route hash, so seeding and checking
// have to share it.
constexpr std::size_t kRowsPerChannel = 5;
// Inclusive: a case of 5,000 channels still runs the three diagnostic variants, one of 20,000 does
// not.
constexpr std::size_t kLargestDiagnosed = 5000;

// Channel c counts from 0 here while its id counts from 1. The addresses depend on c and k alone,
// so publication_case can compute them again when it checks Redis.
void seed_publication(BenchDatabase& db, std::size_t channels) {
  db.clear();
  seed_channels(db, {1, channels, kRowsPerChannel},
                [](std::size_t c, std::size_t k) { return route_address(kRouteOctet, c, k, kRowsPerChannel); });
}

// Every route hash of channel `id` holds its rows' URLs, and `address` in one of them.
void expect_published(RedisClient& redis, std::int64_t id, const std::string& address) {
  const std::string n = std::to_string(id);
  for (const std::string& hash : {n, "a" + n + ".bench.test", "b" + n + ".bench.test"}) {
    // HGETALL of a missing key answers with no fields, so a hash that was never written fails the
    // count below.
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

// The default path is relative, so the file lands in the working directory that run_all gives the
// case's process. A case that needs two configurations at once has to name the second file itself.
std::string write_config(const Services& services, const BenchDatabase& db, bool verify_spares = false,
                         const std::string& path = "config.conf") {
  // Nothing here alerts; should something, port 9 refuses it locally.
  write_file(path, config_text(services, db.params(), {.telegram_api = "http://127.0.0.1:9", .verify_spares = verify_spares}));
  return path;
}

// The failed node of a swap case and the channels it serves: channel c's first row is the failed
// node, its other rows nodes of their own.
void seed_swap(BenchDatabase& db, std::size_t channels, const std::string& failed, const std::vector<std::string>& spares) {
  // A swap retires the failed node and moves its rows, so each seeding starts from an emptied
  // database.
  db.clear();
  // With 50 channels, `failed` gets 50 rows, one per channel, and the other 200 rows get addresses
  // under 127.213, which leaves the swap one row to replace in each channel.
  seed_channels(db, {1, channels, kRowsPerChannel}, [&](std::size_t c, std::size_t k) {
    return k == 0 ? failed : route_address(213, c, k, kRowsPerChannel);
  });
  seed_nodes(db, {failed}, inv::code(inv::NodeStatus::kInUse));
  seed_nodes(db, spares, inv::code(inv::NodeStatus::kSpare));
}

// The failed node retired and no row left on it, and the last channel published with `spare`.
void expect_swapped(BenchDatabase& db, const Services& services, const std::string& failed, std::size_t channels,
                    const std::string& spare, const std::string& what) {
  const auto status = db.admin().run("SELECT status FROM node WHERE ip = ?", std::vector<db::Value>{failed});
  const auto left =
      db.admin().run("SELECT COUNT(*) FROM channel_node WHERE node_ip = ?", std::vector<db::Value>{failed});
  // The emptiness test has to come first, since a missing node leaves no rows[0] to read. COUNT(*)
  // returns a row even when nothing matches, so `left` needs no such test.
  if (status.rows.empty() || status.rows[0][0] != db::Value{inv::code(inv::NodeStatus::kRetired)} ||
      left.rows[0][0] != db::Value{std::int64_t{0}}) {
    throw BenchError(what + ": the failed node was not retired and replaced everywhere");
  }
  // The database can be right while Redis still holds the old routes, so the last channel's hashes
  // are read as well. Ids run from 1, which makes the channel count the last id.
  RedisClient check(services.redis_host, services.redis_port, std::chrono::seconds(5));
  expect_published(check, static_cast<std::int64_t>(channels), spare);
}

}  // namespace

// Numbers the rows in one sequence and spreads them over the last two octets, 250 to a block, with
// the last octet between 1 and 250. At five rows per channel, c = 50 and k = 3 give n = 253, so
// octet 210 yields 127.210.1.4. The third octet wraps after 64,000 rows: above 12,800 channels
// addresses repeat between channels, though not within one.
std::string route_address(int second_octet, std::size_t c, std::size_t k, std::size_t rows_per_channel) {
  const std::size_t n = c * rows_per_channel + k;
  return "127." + std::to_string(second_octet) + "." + std::to_string(n / 250 % 256) + "." +
         std::to_string(1 + n % 250);
}

// The match is exact, so too few records fail a case just as too many do. The cases call it before
// they report a figure, because a run that logged errors may have skipped work and its time would
// mean little.
void expect_errors(const ErrorTally& errors, std::int64_t expected, const std::string& what) {
  if (errors.count() != expected) {
    throw BenchError(what + ": " + std::to_string(errors.count()) + " error records instead of " +
                     std::to_string(expected) + "; the first: " + errors.first());
  }
}

// Seeds once, times RsyncChannel in turn with its floors, and checks Redis only after the timed
// runs. The size must be at least 1, since the check reads channel 1 and the channel at index size
// - 1.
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
  // The floor of the goal: rows in one statement, the same Redis commands pipelined, no lock.
  const auto floor = [&] {
    // A fresh client for each run, while floor_db stays open across them, so setting up the client
    // is part of the floor's time.
    RedisClient redis(services.redis_host, services.redis_port, std::chrono::seconds(5));
    pipelined_publication_floor(floor_db, redis, channelnode::RoutePublication::kChannelsPerRound);
  };
  // The earlier floor: each channel's read and each hash's round trips one after the other.
  const auto round_trip_floor = [&] {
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
    // Has to be a named local: an unnamed temporary would be destroyed at the end of its own
    // statement, before the publication runs.
    const DebugRecordsOff off;
    implementation();
  };
  // Past 5,000 channels the diagnostic variants would double a long case and tell nothing new.
  const bool diagnose = plan.size <= kLargestDiagnosed;
  // The order of this list fixes the indexes read below: variant(0) is the round-trip floor,
  // variant(1) the same with the lock, variant(2) the publication without DEBUG records. The
  // preparation step is empty because one seeded inventory serves all the runs, which a swap's
  // cannot.
  const Timed timed = time_in_turn(plan.repeats, [] {}, implementation, floor,
                                   diagnose ? std::vector<std::function<void()>>{round_trip_floor, floor_with_lock,
                                                                                  without_debug_records}
                                            : std::vector<std::function<void()>>{},
                                   &meter);
  expect_errors(errors, 0, "publication");
  RedisClient check(services.redis_host, services.redis_port, std::chrono::seconds(5));
  const auto last = static_cast<std::int64_t>(plan.size);
  expect_published(check, 1, route_address(kRouteOctet, 0, 0, kRowsPerChannel));
  // The two ends of the seeded range. With 1,000 channels the last row is c = 999, k = 4, so n =
  // 4999 and the address is 127.210.19.250.
  expect_published(check, last, route_address(kRouteOctet, plan.size - 1, kRowsPerChannel - 1, kRowsPerChannel));

  CaseResult r =
      measured_row("publication", std::to_string(plan.size) + " ch", static_cast<double>(plan.size), "ch", timed);
  r.traffic = traffic_text(timed.traffic, timed.floor_traffic, r.items);
  // Without `diagnose` the list of variants was empty, so there is no variant(0) to read.
  if (diagnose) {
    r.notes.push_back(against_floor("round-trip floor", timed.variant(0), r));
    r.notes.push_back(against_floor("round-trip floor+lock", timed.variant(1), r));
    r.notes.push_back(against_floor("DEBUG off", timed.variant(2), r));
  }
  return r;
}

// Unlike publication, a swap uses up its own fixture: once the failed node is retired and its rows
// are moved, a second run would have nothing to replace. Hence `seed` is a function of its own,
// called around each swap made here and handed to time_in_turn for the timed ones.
CaseResult swap_case(const Services& services, const CasePlan& plan) {
  BenchDatabase db(services, "swap");
  flush_redis(services.redis_host, services.redis_port);
  const std::string failed = "127.211.0.1";
  const std::vector<std::string> spares = loopback_addresses(212, 5);
  const auto seed = [&] { seed_swap(db, plan.size, failed, spares); };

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
    // Captures `extras` by value, so the returned function does not depend on the argument
    // outliving this call; the rest are locals of the case that outlive the timing.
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
  // The last timed run may have been a floor or a variant. Seeding and swapping once more makes
  // sure the checks below judge the implementation's own result.
  seed();
  implementation();
  expect_errors(errors, 0, "swap");
  expect_swapped(db, services, failed, plan.size, spares[0], "swap");

  CaseResult r = measured_row("swap", std::to_string(plan.size) + " ch", static_cast<double>(plan.size), "ch", timed);
  r.traffic = traffic_text(timed.traffic, timed.floor_traffic, r.items);
  r.notes.push_back(against_floor("floor+lock", timed.variant(0), r));
  r.notes.push_back(against_floor("DEBUG off", timed.variant(1), r));
  return r;
}

// The swap with verify_spares on, its spares' health pages on loopback: the first answering
// ("swap-checked"), or the first silent and the second answering ("swap-checked-silent"), so that
// the check waits out its 2 s connect time-out and sets the first aside. Beside it the same swap
// unchecked, as it was made before, and one HEAD of a spare's page on a fresh handle: what the
// check may cost beyond it.
CaseResult checked_swap_case(const Services& services, const CasePlan& plan) {
  const bool first_silent = plan.name == "swap-checked-silent";
  BenchDatabase db(services, "swap_checked");
  flush_redis(services.redis_host, services.redis_port);
  const std::string failed = "127.211.0.1";
  const std::vector<std::string> spares = loopback_addresses(214, 5);
  // Five spares in all: the ordinary case serves all five pages, the silent one only spares[1] to
  // spares[4].
  const std::vector<std::string> answering(spares.begin() + (first_silent ? 1 : 0), spares.end());
  const HealthFarm farm(answering);
  // A spare whose page could not be bound would look silent to the check and change which spare is
  // taken.
  if (farm.served().size() != answering.size()) throw BenchError(plan.name + ": the spares' pages could not be bound");
  std::optional<SilentNodes> silent;
  if (first_silent) silent.emplace(std::vector<std::string>{spares[0]});
  // The spare the swap must end up with: spares[0] ordinarily, spares[1] when the first is silent.
  const std::string taken = answering[0];
  const auto seed = [&] { seed_swap(db, plan.size, failed, spares); };
  // Default options, so the floor and the single HEAD wait exactly as long as SpareCheck does by
  // default.
  const channelnode::SpareCheck::Options check_options;
  const auto check_timeout = check_options.connect_timeout;

  BenchTimeSource time;
  channelnode::Options checked_options, unchecked_options;
  // Both files stay in place for the whole case, because the checked and unchecked swaps are timed
  // in turn, each with its own settings.
  checked_options.config_path = write_config(services, db, true);
  unchecked_options.config_path = write_config(services, db, false, "unchecked.conf");
  const murvonode::SwapFunction checked = murvonode::node_manager_swap(time, checked_options);
  const murvonode::SwapFunction unchecked = murvonode::node_manager_swap(time, unchecked_options);
  const auto implementation = [&] { checked(failed, ""); };
  const auto floor = [&] {
    db::Connection connection = db::Connection::open(db.params());
    checked_swap_floor(connection, services.redis_host, services.redis_port, failed, check_timeout);
  };
  const auto today = [&] { unchecked(failed, ""); };
  const auto one_head = [&] {
    // Built anew in each run, so no run can reuse a connection left open by the one before.
    CurlClient client;
    if (client.head("http://" + taken + ":12000/check.html", check_timeout) != 200) {
      throw BenchError(plan.name + ": the spare's page did not answer");
    }
  };

  ErrorTally errors;
  seed();
  implementation();
  TrafficMeter meter(services.mysql, services.redis_host, services.redis_port);
  // variant(0) is the unchecked swap and variant(1) the single HEAD; the notes at the end rely on
  // this order.
  const Timed timed = time_in_turn(plan.repeats, seed, implementation, floor, {today, one_head}, &meter);
  seed();
  // The timed swaps and the single HEADs have already raised the farm's count, so only the
  // difference over this last swap tells how many pages one check asks for. It must be 1 in the
  // silent case too, because the farm does not serve the silent spare.
  const std::uint64_t answered_before = farm.answered();
  implementation();
  expect_errors(errors, 0, plan.name);
  expect_swapped(db, services, failed, plan.size, taken, plan.name);
  if (farm.answered() - answered_before != 1) {
    throw BenchError(plan.name + ": " + std::to_string(farm.answered() - answered_before) +
                     " HEADs of the spares' pages instead of one");
  }
  if (first_silent) {
    // Taking the second spare is not enough: the silent one must also have left the spare status,
    // or a later swap could try it and wait again.
    const auto aside = db.admin().run("SELECT status FROM node WHERE ip = ?", std::vector<db::Value>{spares[0]});
    if (aside.rows.empty() || aside.rows[0][0] != db::Value{inv::code(inv::NodeStatus::kAwaitingRecheck)}) {
      throw BenchError(plan.name + ": the silent spare was not set aside");
    }
  }

  CaseResult r = measured_row(plan.name, std::to_string(plan.size) + " ch", static_cast<double>(plan.size), "ch", timed);
  r.traffic = traffic_text(timed.traffic, timed.floor_traffic, r.items);
  r.notes.push_back(std::string("floor: swap floor + spare read + HEAD") +
                    (first_silent ? " (the silent one's waits out its " + duration_text(std::chrono::duration<double>(check_timeout).count()) + ", then it is set aside)" : ""));
  // The checked median less the unchecked one: 12 ms against 10 ms gives 2 ms, and the goal is met
  // if a single HEAD took 2 ms or longer. The difference can be negative when the runs scatter
  // more than the check costs.
  const double extra = r.median() - timed.variant(0);
  r.notes.push_back("unchecked (verify_spares False) " + duration_text(timed.variant(0)) + "; checked costs " +
                    duration_text(extra) + " more; one HEAD on a fresh handle " + duration_text(timed.variant(1)));
  // No verdict for the silent case, whose extra time is mostly the connect time-out and could not
  // fit within one answered HEAD.
  if (!first_silent) {
    r.notes.push_back(std::string("goal: at most one HEAD more: ") + (extra <= timed.variant(1) ? "met" : "missed"));
  }
  return r;
}

}  // namespace murvo::bench
