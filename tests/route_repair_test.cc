#include "inventory/route_repair.h"

#include <hiredis/hiredis.h>

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "inventory/route_layout.h"
#include "common/inventory.h"
#include "tests/support/net.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/private_servers.h"

namespace channelnode {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using murvo::testing::NodeManagerTest;
using namespace std::string_literals;

namespace inv = murvo::inventory;

// The address-form URL of a row on `ip`:`port` of project "proj", as the fixture seeds them.
std::string url(const std::string& ip, const std::string& port, const std::string& name, const std::string& key = "KEY") {
  return "http://" + ip + ":" + port + "/proj.html?k=" + key + "&channelCode=" + name;
}

// Redis returns hash fields in no promised order, so field lists are put in name order before they
// are compared. The argument is a copy, and the caller's list keeps its order.
Fields sorted(Fields fields) {
  std::sort(fields.begin(), fields.end());
  return fields;
}

// Channel id -> what_differed, whatever the order of the report.
std::map<std::int64_t, std::string> by_channel(const RouteRepairReport& report) {
  std::map<std::int64_t, std::string> out;
  for (const RepairedChannel& c : report.repaired) out[c.channel_id] = c.what_differed;
  return out;
}

// Builds from compare() the same kind of map that the other overload builds from run(), with
// describe() supplying the text, so one expected map can be checked against both.
std::map<std::int64_t, std::string> by_channel(const RouteComparison& comparison) {
  std::map<std::int64_t, std::string> out;
  for (const ChannelDifference& c : comparison.differing) out[c.channel_id] = describe(c.hashes);
  return out;
}

class RouteRepairTest : public NodeManagerTest {
 protected:
  // Every test process shares the one Redis server and its channel ids, so each test removes the
  // hashes its channels name, for the next test of the same process.
  ~RouteRepairTest() override {
    // A destructor must not let an exception out, since that would end the whole test process; a
    // failed cleanup is recorded as a test failure instead.
    try {
      // Reads the whole table rather than the active channels, because some tests also seed hashes
      // for inactive ones. A NULL domain makes get_if return null and is passed on as an empty
      // string.
      for (const auto& row : db_.run("SELECT channel_id, domain FROM channel_info").rows) {
        const auto* domain = std::get_if<std::string>(&row[1]);
        for (const std::string& name : route_hash_names(std::get<std::int64_t>(row[0]), domain ? *domain : "")) {
          redis_.del(name);
        }
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cleanup: " << e.what();
    }
  }

  RouteRepairReport repair(const Options& options = {}) { return node(options)->route_repair().run(); }
  RouteComparison compare() { return node()->route_repair().compare(); }

  // Builds the node on first use and returns the same one afterwards, so the options of later
  // calls have no effect here. A test that needs a second node calls make_node() itself.
  ChannelNode* node(const Options& options = {}) {
    if (!node_) node_ = make_node(options);
    return node_.get();
  }

  // Makes `key` a list, which RedisClient offers no command for.
  void make_list(const std::string& key) {
    // RPUSH onto a key that still holds a hash would be refused with a type error, so the key is
    // removed first.
    redis_.del(key);
    // The deleter closes the connection on every way out, including the early return that a failed
    // ASSERT_TRUE makes from this function.
    std::unique_ptr<redisContext, decltype(&redisFree)> c(
        redisConnect(murvo::testing::test_env("MURVO_TEST_REDIS_HOST").c_str(),
                     std::stoi(murvo::testing::test_env("MURVO_TEST_REDIS_PORT"))),
        &redisFree);
    ASSERT_TRUE(c && c->err == 0);
    const char* argv[] = {"RPUSH", key.data(), "x"};
    // Explicit lengths keep the key intact whatever bytes it holds; 5 and 1 are the lengths of
    // "RPUSH" and "x".
    const std::size_t lengths[] = {5, key.size(), 1};
    freeReplyObject(redisCommandArgv(c.get(), 3, argv, lengths));
  }

  // The active channels' ids in the order a publication of every channel walks them.
  std::vector<std::int64_t> publication_order() {
    // The order comes from the shared query itself, so tests that depend on which channel is
    // handled last work it out here instead of assuming ascending ids.
    std::vector<std::int64_t> ids;
    for (const auto& row : db_.run(inv::kSelectActiveChannels, {inv::kActiveChannel}).rows) {
      ids.push_back(std::get<std::int64_t>(row[0]));
    }
    return ids;
  }

  std::unique_ptr<ChannelNode> node_;
};

TEST_F(RouteRepairTest, AfterRedisRestartsEmptyEveryActiveChannelGetsBackWhatPublicationWrote) {
  murvo::testing::PrivateRedis server;
  dir_.write("config.conf", "[main]\nverify_spares = False\nchat_id = -100123\nbot_token = 1:token\nnode_num = 3\ntelegram_api = "
                            "http://127.0.0.1:9\n" + db_.mysql_section() + server.redis_section());
  add_channel(cid(1), "one", 1, "a.example,b.example");
  add_route(cid(1), "203.0.113.7"s, "12345"s, "alpha"s);
  add_route(cid(1), "https://edge.example.net/base"s);
  add_channel(cid(2), "two");
  add_route(cid(2), "10.0.0.2"s);
  add_channel(cid(3), "off", 0, "off.example");
  add_route(cid(3), "10.0.0.3"s);
  add_channel(cid(4), "bare", 1, "bare.example");  // active, no rows
  const std::vector<std::string> published = {"a.example", "b.example", std::to_string(cid(1)), std::to_string(cid(2))};
  const std::vector<std::string> never = {"off.example", std::to_string(cid(3)), "bare.example", std::to_string(cid(4))};

  node()->RsyncChannel();
  std::map<std::string, Fields> before;
  {
    murvo::RedisClient redis = server.client();
    for (const std::string& name : published) {
      before[name] = sorted(redis.hgetall(name));
      ASSERT_FALSE(before[name].empty()) << name;
    }
  }
  server.stop();
  server.start();

  const RouteRepairReport report = repair();
  EXPECT_EQ(report.channels_compared, 2u);
  EXPECT_EQ(report.hashes_compared, 4u);
  EXPECT_EQ(report.hashes_repaired, 4u);
  const std::string one = std::to_string(cid(1)), two = std::to_string(cid(2));
  EXPECT_EQ(by_channel(report), (std::map<std::int64_t, std::string>{
                                    {cid(1), "hash a.example missing; hash b.example missing; hash " + one + " missing"},
                                    {cid(2), "hash " + two + " missing"}}));
  murvo::RedisClient redis = server.client();
  for (const std::string& name : published) EXPECT_EQ(sorted(redis.hgetall(name)), before[name]) << name;
  for (const std::string& name : never) EXPECT_TRUE(redis.hgetall(name).empty()) << name;

  const RouteRepairReport again = repair();
  EXPECT_EQ(again.hashes_compared, 4u);
  EXPECT_EQ(again.hashes_repaired, 0u);
  EXPECT_TRUE(again.repaired.empty());
  EXPECT_EQ(node()->failed_statements(), 0u);
}

// Damages the hashes of one channel per case, then expects compare() and run() to describe the
// damage in the same words, run() to log it once, and a second run to find nothing.
TEST_F(RouteRepairTest, EveryKindOfDifferenceIsRepairedAndLoggedOnceWithoutAUrl) {
  const std::string key = "SECRETKEY";
  const auto good = [&] {
    return Fields{{"url1", url("10.0.0.1", "12001", "ch", key)}, {"url2", url("10.0.0.2", "12002", "ch", key)}};
  };
  // Every channel has the same two rows and one that publication skips; its domain hash and its
  // id hash start right, then the case damages them.
  struct Case {
    const char* label;
    std::function<void(const std::string& id_hash, const std::string& domain_hash, const Fields& good)> damage;
    // For "one URL twice, the other gone", url1 holds the second row's URL and url2 still holds it
    // too. The expected text names url2, since the URL in url1 is one the rows do call for,
    // whichever field it sits in.
    std::string what;  // with {id} and {domain} for the channel's own names
    // How many of the channel's two hashes the damage makes wrong. The ten cases add up to 11
    // repaired out of 20 compared, as one of them damages both.
    std::size_t hashes;
  } cases[] = {
      {"a URL edited by hand",
       [&](auto& id, auto&, auto& g) { set_hash(id, {g[0], {"url2", url("10.6.6.6", "12002", "ch", key)}}); },
       "hash {id}: url2 differs", 1},
      {"a stray extra field", [&](auto& id, auto&, auto& g) { set_hash(id, {g[0], g[1], {"foo", "bar"}}); },
       "hash {id}: extra field foo", 1},
      {"a missing field", [&](auto& id, auto&, auto& g) { set_hash(id, {g[1]}); }, "hash {id}: url1 missing", 1},
      {"a field beyond the rows", [&](auto& id, auto&, auto& g) { set_hash(id, {g[0], g[1], {"url3", g[1].second}}); },
       "hash {id}: extra field url3", 1},
      {"a field name with a leading zero",
       [&](auto& id, auto&, auto& g) { set_hash(id, {{"url01", g[0].second}, g[1]}); },
       "hash {id}: url1 missing, extra field url01", 1},
      {"one URL twice, the other gone", [&](auto& id, auto&, auto& g) { set_hash(id, {{"url1", g[1].second}, g[1]}); },
       "hash {id}: url2 differs", 1},
      {"a missing domain hash", [&](auto&, auto& domain, auto&) { redis_.del(domain); }, "hash {domain} missing", 1},
      {"a key of another type", [&](auto& id, auto&, auto&) { make_list(id); }, "hash {id} holds another type", 1},
      {"both hashes wrong",
       [&](auto& id, auto& domain, auto& g) {
         redis_.del(domain);
         set_hash(id, {g[0], g[1], {"x", "y"}});
       },
       "hash {domain} missing; hash {id}: extra field x", 2},
      {"many stray fields, one with a line break",
       [&](auto& id, auto&, auto& g) {
         // Six stray fields are one more than the report spells out, so the text ends in "and 1
         // more". The line break in the first name must appear as \x0a, which keeps the log record
         // on one line.
         set_hash(id, {g[0], g[1], {"a\nb", "1"}, {"f1", "1"}, {"f2", "1"}, {"f3", "1"}, {"f4", "1"}, {"f5", "1"}});
       },
       "hash {id}: extra field a\\x0ab, extra field f1, extra field f2, extra field f3, extra field f4, and 1 more", 1},
  };
  std::map<std::int64_t, std::string> expected;
  std::size_t expected_hashes = 0;
  int n = 0;
  for (const auto& c : cases) {
    const std::int64_t id = cid(++n);
    const std::string id_hash = std::to_string(id), domain_hash = domain("d" + std::to_string(n));
    add_channel(id, "ch", 1, domain_hash, key);
    add_route(id, "10.0.0.1"s, "12001"s);
    add_route(id, Value{});
    add_route(id, "10.0.0.2"s, "12002"s);
    set_hash(id_hash, good());
    set_hash(domain_hash, good());
    // Damage comes after both hashes are right, so what it leaves alone stays correct. The cases
    // rely on set_hash replacing the whole hash: if it merely added fields, "a missing field"
    // would still hold url1.
    c.damage(id_hash, domain_hash, good());
    std::string what = c.what;
    // Replaces the first occurrence of each placeholder, which is enough because no case text uses
    // the same one twice.
    for (const auto& [name, value] : {std::pair{"{id}"s, id_hash}, std::pair{"{domain}"s, domain_hash}}) {
      if (const auto at = what.find(name); at != std::string::npos) what.replace(at, name.size(), value);
    }
    expected[id] = what;
    expected_hashes += c.hashes;
  }

  EXPECT_EQ(by_channel(compare()), expected);
  EXPECT_EQ(by_channel(compare()), expected) << "a comparison writes nothing";

  const RouteRepairReport report = repair();
  EXPECT_EQ(report.channels_compared, std::size(cases));
  EXPECT_EQ(report.hashes_compared, 2 * std::size(cases));
  EXPECT_EQ(report.hashes_repaired, expected_hashes);
  EXPECT_EQ(by_channel(report), expected);
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int64_t id = cid(++n);
    const std::string line = "route hashes of channel " + std::to_string(id) + " repaired: " + expected[id];
    const auto records = log_.records();
    // The whole message has to match at INFO level, and the count has to be exactly 1, so both a
    // missing record and a repeated one fail.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [&](const auto& r) { return r.level == log4cplus::INFO_LOG_LEVEL && r.message == line; }),
              1)
        << log_.dump();
    // Both hashes are checked even where one was damaged, which also shows that repair leaves the
    // other with its right contents.
    EXPECT_EQ(hash(std::to_string(id)), sorted(good()));
    EXPECT_EQ(hash(domain("d" + std::to_string(n))), sorted(good()));
  }
  EXPECT_FALSE(log_.contains(key)) << "no URL, and so no channel key, in a record";

  const RouteRepairReport again = repair();
  EXPECT_EQ(again.hashes_repaired, 0u);
  EXPECT_TRUE(again.repaired.empty());
  EXPECT_EQ(node()->failed_statements(), 0u);
}

// The field numbers carry no meaning for the comparison: a hash is right when it holds the same
// URLs the same number of times. In the last case the rows give u1, u2, u1 and the hash holds u2,
// u1, u1, which counts as equal.
TEST_F(RouteRepairTest, SameUrlsInOtherFieldsThanTheRowOrderAreNoDifference) {
  const std::string u1 = url("10.0.0.1", "12001", "ch"), u2 = url("10.0.0.2", "12002", "ch");
  struct Case {
    const char* label;
    std::vector<std::string> rows;  // node addresses, on port 12001 or 12002 by their last digit
    Fields held;
  } cases[] = {
      {"in row order", {"10.0.0.1", "10.0.0.2"}, {{"url1", u1}, {"url2", u2}}},
      {"swapped", {"10.0.0.1", "10.0.0.2"}, {{"url1", u2}, {"url2", u1}}},
      {"one URL twice, swapped", {"10.0.0.1", "10.0.0.2", "10.0.0.1"}, {{"url1", u2}, {"url2", u1}, {"url3", u1}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::int64_t id = cid(++n);
    add_channel(id, "ch", 1, domain("p" + std::to_string(n)));
    for (const std::string& ip : c.rows) add_route(id, ip, "1200" + ip.substr(ip.size() - 1));
    set_hash(std::to_string(id), c.held);
    set_hash(domain("p" + std::to_string(n)), c.held);
  }
  EXPECT_TRUE(compare().differing.empty());
  const RouteRepairReport report = repair();
  EXPECT_EQ(report.hashes_compared, 2 * std::size(cases));
  EXPECT_EQ(report.hashes_repaired, 0u);
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    // Comparing with the held fields rather than the row order shows that a swapped hash was not
    // rewritten into row order.
    EXPECT_EQ(hash(std::to_string(cid(n))), sorted(c.held)) << "left as it was";
  }
}

// When several channels name one hash, its right contents are those of the channel that a full
// publication writes last. Repair must settle on that channel at each run, or two channels would
// keep overwriting each other.
TEST_F(RouteRepairTest, HashNamedByManyChannelsStaysWithTheOnePublishedLast) {
  const std::string shared = domain("shared"), own = domain("own"), four = std::to_string(cid(4));
  add_channel(cid(1), "one", 1, shared);
  // The domain listed twice must still count as one hash. Counting every mention would give 2 + 4
  // + 2 + 1 = 9 for the four channels; dropping the second mention of shared, own and channel 4's
  // id leaves the 6 expected below.
  add_channel(cid(2), "two", 1, shared + "," + own + "," + own);
  add_channel(cid(3), "three", 1, four);  // a domain that is channel 4's id hash
  add_channel(cid(4), "four");
  for (int i = 1; i <= 4; ++i) add_route(cid(i), "10.0.0." + std::to_string(i), "12001"s);
  const auto fields_of = [&](int i) {
    return Fields{{"url1", url("10.0.0." + std::to_string(i), "12001", i == 1 ? "one" : i == 2 ? "two" : i == 3 ? "three" : "four")}};
  };
  const std::vector<std::int64_t> order = publication_order();
  // Index of channel i in publication order; the larger index is written later and so wins a
  // shared hash.
  const auto position = [&](int i) { return std::find(order.begin(), order.end(), cid(i)) - order.begin(); };
  // The numbers 1 and 2 add up to 3, so subtracting the winner gives the other channel: if 2 is
  // last, 3 - 2 = 1 is first.
  const int shared_last = position(1) > position(2) ? 1 : 2, shared_first = 3 - shared_last;
  const int four_last = position(3) > position(4) ? 3 : 4;

  const RouteRepairReport first = repair();
  EXPECT_EQ(first.channels_compared, 4u);
  EXPECT_EQ(first.hashes_compared, 6u) << "shared, own, and the four id hashes, each once";
  EXPECT_EQ(first.hashes_repaired, 6u);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(hash(shared), fields_of(shared_last));
    EXPECT_EQ(hash(four), fields_of(four_last));
    EXPECT_EQ(hash(own), fields_of(2));
    // A swap of the other channel republishes the shared hash with its URLs; repair takes it back.
    set_hash(shared, fields_of(shared_first));
    const RouteRepairReport report = repair();
    // The difference is reported under the channel that owns the hash by order, although the wrong
    // URL belongs to the other channel.
    EXPECT_EQ(by_channel(report),
              (std::map<std::int64_t, std::string>{{cid(shared_last), "hash " + shared + ": url1 differs"}}));
  }
  EXPECT_EQ(repair().hashes_repaired, 0u) << "never flips between the channels";

  // What a publication of every channel leaves is what repair compares against.
  node()->RsyncChannel();
  // Ties the repair's choice of owner to the real publication: had the two disagreed on the order,
  // the shared hashes would show up as differing here.
  EXPECT_TRUE(compare().differing.empty());
}

// A channel that yields no URL, whether it has no rows or just rows with a NULL or empty address,
// is not compared at all. Its old hashes stay, stray field included, instead of being emptied.
TEST_F(RouteRepairTest, ChannelsWithoutUrlsAndInactiveChannelsAreLeftAlone) {
  const Fields old = {{"url1", "old"}, {"url9", "stray"}};
  add_channel(cid(1), "no rows", 1, domain("norows"));
  add_channel(cid(2), "skipped rows only", 1);
  add_route(cid(2), Value{});
  add_route(cid(2), ""s);
  add_channel(cid(3), "inactive", 0, domain("inactive"));
  add_route(cid(3), "10.0.0.3"s);
  for (const std::string& name : {std::to_string(cid(1)), domain("norows"), std::to_string(cid(2)), std::to_string(cid(3))}) {
    set_hash(name, old);
  }
  const RouteRepairReport report = repair();
  EXPECT_EQ(report.channels_compared, 0u);
  EXPECT_EQ(report.hashes_compared, 0u);
  EXPECT_TRUE(report.repaired.empty());
  for (const std::string& name : {std::to_string(cid(1)), domain("norows"), std::to_string(cid(2)), std::to_string(cid(3))}) {
    EXPECT_EQ(hash(name), old) << name;
  }
  // This hash was never seeded, so finding it empty shows that repair does not create hashes for
  // an inactive channel.
  EXPECT_TRUE(hash(domain("inactive")).empty());
}

TEST_F(RouteRepairTest, RowsChangedWhileWaitingForTheLockAreWhatGetsWritten) {
  add_channel(cid(1), "one");
  add_channel(cid(2), "two");
  add_route(cid(1), "10.0.0.1"s);
  add_route(cid(2), "10.0.0.2"s);
  const std::vector<std::int64_t> order = publication_order();
  const std::int64_t first = order.at(0), second = order.at(1);
  // Another writer holds the second channel's lock, so the repair waits for it after it compared
  // both channels and repaired the first.
  murvo::db::Connection other = murvo::db::Connection::open(db_.params());
  const std::string lock = "murvo.publish." + std::to_string(second);
  other.run("SELECT GET_LOCK(?, 0)", std::vector<Value>{lock});
  Options options;
  options.publication.publication_lock_wait = std::chrono::seconds(300);
  ChannelNode* n = node(options);

  std::atomic<bool> done{false};
  RouteRepairReport report;
  std::thread repairing([&] {
    try {
      report = n->route_repair().run();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    done.store(true);
  });
  const std::string first_repaired = "route hashes of channel " + std::to_string(first) + " repaired: ";
  while (!done.load() && !log_.contains(first_repaired)) std::this_thread::yield();
  // The swap: the second channel's node changes while its hashes wait to be rewritten.
  db_.run("UPDATE channel_node SET node_ip = '10.0.0.9' WHERE channel_id = ?", {second});
  other.run("DO RELEASE_LOCK(?)", std::vector<Value>{lock});
  repairing.join();

  EXPECT_EQ(report.hashes_repaired, 2u);
  EXPECT_EQ(hash(std::to_string(second)),
            (Fields{{"url1", url("10.0.0.9", "12345", second == cid(1) ? "one" : "two")}}));
  EXPECT_FALSE(log_.contains("publication lock not granted"));
}

TEST_F(RouteRepairTest, LockNotGrantedIsLoggedAndTheHashRepairedAllTheSameAndNoLockIsLeftHeld) {
  add_channel(cid(1), "one");
  add_channel(cid(2), "two");
  add_route(cid(1), "10.0.0.1"s);
  add_route(cid(2), "10.0.0.2"s);
  murvo::db::Connection other = murvo::db::Connection::open(db_.params());
  const std::string held = "murvo.publish." + std::to_string(cid(2));
  other.run("SELECT GET_LOCK(?, 0)", std::vector<Value>{held});
  Options options;
  options.publication.publication_lock_wait = std::chrono::seconds(0);
  EXPECT_EQ(repair(options).hashes_repaired, 2u);
  EXPECT_EQ(hash(std::to_string(cid(2))), (Fields{{"url1", url("10.0.0.2", "12345", "two")}}));
  EXPECT_TRUE(log_.contains("channel " + std::to_string(cid(2)) +
                            ": publication lock not granted within 0 s; repairing without it"));
  other.run("DO RELEASE_LOCK(?)", std::vector<Value>{held});
  for (int i : {1, 2}) {
    const auto free = db_.run("SELECT IS_FREE_LOCK(?)", {"murvo.publish." + std::to_string(cid(i))});
    EXPECT_EQ(free.rows.at(0).at(0), Value{std::int64_t{1}}) << "lock of channel " << i << " left held";
  }
}

TEST_F(RouteRepairTest, ReadThatGivesNothingIsAnErrorAndNothingIsRepaired) {
  add_channel(cid(1), "one");
  add_route(cid(1), "10.0.0.1"s);
  struct Case {
    const char* table;
    std::string message;
  } cases[] = {
      {"channel_info", "route repair: the read of the active channels failed; nothing repaired"},
      {"channel_node", "route repair: the read of the active channels' node rows failed; nothing repaired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    db_.run("RENAME TABLE "s + c.table + " TO away");
    auto fresh = make_node();
    for (const bool dry : {true, false}) {
      try {
        if (dry) {
          (void)fresh->route_repair().compare();
        } else {
          (void)fresh->route_repair().run();
        }
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
    db_.run("RENAME TABLE away TO "s + c.table);
    EXPECT_TRUE(hash(std::to_string(cid(1))).empty());
  }
}

TEST_F(RouteRepairTest, RedisThatCannotBeReachedIsARedisError) {
  add_channel(cid(1), "one");
  add_route(cid(1), "10.0.0.1"s);
  write_config(3, std::to_string(murvo::testing::unused_local_port()));
  auto unreachable = make_node();
  EXPECT_THROW((void)unreachable->route_repair().compare(), murvo::RedisError);
  EXPECT_THROW((void)unreachable->route_repair().run(), murvo::RedisError);
}

}  // namespace
}  // namespace channelnode
