// Node swaps against a MariaDB server of the test's own: binary log formats, spares that another
// session holds, lock wait time-outs, deadlocks and sessions that go away in the middle of a swap.
// Every wait a test provokes is bounded by the server's innodb_lock_wait_timeout, so a swap that
// waits where it must not fails the test instead of hanging it. Where a test must act between two
// tries of a swap it does so in the pause before the retry, which the swap takes through the time
// seam.
#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "inventory/channel_node.h"
#include "inventory/lease.h"
#include "common/inventory.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_servers.h"
#include "tests/support/temp_dir.h"

namespace channelnode {
namespace {

namespace inv = murvo::inventory;
using murvo::db::Connection;
using murvo::testing::LogCapture;
using murvo::testing::PrivateMariadb;
using murvo::testing::PrivateRedis;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The failed node serves channel 12 on one row and channel 15 on two, beside a bystander.
const std::string kFailed = "203.0.113.7";
const std::string kBystander = "192.0.2.9";
const std::string kSpareA = "198.51.100.1";
const std::string kSpareB = "198.51.100.2";
const std::string kAwaiting = "198.51.100.3";
constexpr std::int64_t kChannel12 = 12, kChannel15 = 15;
constexpr seconds kBound{60};  // for a swap running on another thread
constexpr const char* kHashes[] = {"12", "twelve.example", "15", "16"};

std::string text_of(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  return "NULL";
}

std::string url(const std::string& ip, const std::string& port, std::int64_t channel) {
  const std::string id = std::to_string(channel);
  return "http://" + ip + ":" + port + "/p.html?k=KEY" + id + "&channelCode=c" + id;
}

// A clock that runs a hook in each pause a swap takes before it runs its unit again: the one
// moment between two tries of the unit. Otherwise the fake clock.
class PauseHook final : public murvo::TimeSource {
 public:
  // Set before the swap starts; the hook runs on the swap's thread and may replace itself.
  void on_pause(std::function<void()> hook) { hook_ = std::move(hook); }
  std::vector<milliseconds> pauses() const { return fake_.waits(); }

  int local_hour() override { return fake_.local_hour(); }
  std::chrono::steady_clock::time_point steady_now() override { return fake_.steady_now(); }
  [[nodiscard]] bool sleep_seconds(std::int64_t s) override { return fake_.sleep_seconds(s); }
  void pause_through_stop(milliseconds pause) override { fake_.pause_through_stop(pause); }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, milliseconds timeout,
                const std::function<bool()>& ready) override {
    if (!ready() && hook_) {
      const std::function<void()> hook = hook_;
      hook();
    }
    return fake_.wait_for(lock, cv, timeout, ready);
  }

 private:
  murvo::testing::FakeTimeSource fake_;
  std::function<void()> hook_;
};

// The session of the server's one transaction that waits for a row lock, and what it runs.
struct Waiting {
  std::int64_t session = 0;
  std::string statement;
};

class NodeSwapFaultsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && db_) std::cerr << "MariaDB log:\n" << db_->log_tail() << "\n";
  }

  // A fresh server started with `server_args`, and config.conf pointing at it and at the test's
  // own Redis.
  void start_database(std::vector<std::string> server_args = {}) {
    admin_.reset();
    db_.reset();
    db_.emplace(std::move(server_args));
    dir_.write("config.conf", "[main]\nverify_spares = False\nchat_id = -100123\nbot_token = 1:token\nnode_num = 3\n"
                              "telegram_api = http://127.0.0.1:9\n" +
                                  db_->mysql_section() + redis_.redis_section());
  }

  std::unique_ptr<ChannelNode> make_node(bool force_lock_fallback = false, std::optional<int> swap_retries = {},
                                         std::shared_ptr<const Fence> fence = nullptr) {
    Options options;
    options.fence = std::move(fence);
    options.config_path = dir_.file("config.conf");
    options.db_connect_timeout = seconds(2);
    options.publication.redis_timeout = milliseconds(2000);
    options.swap.force_lock_fallback = force_lock_fallback;
    if (swap_retries) options.swap.swap_retries = *swap_retries;
    return std::make_unique<ChannelNode>(time_, options);
  }

  Connection connect() { return Connection::open(db_->params()); }
  Connection& admin() {
    if (!admin_) admin_.emplace(Connection::open(db_->admin_params()));
    return *admin_;
  }
  // For every session opened from now on: node managers and holders made afterwards.
  void set_lock_wait_timeout(int seconds) {
    admin().run("SET GLOBAL innodb_lock_wait_timeout = " + std::to_string(seconds));
  }

  void add_node(const std::string& ip, std::int64_t status) {
    db_->run("INSERT INTO node (ip, status) VALUES (?, ?)", {ip, status});
  }
  void add_channel(std::int64_t id, const std::string& domain = "") {
    const std::string n = std::to_string(id);
    db_->run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) "
             "VALUES (?, ?, 'p', 1, 0, ?, ?)",
             {id, "c" + n, "KEY" + n, domain});
  }
  void add_route(std::int64_t channel, const std::string& ip, const std::string& port) {
    db_->run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (?, ?, ?, 'p')",
             {channel, ip, port});
  }

  void seed() {
    add_node(kFailed, 1);
    add_node(kBystander, 1);
    add_node(kSpareA, 0);
    add_node(kSpareB, 0);
    add_node(kAwaiting, 2);
    add_channel(kChannel12, "twelve.example");
    add_channel(kChannel15);
    add_route(kChannel12, kFailed, "12001");
    add_route(kChannel15, kFailed, "12002");
    add_route(kChannel15, kFailed, "12003");
    add_route(kChannel15, kBystander, "12004");
  }

  // Every row of node and channel_node, one line each.
  Strings inventory() {
    Strings rows;
    for (const auto& r : db_->run("SELECT ip, status FROM node ORDER BY ip").rows) {
      rows.push_back("node " + text_of(r[0]) + " " + text_of(r[1]));
    }
    for (const auto& r : db_->run("SELECT id, channel_id, node_ip, port, project FROM channel_node ORDER BY id").rows) {
      rows.push_back("channel_node " + text_of(r[0]) + " " + text_of(r[1]) + " " + text_of(r[2]) + " " + text_of(r[3]) +
                     " " + text_of(r[4]));
    }
    return rows;
  }

  std::int64_t node_status(const std::string& ip) {
    const auto r = db_->run("SELECT status FROM node WHERE ip = ?", {ip});
    return r.rows.empty() ? -1 : std::get<std::int64_t>(r.rows[0][0]);
  }
  Strings addresses_of(std::int64_t channel) {
    Strings out;
    const auto rows = db_->run("SELECT node_ip, port FROM channel_node WHERE channel_id = ? ORDER BY id", {channel});
    for (const auto& r : rows.rows) out.push_back(text_of(r[0]) + ":" + text_of(r[1]));
    return out;
  }
  Fields hash(const std::string& key) {
    auto fields = redis_.client().hgetall(key);
    std::sort(fields.begin(), fields.end());
    return fields;
  }

  // The seed's failed node swapped for `spare`, in the rows, the statuses and the route hashes.
  void expect_swapped_for(const std::string& spare) {
    EXPECT_EQ(addresses_of(kChannel12), Strings{spare + ":12001"});
    EXPECT_EQ(addresses_of(kChannel15), (Strings{spare + ":12002", spare + ":12003", kBystander + ":12004"}));
    EXPECT_EQ(node_status(kFailed), 6);
    EXPECT_EQ(node_status(spare), 1);
    EXPECT_EQ(node_status(spare == kSpareA ? kSpareB : kSpareA), 0) << "the other spare stays spare";
    EXPECT_EQ(node_status(kAwaiting), 2);
    const Fields twelve = {{"url1", url(spare, "12001", kChannel12)}};
    EXPECT_EQ(hash("12"), twelve);
    EXPECT_EQ(hash("twelve.example"), twelve);
    EXPECT_EQ(hash("15"), (Fields{{"url1", url(spare, "12002", kChannel15)},
                                  {"url2", url(spare, "12003", kChannel15)},
                                  {"url3", url(kBystander, "12004", kChannel15)}}));
  }

  void expect_nothing_published() {
    for (const char* key : kHashes) EXPECT_TRUE(hash(key).empty()) << key;
  }

  // Before each case of a table that shares one server.
  void clear() {
    for (const char* table : {"channel_node", "channel_info", "node"}) db_->run(std::string("DELETE FROM ") + table);
    murvo::RedisClient redis = redis_.client();
    for (const char* key : kHashes) redis.del(key);
  }

  std::string first_spare() {
    return text_of(db_->run(inv::kSelectFirstSpare, {inv::code(inv::NodeStatus::kSpare), kFailed}).rows.at(0)[0]);
  }

  // Waits, within a bound, until some transaction waits for a row lock. (Not PROCESSLIST: polling
  // it while sessions come and go has crashed MariaDB 10.11.)
  Waiting waiting_transaction() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (true) {
      // InnoDB refreshes what INNODB_TRX shows only when it was last read over 100 ms ago: read
      // more often, it would show an earlier answer for ever.
      std::this_thread::sleep_for(milliseconds(150));
      const auto r = admin().run(
          "SELECT trx_mysql_thread_id, trx_query FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'");
      if (!r.rows.empty()) return {std::get<std::int64_t>(r.rows[0][0]), text_of(r.rows[0][1])};
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no transaction waits for a lock");
    }
  }

  PrivateRedis redis_;
  std::optional<PrivateMariadb> db_;
  std::optional<Connection> admin_;
  murvo::testing::TempDir dir_;
  PauseHook time_;
};

int records_starting(const LogCapture& log, const std::string& prefix) {
  int n = 0;
  for (const std::string& m : log.messages()) n += m.rfind(prefix, 0) == 0;
  return n;
}
int retries_logged(const LogCapture& log, const std::string& error = "") {
  return records_starting(log, "swap of " + kFailed + " rolled back, running it again: " + error);
}

// A unit forced to READ COMMITTED could not write at all (error 1665) on a server that logs
// statements: the unit runs at whatever level the server has, with either read of the spare.
TEST_F(NodeSwapFaultsTest, SwapsUnderEveryBinaryLogFormatAndIsolationLevelWithEitherSpareRead) {
  struct Case {
    const char* label;
    std::vector<std::string> server_args;
    const char* binlog_format;
    const char* isolation;
  } cases[] = {
      {"STATEMENT", {"--binlog-format=STATEMENT"}, "STATEMENT", "REPEATABLE-READ"},
      {"MIXED", {"--binlog-format=MIXED"}, "MIXED", "REPEATABLE-READ"},
      {"ROW", {"--binlog-format=ROW"}, "ROW", "REPEATABLE-READ"},
      {"ROW, server at READ COMMITTED", {"--binlog-format=ROW", "--transaction-isolation=READ-COMMITTED"}, "ROW",
       "READ-COMMITTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"--log-bin=binlog", "--server-id=1"};
    args.insert(args.end(), c.server_args.begin(), c.server_args.end());
    start_database(args);
    clear();
    const auto settings = db_->run("SELECT @@log_bin, @@binlog_format, @@tx_isolation").rows.at(0);
    ASSERT_EQ(text_of(settings[0]), "1") << "the binary log is off";
    ASSERT_EQ(text_of(settings[1]), c.binlog_format);
    ASSERT_EQ(text_of(settings[2]), c.isolation);
    seed();
    const std::string other = "203.0.113.8";
    add_node(other, 1);
    add_channel(16);
    add_route(16, other, "12005");
    const std::string first = first_spare();
    const std::string second = first == kSpareA ? kSpareB : kSpareA;

    const LogCapture run;
    const SwapOutcome outcome = make_node()->UpdateUrl(kFailed);
    EXPECT_EQ(outcome.spare, first);
    EXPECT_EQ(outcome.channels, (std::vector<std::int64_t>{kChannel12, kChannel15}));
    expect_swapped_for(first);
    EXPECT_EQ(make_node(true)->UpdateUrl(other).spare, second);
    EXPECT_EQ(addresses_of(16), Strings{second + ":12005"});
    EXPECT_EQ(node_status(other), 6);
    EXPECT_EQ(node_status(second), 1);
    EXPECT_EQ(hash("16"), (Fields{{"url1", url(second, "12005", 16)}}));

    EXPECT_EQ(run.count("开始查询" + std::string(inv::kLockFirstSpareSkipLocked)), 1) << run.dump();
    EXPECT_EQ(run.count("开始查询" + std::string(inv::kLockFirstSpare)), 1) << run.dump();
    EXPECT_TRUE(run.messages(log4cplus::ERROR_LOG_LEVEL).empty()) << run.dump();
    EXPECT_TRUE(time_.pauses().empty()) << "no try was run again";
  }
}

// Another session holds the first spare. SKIP LOCKED passes over it at once, whether that session
// only locked it or claimed it without committing yet; the plain FOR UPDATE waits for it and then
// reads on: the spare itself once the other session lets go, the next one once it commits its claim.
TEST_F(NodeSwapFaultsTest, ASpareHeldByAnotherSessionIsPassedOverOrWaitedFor) {
  struct Case {
    const char* label;
    bool force_lock_fallback;
    bool claimed;  // the holder sets the spare in use, and commits that in the end; else rolls back
    bool waits;
  } cases[] = {
      {"SKIP LOCKED, spare locked", false, false, false},
      {"SKIP LOCKED, spare claimed", false, true, false},
      {"FOR UPDATE, spare locked, then let go", true, false, true},
      {"FOR UPDATE, spare claimed, then committed", true, true, true},
  };
  start_database();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clear();
    seed();
    const std::string held = first_spare();
    const std::string next = held == kSpareA ? kSpareB : kSpareA;
    // Should a read that must not wait wait after all, it ends in time-outs and the swap fails.
    set_lock_wait_timeout(c.waits ? 30 : 2);
    auto node = make_node(c.force_lock_fallback);
    // Made before the holder, so that a failed test lets go of the lock before it waits for the swap.
    std::future<SwapOutcome> swap;
    Connection holder = connect();
    holder.run("START TRANSACTION");
    holder.run("SELECT status FROM node WHERE ip = ? FOR UPDATE", std::vector<Value>{held});
    if (c.claimed) holder.run("UPDATE node SET status = 1 WHERE ip = ?", std::vector<Value>{held});
    const auto end_holder = [&] { holder.run(c.claimed ? "COMMIT" : "ROLLBACK"); };

    const LogCapture run;
    SwapOutcome outcome;
    if (!c.waits) {
      outcome = node->UpdateUrl(kFailed);
      end_holder();
    } else {
      swap = std::async(std::launch::async, [&] { return node->UpdateUrl(kFailed); });
      const Waiting waiting = waiting_transaction();
      EXPECT_EQ(waiting.statement.rfind("SELECT ip FROM node WHERE status", 0), 0u) << waiting.statement;
      EXPECT_EQ(swap.wait_for(milliseconds(0)), std::future_status::timeout) << "the swap did not wait";
      end_holder();
      ASSERT_EQ(swap.wait_for(kBound), std::future_status::ready);
      outcome = swap.get();
    }
    const bool takes_held = c.waits && !c.claimed;
    const std::string taken = takes_held ? held : next;
    EXPECT_EQ(outcome.spare, taken);
    EXPECT_EQ(addresses_of(kChannel12), Strings{taken + ":12001"});
    EXPECT_EQ(addresses_of(kChannel15), (Strings{taken + ":12002", taken + ":12003", kBystander + ":12004"}));
    EXPECT_EQ(node_status(kFailed), 6);
    EXPECT_EQ(node_status(taken), 1);
    EXPECT_EQ(node_status(takes_held ? next : held), c.claimed ? 1 : 0);
    EXPECT_EQ(hash("12"), (Fields{{"url1", url(taken, "12001", kChannel12)}}));
    EXPECT_EQ(retries_logged(run), 0) << run.dump();
    EXPECT_TRUE(time_.pauses().empty());
  }
}

// A try that meets a lock wait time-out is rolled back and run again after a pause; released in
// that pause, the next try swaps. Held throughout, the last retry (the third by default) gives up:
// SwapFailed, and every row as it was. A read of the spare that times out is no "no spare": the
// node is not retired.
TEST_F(NodeSwapFaultsTest, LockWaitTimeOutsAreRunAgainAndTheLastOneChangesNothing) {
  struct Held {
    const char* label;
    const char* statement;
    bool of_spare;  // the statement's parameter is the first spare, else the failed node
    bool force_lock_fallback;
  } held_rows[] = {
      {"the failed node's channel_node rows", "SELECT id FROM channel_node WHERE node_ip = ? FOR UPDATE", false, false},
      {"the failed node's node row", "SELECT status FROM node WHERE ip = ? FOR UPDATE", false, false},
      {"the first spare's node row, read with FOR UPDATE", "SELECT status FROM node WHERE ip = ? FOR UPDATE", true,
       true},
  };
  struct Hold {
    const char* label;
    bool released;
    std::optional<int> swap_retries;
    int retries;
  } holds[] = {
      {"released in the first pause", true, std::nullopt, 1},
      {"held throughout", false, std::nullopt, 3},
      {"held throughout, no retries", false, 0, 0},
  };
  start_database();
  set_lock_wait_timeout(1);
  for (const Held& h : held_rows) {
    for (const Hold& hold : holds) {
      SCOPED_TRACE(std::string(h.label) + ", " + hold.label);
      const bool released = hold.released;
      clear();
      seed();
      const Strings before = inventory();
      const std::string spare = first_spare();
      auto node = make_node(h.force_lock_fallback, hold.swap_retries);
      std::optional<Connection> holder = connect();
      holder->run("START TRANSACTION");
      holder->run(h.statement, std::vector<Value>{h.of_spare ? spare : kFailed});

      const LogCapture run;
      const std::size_t pauses_before = time_.pauses().size();
      time_.on_pause([&] {
        EXPECT_EQ(retries_logged(run, "statement error 1205"), 1) << "the pause follows the record of the retry";
        if (released) holder.reset();
        time_.on_pause(nullptr);
      });
      if (released) {
        EXPECT_EQ(node->UpdateUrl(kFailed).spare, spare);
        expect_swapped_for(spare);
        EXPECT_EQ(retries_logged(run), 1) << run.dump();
        // channelctl tells a failed operation by this count: a swap that went through is clean.
        EXPECT_EQ(node->failed_statements(), 0u) << "a try run again counts as no failure";
      } else {
        try {
          (void)node->UpdateUrl(kFailed);
          ADD_FAILURE() << "the swap went through";
        } catch (const SwapFailed& e) {
          EXPECT_NE(std::string(e.what()).find("1205"), std::string::npos) << e.what();
        }
        holder.reset();
        EXPECT_EQ(inventory(), before);
        expect_nothing_published();
        EXPECT_EQ(retries_logged(run, "statement error 1205"), hold.retries) << run.dump();
        const Strings errors = run.messages(log4cplus::ERROR_LOG_LEVEL);
        ASSERT_EQ(errors.size(), 1u) << run.dump();
        EXPECT_EQ(errors[0].rfind("swap of " + kFailed + " rolled back, nothing changed: statement error 1205", 0), 0u)
            << errors[0];
        EXPECT_FALSE(run.contains("更换节点渠道：")) << "a swap rolled back logs no moved rows";
        EXPECT_EQ(node->failed_statements(), 1u);
      }
      const auto pauses = time_.pauses();
      ASSERT_EQ(pauses.size() - pauses_before, static_cast<std::size_t>(hold.retries));
      for (std::size_t i = pauses_before; i < pauses.size(); ++i) {
        EXPECT_GT(pauses[i], milliseconds(0));
        EXPECT_LT(pauses[i], seconds(1)) << "a short pause";
      }
    }
  }
}

// A stop that comes in the pause before a retry starts no further try: the swap fails at once,
// rolled back, with one record of its failure.
TEST_F(NodeSwapFaultsTest, AStopInThePauseBeforeARetryStartsNoFurtherTry) {
  start_database();
  set_lock_wait_timeout(1);
  seed();
  const Strings before = inventory();
  auto node = make_node();
  Connection holder = connect();
  holder.run("START TRANSACTION");
  holder.run("SELECT id FROM channel_node WHERE node_ip = ? FOR UPDATE", std::vector<Value>{kFailed});
  const LogCapture run;
  time_.on_pause([&] {
    time_.request_stop();
    time_.on_pause(nullptr);
  });
  EXPECT_THROW((void)node->UpdateUrl(kFailed), SwapFailed);
  EXPECT_EQ(retries_logged(run, "statement error 1205"), 1) << run.dump();
  EXPECT_EQ(time_.pauses().size(), 1u);
  EXPECT_EQ(records_starting(run, "开始查询" + std::string(inv::kLockChannelsOfNode)), 1) << "one try only";
  EXPECT_EQ(records_starting(run, "swap of " + kFailed + " rolled back, nothing changed: statement error 1205"), 1)
      << run.dump();
  holder.run("ROLLBACK");
  EXPECT_EQ(inventory(), before);
}

// A copy whose lease ran out while its swap waited for a lock neither runs the unit again nor
// records or alerts a failure: FenceLost, and nothing in the inventory or the audit trail.
TEST_F(NodeSwapFaultsTest, ALockWaitThatOutlivesTheLeaseEndsTheSwapWithoutARecord) {
  start_database();
  set_lock_wait_timeout(1);
  seed();
  const Strings before = inventory();
  murvo::testing::FakeTimeSource lease_clock;
  const auto lease = std::make_shared<Lease>("channelnode", db_->params(), seconds(10), lease_clock, "a:1:x");
  ASSERT_TRUE(lease->take_or_renew().taken);
  auto node = make_node(false, {}, lease);
  std::future<SwapOutcome> swap;
  std::optional<Connection> holder = connect();
  holder->run("START TRANSACTION");
  holder->run("SELECT id FROM channel_node WHERE node_ip = ? FOR UPDATE", std::vector<Value>{kFailed});
  const LogCapture run;
  swap = std::async(std::launch::async, [&] { return node->UpdateUrl(kFailed); });
  (void)waiting_transaction();
  ASSERT_TRUE(lease_clock.sleep_seconds(10));  // the copy's own clock: its hold has run out
  ASSERT_EQ(swap.wait_for(kBound), std::future_status::ready);
  EXPECT_THROW((void)swap.get(), FenceLost);
  holder.reset();
  EXPECT_EQ(inventory(), before);
  EXPECT_EQ(db_->run("SELECT COUNT(*) FROM node_event").rows.at(0)[0], Value{std::int64_t{0}});
  EXPECT_EQ(retries_logged(run), 0) << run.dump();
  EXPECT_TRUE(run.messages(log4cplus::ERROR_LOG_LEVEL).empty()) << run.dump();
  EXPECT_TRUE(time_.pauses().empty());
}

// Session B has written many rows, so InnoDB picks the swap, with fewer, as the deadlock's victim.
// B holds the failed node's node row; the swap, holding the node's channel_node rows, waits for it
// to retire the node; B then asks for those channel_node rows. The swap is rolled back and run
// again once B has rolled back.
TEST_F(NodeSwapFaultsTest, ADeadlockIsRunAgainAndThenSwaps) {
  start_database();
  set_lock_wait_timeout(30);
  seed();
  const std::string spare = first_spare();
  auto node = make_node();
  // Made first, so that a failed test ends B and the promise before it waits for the swap.
  std::future<SwapOutcome> swap;
  Connection b = connect();
  b.run("START TRANSACTION");
  std::string bulk = "INSERT INTO channel_info (channel_id, channel_name, status) VALUES ";
  for (int i = 0; i < 300; ++i) bulk += (i ? ", (" : "(") + std::to_string(1000 + i) + ", 'bulk', 0)";
  b.run(bulk);
  b.run("SELECT status FROM node WHERE ip = ? FOR UPDATE", std::vector<Value>{kFailed});

  const LogCapture run;
  std::promise<void> b_rolled_back;
  std::shared_future<void> rolled_back = b_rolled_back.get_future().share();
  time_.on_pause([rolled_back] { EXPECT_EQ(rolled_back.wait_for(kBound), std::future_status::ready); });
  swap = std::async(std::launch::async, [&] { return node->UpdateUrl(kFailed); });
  const Waiting waiting = waiting_transaction();
  EXPECT_EQ(waiting.statement.rfind("UPDATE node SET status", 0), 0u) << waiting.statement;
  try {
    b.run("SELECT id FROM channel_node WHERE node_ip = ? FOR UPDATE", std::vector<Value>{kFailed});
  } catch (const murvo::db::DbError& e) {
    ADD_FAILURE() << "B, not the swap, was the victim: " << e.describe();
  }
  b.run("ROLLBACK");
  b_rolled_back.set_value();
  ASSERT_EQ(swap.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(swap.get().spare, spare);

  expect_swapped_for(spare);
  EXPECT_EQ(retries_logged(run, "statement error 1213"), 1) << run.dump();
  EXPECT_EQ(retries_logged(run), 1) << run.dump();
  EXPECT_EQ(time_.pauses().size(), 1u);
  EXPECT_EQ(node->failed_statements(), 0u);
  EXPECT_EQ(db_->run("SELECT COUNT(*) FROM channel_info").rows.at(0)[0], Value{std::int64_t{2}});
}

// The swap has claimed a spare and moved the rows, and waits to retire the failed node, when its
// session goes away: killed, or the server stopped. The server rolls the unit back, the caller gets
// SwapFailed at once (no retry), and the same node manager's next swap swaps.
TEST_F(NodeSwapFaultsTest, ASessionLostMidSwapChangesNothingAndTheNextSwapSwaps) {
  enum class Fault { kKill, kStop };
  struct Case {
    const char* label;
    Fault fault;
  } cases[] = {{"the swap's session killed", Fault::kKill}, {"the server stopped", Fault::kStop}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start_database();
    set_lock_wait_timeout(30);
    clear();
    seed();
    const Strings before = inventory();
    const std::string spare = first_spare();
    auto node = make_node();
    // Made before the holder, so that a failed test lets go of the lock before it waits for the swap.
    std::future<SwapOutcome> swap;
    std::optional<Connection> holder = connect();
    holder->run("START TRANSACTION");
    holder->run("SELECT status FROM node WHERE ip = ? FOR UPDATE", std::vector<Value>{kFailed});

    const LogCapture run;
    swap = std::async(std::launch::async, [&] { return node->UpdateUrl(kFailed); });
    const Waiting waiting = waiting_transaction();
    EXPECT_EQ(waiting.statement.rfind("UPDATE node SET status", 0), 0u) << waiting.statement;
    const auto modified = admin().run(
        "SELECT trx_rows_modified FROM information_schema.INNODB_TRX WHERE trx_mysql_thread_id = ?",
        std::vector<Value>{waiting.session});
    EXPECT_EQ(text_of(modified.rows.at(0)[0]), "4") << "the claim and the three rows moved, uncommitted";
    if (c.fault == Fault::kKill) {
      admin().run("KILL CONNECTION " + std::to_string(waiting.session));
    } else {
      admin_.reset();
      db_->stop();
    }
    ASSERT_EQ(swap.wait_for(kBound), std::future_status::ready);
    EXPECT_THROW((void)swap.get(), SwapFailed);
    holder.reset();
    if (c.fault == Fault::kStop) db_->start();

    EXPECT_EQ(inventory(), before);
    expect_nothing_published();
    EXPECT_EQ(retries_logged(run), 0) << run.dump();
    EXPECT_EQ(records_starting(run, "swap of " + kFailed + " rolled back, nothing changed: "), 1) << run.dump();
    EXPECT_TRUE(time_.pauses().empty());

    EXPECT_EQ(node->UpdateUrl(kFailed).spare, spare);
    expect_swapped_for(spare);
  }
}

}  // namespace
}  // namespace channelnode
