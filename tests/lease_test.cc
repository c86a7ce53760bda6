#include "inventory/lease.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "inventory/db_transaction.h"
#include "inventory/lease_keeper.h"
#include "common/inventory.h"
#include "common/metrics_catalog.h"
#include "common/metrics_server.h"
#include "murvonode/scheduler.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/net.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/private_servers.h"
#include "tests/support/process.h"
#include "tests/support/telegram_chat.h"
#include "tests/support/temp_dir.h"

namespace channelnode {
namespace {

using murvo::testing::NodeManagerTest;

// Sleeps in the simulated-clock tests are derived from this length: 9 s in, the lease is still
// held; at 10 s it is not.
constexpr std::chrono::seconds kLength{10};

class LeaseTest : public NodeManagerTest {
 protected:
  // Each call gives another contender for the same 'channelnode' row: name, database and clock are
  // shared and only the holder text differs. Nothing is taken until take_or_renew() or start().
  std::unique_ptr<Lease> make_lease(const std::string& holder) {
    return std::make_unique<Lease>("channelnode", db_.params(), kLength, time_, holder);
  }
  // Ends the lease by the database's clock only. The holder stays in the row, so the next taker
  // sees it as `previous`, and `time_` does not move, so the loser's own clock notices nothing.
  void expire_row() { db_.run("UPDATE lease SET expires_at = NOW(3) - INTERVAL 1 SECOND WHERE name = 'channelnode'"); }
  // Meant for a query with one integer in its first column, such as COUNT(*): an empty result
  // throws from at(), another column type throws from std::get.
  std::int64_t count(const std::string& sql) { return std::get<std::int64_t>(db_.run(sql).rows.at(0).at(0)); }
  // Counts log messages, not occurrences: a message that contains the text twice adds one.
  int records_with(const std::string& text) const {
    const auto messages = log_.messages();
    return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                          [&](const std::string& m) { return m.find(text) != std::string::npos; }));
  }
};

// Passes a single row from a to b and back, so the order of steps matters: free take, refusal,
// renewal, take after expiry, take after release.
TEST_F(LeaseTest, TakenWhenFreeExpiredOrOwnOnly) {
  const auto a = make_lease("a:1:x");
  const auto b = make_lease("b:2:y");

  LeaseAttempt first = a->take_or_renew();
  EXPECT_TRUE(first.taken);
  EXPECT_EQ(first.holder, "a:1:x");
  EXPECT_EQ(first.previous, "");
  EXPECT_FALSE(first.expires_at.empty());
  EXPECT_TRUE(a->held());

  // A refused try still reports who holds the lease and until when. Only the first ten characters
  // of the expiry are compared, which in DATETIME text are the date.
  const LeaseAttempt refused = b->take_or_renew();
  EXPECT_FALSE(refused.taken);
  EXPECT_EQ(refused.holder, "a:1:x");
  EXPECT_EQ(refused.expires_at.substr(0, 10), first.expires_at.substr(0, 10));
  EXPECT_FALSE(b->held());

  // Renewing is a take over one's own name, so `previous` equals the holder.
  const LeaseAttempt renewed = a->take_or_renew();
  EXPECT_TRUE(renewed.taken);
  EXPECT_EQ(renewed.previous, "a:1:x");
  // One takeover to report: the first take, not the renewal.
  ASSERT_TRUE(a->takeover().has_value());
  // takeover() hands out a pending report once; the call just above has used it up.
  EXPECT_FALSE(a->takeover().has_value());

  expire_row();
  const LeaseAttempt taken = b->take_or_renew();
  EXPECT_TRUE(taken.taken);
  EXPECT_EQ(taken.previous, "a:1:x");
  const std::optional<LeaseAttempt> reported = b->takeover();
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(takeover_alert("channelnode", *reported), "channelnode已切换为主用：b:2:y（原主用：a:1:x）");
  EXPECT_EQ(takeover_alert("murvonode", first), "murvonode已切换为主用：a:1:x（原主用：无）");
  // The row now names b and is live again, so its former holder is refused like any other copy.
  EXPECT_FALSE(a->take_or_renew().taken);

  // Releasing frees the lease without waiting for its expiry but leaves the name behind: the next
  // take by a still reports b as `previous`. The row is reused throughout, hence the count of one
  // at the end.
  b->release();
  EXPECT_FALSE(b->held());
  const LeaseAttempt back = a->take_or_renew();
  EXPECT_TRUE(back.taken);
  EXPECT_EQ(back.previous, "b:2:y");
  EXPECT_EQ(count("SELECT COUNT(*) FROM lease"), 1);
}

// Only simulated time moves here, so held() has to run out without any look at the row.
TEST_F(LeaseTest, HeldRunsOutOnTheMonotonicClockWithoutRenewal) {
  const auto a = make_lease("a:1:x");
  EXPECT_FALSE(a->held());
  ASSERT_TRUE(a->take_or_renew().taken);
  // 9 s and then 1 s more: the end is exclusive, so at exactly 10 s the lease no longer counts as
  // held.
  ASSERT_TRUE(time_.sleep_seconds(kLength.count() - 1));
  EXPECT_TRUE(a->held());
  ASSERT_TRUE(time_.sleep_seconds(1));
  EXPECT_FALSE(a->held());
  // Running out by the local clock is not final: the same object can take its lease again and hold
  // it.
  ASSERT_TRUE(a->take_or_renew().taken);
  EXPECT_TRUE(a->held());
}

// The keeper's start() decides before it returns; stop() releases, so another copy takes over at
// its next try.
TEST_F(LeaseTest, StartTriesAtOnceAndStopReleases) {
  murvo::RealTimeSource real;
  Lease a("channelnode", db_.params(), kLength, real, "a:1:x");
  Lease b("channelnode", db_.params(), kLength, real, "b:2:y");
  LeaseKeeper a_keeper(a, real, {});
  LeaseKeeper b_keeper(b, real, {});
  a_keeper.start();
  EXPECT_TRUE(a.held());
  EXPECT_TRUE(a.wait_until_held());
  EXPECT_FALSE(a.takeover().has_value()) << "the keeper reported it";
  EXPECT_EQ(records_with("lease channelnode taken: a:1:x until "), 1) << log_.dump();
  b_keeper.start();
  EXPECT_FALSE(b.held());
  EXPECT_EQ(records_with("standby: a:1:x holds the lease until "), 1) << log_.dump();
  a_keeper.stop();
  EXPECT_FALSE(a.held());
  EXPECT_TRUE(log_.contains("lease channelnode released")) << log_.dump();
  const auto c = make_lease("c:3:z");
  const LeaseAttempt taken = c->take_or_renew();
  EXPECT_TRUE(taken.taken);
  EXPECT_EQ(taken.previous, "a:1:x");
  b_keeper.stop();  // the stop request of `real` ends b's thread; it held nothing, so it releases nothing
  EXPECT_EQ(records_with("released"), 1) << log_.dump();
}

// Two colons give three parts, with the pid in the middle. Both leases live in one process and
// share that pid, so another part has to tell them apart. It matters because a holder may renew
// its own row: two copies with equal names would both pass for the owner.
TEST_F(LeaseTest, DefaultHolderNamesHostPidAndRandom) {
  const Lease one("channelnode", db_.params(), kLength, time_);
  const Lease two("channelnode", db_.params(), kLength, time_);
  EXPECT_EQ(std::count(one.holder().begin(), one.holder().end(), ':'), 2) << one.holder();
  EXPECT_NE(one.holder().find(":" + std::to_string(::getpid()) + ":"), std::string::npos) << one.holder();
  EXPECT_NE(one.holder(), two.holder());
}

// check() runs on the caller's connection inside an open transaction and throws FenceLost unless
// the row names this holder, is live by the database's clock, and the lease has not run out by the
// local clock. Each refused case breaks just one of these.
TEST_F(LeaseTest, FenceRefusesEveryCopyButTheLiveHolder) {
  struct Case {
    const char* label;
    const char* change;  // run after `a` took the lease
    // Moves the simulated clock by the full lease length and leaves the row alone, so the refusal
    // can only come from the holder's own clock.
    bool wait_out = false;
    bool refused;
  } cases[] = {
      {"own live lease", nullptr, false, false},
      {"another holder", "UPDATE lease SET holder = 'b:2:y'", false, true},
      {"expired by the database's clock", "UPDATE lease SET expires_at = NOW(3) - INTERVAL 1 SECOND", false, true},
      {"no row", "DELETE FROM lease", false, true},
      {"own clock ran out", nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts from an empty table. Otherwise the live row of b:2:y left by the second
    // case would refuse the take that opens the third.
    db_.run("DELETE FROM lease");
    const auto a = make_lease("a:1:x");
    ASSERT_TRUE(a->take_or_renew().taken);
    if (c.change != nullptr) db_.run(c.change);
    if (c.wait_out) {
      ASSERT_TRUE(time_.sleep_seconds(kLength.count()));
    }
    // A connection apart from `db_` plays the part of the unit of work that is being fenced.
    murvo::db::Connection connection = murvo::db::Connection::open(db_.params());
    connection.run("START TRANSACTION");
    if (c.refused) {
      EXPECT_THROW(a->check(connection), FenceLost);
    } else {
      EXPECT_NO_THROW(a->check(connection));
    }
    // Ends the transaction before the next case deletes the row; a row lock still open here would
    // make that DELETE wait.
    connection.run("ROLLBACK");
  }
}

// The first check reads the row without locking it, so nothing the unit waits for afterwards
// keeps a standby from taking the lease; the check again at the commit, with the row locked then,
// fails the unit when the hold it began under is over, even if this copy holds the lease anew.
TEST_F(LeaseTest, FenceLocksTheRowOnlyAtTheCommitAndRefusesAHoldThatChanged) {
  struct Case {
    const char* label;
    std::function<void(Lease& a)> between;  // after the first check, before the commit
    bool refused;
  } cases[] = {
      {"the same hold, renewed", [](Lease& a) { ASSERT_TRUE(a.take_or_renew().taken); }, false},
      {"another copy took it",
       [this](Lease&) {
         expire_row();
         ASSERT_TRUE(make_lease("b:2:y")->take_or_renew().taken);
       },
       true},
      {"taken again by this copy after it ran out",
       [this](Lease& a) {
         expire_row();
         ASSERT_TRUE(a.take_or_renew().taken);
       },
       true},
      {"own clock ran out", [this](Lease&) { ASSERT_TRUE(time_.sleep_seconds(kLength.count())); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    db_.run("DELETE FROM lease");
    db_.run("DELETE FROM node");
    const auto a = make_lease("a:1:x");
    const LeaseAttempt first = a->take_or_renew();
    ASSERT_TRUE(first.taken);
    murvo::db::Connection connection = murvo::db::Connection::open(db_.params());
    {
      DbTransaction unit(connection);
      a->check(connection);
      connection.run("INSERT INTO node (ip, status) VALUES ('10.9.9.9', 0)");
      // Another session locks the row at once: the check took no lock.
      murvo::db::Connection other = murvo::db::Connection::open(db_.params());
      other.run("SET SESSION innodb_lock_wait_timeout = 1");
      other.run("START TRANSACTION");
      EXPECT_NO_THROW(other.run("SELECT holder FROM lease WHERE name = 'channelnode' FOR UPDATE"));
      other.run("ROLLBACK");
      c.between(*a);
      if (c.refused) {
        EXPECT_THROW(unit.commit(), FenceLost);
      } else {
        EXPECT_NO_THROW(unit.commit());
      }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM node WHERE ip = '10.9.9.9'"), c.refused ? 0 : 1);
  }
  // Outside a transaction the check is the plain read alone.
  db_.run("DELETE FROM lease");
  const auto a = make_lease("a:1:x");
  ASSERT_TRUE(a->take_or_renew().taken);
  murvo::db::Connection connection = murvo::db::Connection::open(db_.params());
  EXPECT_NO_THROW(a->check(connection));
}

TEST_F(LeaseTest, GenerationRisesWithEveryNewHoldOnly) {
  const auto a = make_lease("a:1:x");
  const auto b = make_lease("b:2:y");
  const std::int64_t first = a->take_or_renew().generation;
  EXPECT_EQ(a->take_or_renew().generation, first) << "a renewal";
  EXPECT_EQ(b->take_or_renew().generation, first) << "a refused take";
  expire_row();
  EXPECT_EQ(b->take_or_renew().generation, first + 1) << "another copy's take";
  b->release();
  EXPECT_EQ(b->take_or_renew().generation, first + 2) << "its own take after a release";
}

// a loses the lease in the database while its simulated clock stands still, so by its own
// reckoning it still holds. The swap has to be stopped by what the row says.
TEST_F(LeaseTest, SwapUnderALostFenceChangesNothing) {
  add_node("10.0.0.1", murvo::inventory::code(murvo::inventory::NodeStatus::kInUse));
  add_node("10.0.0.2", murvo::inventory::code(murvo::inventory::NodeStatus::kSpare));
  add_channel(cid(1), "c1");
  add_route(cid(1), std::string("10.0.0.1"));
  // Turned into a shared_ptr because the fence in `options` and this test both keep hold of the
  // lease.
  const auto a = std::shared_ptr<Lease>(make_lease("a:1:x"));
  const auto b = make_lease("b:2:y");
  ASSERT_TRUE(a->take_or_renew().taken);
  expire_row();
  ASSERT_TRUE(b->take_or_renew().taken);

  Options options;
  options.fence = a;
  const auto node = make_node(options);
  // The spare node makes a swap possible, so the exception comes from the fence and not from a
  // lack of candidates. Afterwards both statuses, the route and the empty event table must be as
  // before.
  EXPECT_THROW(node->UpdateUrl("10.0.0.1", "test"), FenceLost);
  EXPECT_EQ(node_status("10.0.0.1"), murvo::inventory::code(murvo::inventory::NodeStatus::kInUse));
  EXPECT_EQ(node_status("10.0.0.2"), murvo::inventory::code(murvo::inventory::NodeStatus::kSpare));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_node WHERE node_ip = '10.0.0.1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM node_event"), 0);
  // The lock of the refused unit is gone with its rollback: the holder's own write goes through.
  db_.run("SET SESSION innodb_lock_wait_timeout = 2");
  // The value does not change, but the UPDATE still needs the row's lock. With the wait limited to
  // 2 s, a lock left behind shows up as a quick error instead of a long stall.
  db_.run("UPDATE lease SET expires_at = expires_at WHERE name = 'channelnode'");
}

// The scheduler with a lease of its own: the run of a listed hour is the holder's, and a worker
// of a copy that lost the lease checks nothing of what is queued.
class SchedulerLeaseTest : public ::testing::Test {
 protected:
  // Points the scheduler at the fixture's database. Hour 13 is the only one listed, which is why
  // the test of a listed hour starts its clock within it.
  SchedulerLeaseTest() {
    settings_.db_host = db_.params().host;
    settings_.db_port = db_.params().port;
    settings_.db_user = db_.params().user;
    settings_.db_passwd = db_.params().password;
    settings_.db_name = db_.params().database;
    settings_.check_time = "13";
    settings_.thread_num = 1;
  }
  // A lease longer than the simulated hour, so held() lasts through it.
  std::unique_ptr<Lease> lease_on(murvo::TimeSource& time, const std::string& holder) {
    return std::make_unique<Lease>("murvonode", db_.params(), std::chrono::hours(2), time, holder);
  }

  murvo::testing::TestDatabase db_;
  murvo::testing::LogCapture log_;
  murvonode::Settings settings_;
};

TEST_F(SchedulerLeaseTest, TheRunOfAListedHourIsTheHoldersOnly) {
  struct Case {
    const char* label;
    bool holds;
  } cases[] = {{"holder runs", true}, {"standby leaves it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    db_.run("DELETE FROM lease");
    murvo::testing::FakeTimeSource time(13, 5);
    time.stop_at(std::chrono::hours(1));
    const auto holder = lease_on(time, "a:1:x");
    const auto other = lease_on(time, "b:2:y");
    int reported = 0;
    murvo::Metrics metrics;
    murvo::declare_daemon_metrics(metrics, murvo::Daemon::kScheduler, nullptr);
    settings_.metrics = &metrics;
    murvo::LoopHealth health(time);
    // The program's arrangement: the keeper tells the lease, the schedule asks it.
    LeaseKeeper keeper(*holder, time, {&metrics, &health, [&reported](const std::string&) { ++reported; }});
    if (!c.holds) {
      ASSERT_TRUE(other->take_or_renew().taken);
    }
    keeper.try_once();
    ASSERT_EQ(holder->held(), c.holds);
    murvonode::Scheduler scheduler(settings_, time, [](const std::string&, std::int64_t) {}, nullptr, &health);
    scheduler.use_lease(holder.get());
    EXPECT_TRUE(scheduler.put_task());
    scheduler.join_workers();
    settings_.metrics = nullptr;
    EXPECT_EQ(metrics.gauge(murvo::metric::kLeaseHeld).value(), c.holds ? 1 : 0);
    // However long a standby waits it is alive, and it says why it does nothing.
    const murvo::LoopHealth::Status status = health.status();
    EXPECT_TRUE(status.alive) << status.text;
    EXPECT_EQ(status.text.find("standby: another copy holds the murvonode lease") != std::string::npos, !c.holds)
        << status.text;
    const auto sleeps = time.sleeps();
    const bool ran = std::find(sleeps.begin(), sleeps.end(), murvonode::kSleepAfterRunSeconds) != sleeps.end();
    EXPECT_EQ(ran, c.holds);
    EXPECT_EQ(log_.contains("check run of hour 13 left to the holder of the murvonode lease"), !c.holds) << log_.dump();
    EXPECT_EQ(reported, c.holds ? 1 : 0);  // the holder's take, reported once
  }
}

TEST_F(SchedulerLeaseTest, AWorkerOfALostLeaseDropsTheQueue) {
  murvo::testing::FakeTimeSource time;
  const auto lease = lease_on(time, "a:1:x");
  int checked = 0;
  murvonode::Scheduler scheduler(settings_, time, [&checked](const std::string&, std::int64_t) { ++checked; });
  scheduler.use_lease(lease.get());
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) ASSERT_TRUE(scheduler.queue().put(address));
  scheduler.main(0);
  EXPECT_EQ(checked, 0);
  EXPECT_TRUE(log_.contains("murvonode lease lost: 3 queued addresses dropped")) << log_.dump();
  EXPECT_EQ(scheduler.queue().size(), 0u);
  EXPECT_TRUE(scheduler.queue().put("10.0.0.1"));  // done with: a later run queues it again
}

// Both limits are inclusive: 10 and 3600 pass, 9 and 3601 throw. An absent key yields nullopt and
// is no error, whereas a key without a value is one, and so is a number followed by other text, as
// in 10s.
TEST(LeaseSettingsTest, WholeSecondsFromTenToAnHour) {
  struct Case {
    const char* line;
    std::optional<std::int64_t> seconds;
    bool bad;
  } cases[] = {
      {"", std::nullopt, false},           {"lease_seconds = 10\n", 10, false},
      {"lease_seconds = 3600\n", 3600, false}, {"lease_seconds = 9\n", std::nullopt, true},
      {"lease_seconds = 3601\n", std::nullopt, true}, {"lease_seconds = 10s\n", std::nullopt, true},
      {"lease_seconds = \n", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto file = murvo::SettingsFile::parse(std::string("[main]\n") + c.line, "config.conf");
    if (c.bad) {
      EXPECT_THROW((void)read_lease_seconds(file), murvo::SettingsError);
    } else {
      EXPECT_EQ(read_lease_seconds(file), c.seconds);
    }
  }
}

// Copies of the watchdog (the channelnode program) against one inventory, with the smallest lease.
// These run in real seconds: a takeover waits for the lease to run out.
class WatchdogCopies : public ::testing::Test {
 protected:
  // One running program with its own directory for configuration and log. `process` is declared
  // after `dir` and so is destroyed first, while the directory still exists.
  struct Copy {
    murvo::testing::TempDir dir;
    std::unique_ptr<murvo::testing::Process> process;
    // Reads the file anew on each call. The program may still be writing, so two calls can return
    // different text.
    std::string log() const { return dir.read("murvo.log"); }
    // Searches a single snapshot of the log. The search resumes one byte after each hit, so
    // overlapping matches would count too.
    std::size_t count(const std::string& what) const {
      const std::string text = log();
      std::size_t n = 0;
      for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    }
    // Relies on the program logging this text once at the start of each check cycle.
    std::size_t cycles() const { return count("开始检测"); }
  };

  // `mysql`: the [mysql] section; empty for the shared test database.
  std::unique_ptr<Copy> start_copy(const std::string& extra = "lease_seconds = 10\n", const std::string& mysql = {}) {
    auto copy = std::make_unique<Copy>();
    copy->dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    copy->dir.write("config.conf", "[main]\nverify_spares = False\nchat_id = 1\nbot_token = t\nnode_num = 1\ntelegram_api = http://127.0.0.1:9\n" +
                                       extra + (mysql.empty() ? db_.mysql_section() : mysql) +
                                       "[redis]\nhost = 127.0.0.1\nport = 1\n");
    copy->process = std::make_unique<murvo::testing::Process>(MURVO_CHANNELNODE_BIN, std::vector<std::string>{},
                                                              copy->dir.path());
    return copy;
  }
  bool wait_for(const Copy& copy, const std::string& text, std::chrono::seconds timeout) {
    return copy.process->wait_for_text(copy.dir.file("murvo.log"), text, timeout);
  }
  // Polls the copies' logs until `done` holds or `timeout` passes.
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  // The holder a copy took the lease as, from its log.
  std::string other_holder(const Copy& copy) {
    const std::string log = copy.log();
    const std::string mark = "lease channelnode taken: ";
    const std::size_t at = log.find(mark);
    if (at == std::string::npos) return "?";
    const std::size_t begin = at + mark.size();
    return log.substr(begin, log.find(' ', begin) - begin);
  }
  std::vector<std::string> takeovers() {
    std::vector<std::string> out;
    for (const auto& row : db_.run("SELECT actor, reason FROM node_event WHERE event = 'lease_taken' ORDER BY id").rows) {
      out.push_back(std::get<std::string>(row[0]) + ": " + std::get<std::string>(row[1]));
    }
    return out;
  }

  // A node in use whose health page refuses every connection (the address and port are bound by
  // the test and never listened on, so nothing else can answer there), in channel 1, and one spare.
  struct DeadNode {
    std::string ip;
    std::string spare;
    int socket = -1;
    ~DeadNode() {
      if (socket >= 0) ::close(socket);
    }
  };
  std::unique_ptr<DeadNode> seed_dead_node() {
    auto dead = std::make_unique<DeadNode>();
    for (int n = 1; n < 250 && dead->socket < 0; ++n) {
      const std::string ip = "127.91." + std::to_string(::getpid() % 250) + "." + std::to_string(n);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(12000);
      ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        dead->socket = fd;
        dead->ip = ip;
      } else {
        ::close(fd);
      }
    }
    if (dead->socket < 0) throw std::runtime_error("no loopback address with port 12000 free");
    dead->spare = dead->ip + "0";  // never probed: a spare is not in use
    namespace inv = murvo::inventory;
    db_.run("INSERT INTO node (ip, status) VALUES (?, ?), (?, ?)",
            {dead->ip, inv::code(inv::NodeStatus::kInUse), dead->spare, inv::code(inv::NodeStatus::kSpare)});
    db_.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) "
            "VALUES (1, 'c1', 'p', 1, 0, 'KEY', '')");
    db_.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (1, ?, '12345', 'p')", {dead->ip});
    return dead;
  }

  // A transaction of another session holding the dead node's channel_node rows, as an operator's
  // edit would: a swap of the node waits for it inside its unit.
  struct RowLock {
    RowLock(const murvo::db::ConnectParams& params, const std::string& ip) : connection(murvo::db::Connection::open(params)) {
      connection.run("START TRANSACTION");
      connection.run("SELECT id FROM channel_node WHERE node_ip = ? FOR UPDATE", std::vector<murvo::db::Value>{ip});
    }
    murvo::db::Connection connection;
  };
  // Until the copy's swap has sent the statement that waits for the row lock: its debug record
  // comes right before it. (Not INNODB_TRX: two tests polling it keep each other's view stale.)
  bool wait_until_swap_waits(const Copy& copy, std::chrono::seconds timeout) {
    if (!wait_for(copy, "开始查询SELECT channel_id FROM channel_node WHERE node_ip = ? FOR UPDATE", timeout)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  }

  // Every row of node and channel_node, and the events other than lease_taken, one line each.
  std::vector<std::string> inventory() {
    std::vector<std::string> out;
    const auto text = [](const murvo::db::Value& v) {
      if (const auto* t = std::get_if<std::string>(&v)) return *t;
      if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
      return std::string("NULL");
    };
    for (const char* sql : {"SELECT ip, status FROM node ORDER BY ip", "SELECT id, node_ip FROM channel_node ORDER BY id",
                            "SELECT event, node_ip FROM node_event WHERE event <> 'lease_taken' ORDER BY id"}) {
      for (const auto& row : db_.run(sql).rows) out.push_back(text(row.at(0)) + " " + text(row.at(1)));
    }
    return out;
  }

  murvo::testing::TestDatabase db_;
};

TEST_F(WatchdogCopies, OneRunsCyclesAndTheOtherTakesOverWhenItIsKilled) {
  const auto active = start_copy();
  ASSERT_TRUE(wait_for(*active, "检查完毕", std::chrono::seconds(60))) << active->log();
  const auto standby = start_copy();
  ASSERT_TRUE(wait_for(*standby, "standby: ", std::chrono::seconds(30))) << standby->log();
  EXPECT_NE(standby->log().find(" holds the lease until "), std::string::npos) << standby->log();
  EXPECT_EQ(standby->cycles(), 0u) << standby->log();
  EXPECT_EQ(active->cycles(), 1u);

  active->process->send_signal(SIGKILL);
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for(*standby, "开始检测", std::chrono::seconds(30))) << standby->log();
  const auto takeover = std::chrono::steady_clock::now() - killed_at;
  // The lease runs out, then the standby's next try (every lease_seconds/3) takes it.
  EXPECT_LE(takeover, std::chrono::seconds(10 + 3 + 2));
  EXPECT_EQ(standby->cycles(), 1u);
  // The first copy's start, then the standby's takeover, which its keeper records beside the cycle.
  ASSERT_TRUE(wait_until([&] { return takeovers().size() == 2; }, std::chrono::seconds(5))) << standby->log() << active->log();
  EXPECT_NE(takeovers()[1].find(" from "), std::string::npos);
  EXPECT_EQ(takeovers()[1].rfind("channelnode: ", 0), 0u);
}

TEST_F(WatchdogCopies, AStoppedCopyReleasesAndTheStandbyTakesOverAtItsNextTry) {
  const auto active = start_copy();
  ASSERT_TRUE(wait_for(*active, "检查完毕", std::chrono::seconds(60))) << active->log();
  const auto standby = start_copy();
  ASSERT_TRUE(wait_for(*standby, "standby: ", std::chrono::seconds(30))) << standby->log();

  active->process->send_signal(SIGTERM);
  // Measured from the signal, not from the exit, so the 8 s limit covers the shutdown, the release
  // and the standby's next try.
  const auto stopped_at = std::chrono::steady_clock::now();
  const auto r = active->process->wait(std::chrono::seconds(15));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(active->log().find("lease channelnode released"), std::string::npos) << active->log();
  ASSERT_TRUE(wait_for(*standby, "开始检测", std::chrono::seconds(30))) << standby->log();
  // Well before the released lease would have run out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(8));
}

TEST_F(WatchdogCopies, ACopyPausedPastItsLeaseStandsByWhenItResumes) {
  const auto paused = start_copy();
  ASSERT_TRUE(wait_for(*paused, "检查完毕", std::chrono::seconds(60))) << paused->log();
  const auto other = start_copy();
  ASSERT_TRUE(wait_for(*other, "standby: ", std::chrono::seconds(30))) << other->log();

  // A stopped process can neither renew nor release, yet real time goes on, so its lease runs out
  // while its memory still says it is the holder.
  paused->process->send_signal(SIGSTOP);
  ASSERT_TRUE(wait_for(*other, "开始检测", std::chrono::seconds(30))) << other->log();
  paused->process->send_signal(SIGCONT);
  // Its own clock says the lease ran out while it was stopped; the row names the other copy.
  ASSERT_TRUE(wait_for(*paused, "standby: ", std::chrono::seconds(30))) << paused->log();
  // The paused copy has to name the other one's holder, which shows that it read the row again
  // after resuming.
  EXPECT_NE(paused->log().find("standby: " + other_holder(*other)), std::string::npos) << paused->log();
  // Still the one cycle from before the pause: waking up did not start another.
  EXPECT_EQ(paused->cycles(), 1u) << paused->log();
  EXPECT_EQ(other->cycles(), 1u);
}

// The active copy's swap waits inside its unit for a row another session holds; the copy is
// paused there and the row let go. Its unit never locked the lease row, so the standby's take
// goes through once the lease runs out, and the server rolls back the paused unit (idle for
// lease_seconds/2): the standby swaps the dead node in its first cycle. Resumed, the old copy
// finds its lease gone, commits nothing, alerts nothing about the swap, and stands by.
TEST_F(WatchdogCopies, ACopyPausedInsideASwapBlocksNoTakeoverAndCommitsNothing) {
  const auto dead = seed_dead_node();
  auto row_lock = std::make_unique<RowLock>(db_.params(), dead->ip);
  const auto active = start_copy();
  ASSERT_TRUE(wait_for(*active, "lease channelnode taken: ", std::chrono::seconds(30))) << active->log();
  const auto standby = start_copy();
  ASSERT_TRUE(wait_for(*standby, "standby: ", std::chrono::seconds(30))) << standby->log();
  // The first attempt, the retry 10 s later, then the swap.
  ASSERT_TRUE(wait_until_swap_waits(*active, std::chrono::seconds(60))) << active->log();

  active->process->send_signal(SIGSTOP);
  const auto paused_at = std::chrono::steady_clock::now();
  row_lock.reset();
  // A session of the test's own that locks the lease row, waiting up to 1 s: the copies lock it
  // for one statement at a time, a paused holder of the lock would keep it.
  murvo::db::Connection probe = murvo::db::Connection::open(db_.params());
  probe.run("SET SESSION innodb_lock_wait_timeout = 1");
  int lease_row_locked = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        probe.run("START TRANSACTION");
        try {
          probe.run("SELECT holder FROM lease WHERE name = 'channelnode' FOR UPDATE");
        } catch (const murvo::db::DbError& e) {
          ++lease_row_locked;
          ADD_FAILURE() << "the lease row is locked while the holder is paused: " << e.describe();
        }
        probe.run("ROLLBACK");
        return standby->count("lease channelnode taken: ") > 0;
      },
      std::chrono::seconds(30)))
      << standby->log();
  const auto takeover = std::chrono::steady_clock::now() - paused_at;
  EXPECT_EQ(lease_row_locked, 0);
  EXPECT_LE(takeover, std::chrono::seconds(10 + 10 / 3 + 2));
  std::cout << "takeover " << std::chrono::duration_cast<std::chrono::milliseconds>(takeover).count()
            << " ms after the pause\n";

  ASSERT_TRUE(wait_for(*standby, "检查完毕", std::chrono::seconds(60))) << standby->log();
  EXPECT_EQ(standby->cycles(), 1u) << standby->log();
  namespace inv = murvo::inventory;
  EXPECT_EQ(std::get<std::int64_t>(db_.run("SELECT status FROM node WHERE ip = ?", {dead->ip}).rows.at(0).at(0)),
            inv::code(inv::NodeStatus::kRetired));
  EXPECT_EQ(std::get<std::string>(db_.run("SELECT node_ip FROM channel_node WHERE channel_id = 1").rows.at(0).at(0)),
            dead->spare);
  EXPECT_NE(standby->log().find("更换节点渠道"), std::string::npos) << standby->log();

  const std::vector<std::string> before = inventory();
  active->process->send_signal(SIGCONT);
  ASSERT_TRUE(wait_for(*active, "standby: " + other_holder(*standby), std::chrono::seconds(30))) << active->log();
  ASSERT_TRUE(wait_for(*active, "检查完毕", std::chrono::seconds(30))) << active->log();
  EXPECT_EQ(inventory(), before);
  EXPECT_EQ(active->cycles(), 1u) << active->log();
  EXPECT_EQ(active->log().find("更换节点渠道"), std::string::npos) << active->log();
  EXPECT_EQ(active->log().find("更换失败"), std::string::npos) << active->log();
  EXPECT_NE(active->log().find("the lease was lost during the swap of " + dead->ip), std::string::npos) << active->log();
}

// SIGTERM while a swap waits for a row lock: the wait ends within the session's short lock wait,
// no try follows, the unit is rolled back, and the alert that could not go out is logged unsent.
TEST_F(WatchdogCopies, ASigtermDuringASwapsLockWaitEndsTheDaemonWithin15Seconds) {
  const auto dead = seed_dead_node();
  RowLock row_lock(db_.params(), dead->ip);
  const auto copy = start_copy();
  ASSERT_TRUE(wait_until_swap_waits(*copy, std::chrono::seconds(60))) << copy->log();
  const std::vector<std::string> before = inventory();

  copy->process->send_signal(SIGTERM);
  const auto stopped_at = std::chrono::steady_clock::now();
  const auto r = copy->process->wait(std::chrono::seconds(20));
  const auto stop = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_EQ(r.exit_status, 0) << r.err << copy->log();
  EXPECT_LT(stop, std::chrono::seconds(15));
  std::cout << "stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(stop).count()
            << " ms after SIGTERM\n";
  // Nothing of the swap was written; its failure is recorded on its own.
  std::vector<std::string> expected = before;
  expected.push_back("swap_failed " + dead->ip);
  EXPECT_EQ(inventory(), expected);
  const std::string log = copy->log();
  EXPECT_EQ(log.find("running it again"), std::string::npos) << log;
  EXPECT_NE(log.find("swap of " + dead->ip + " rolled back, nothing changed: statement error 1205"), std::string::npos)
      << log;
  EXPECT_NE(log.find("unsent at stop; alert: " + dead->ip + "更换失败"), std::string::npos) << log;
  EXPECT_NE(log.find("lease channelnode released"), std::string::npos) << log;
}

// Both daemons read the setting and check the table the same way at start.
// The database is gone for longer than the lease: no copy can take the lease, so none acts; once
// the database is back, one copy takes the run-out lease and acts, the other stands by. A third
// holder has the lease as the database goes, so both copies wait at the lease and either may win.
TEST_F(WatchdogCopies, NeitherActsWhileTheDatabaseIsDownThenOneDoes) {
  murvo::testing::PrivateMariadb server;
  server.run("INSERT INTO lease (name, holder, expires_at) VALUES ('channelnode', 'gone:1:z', NOW(3) + INTERVAL 10 SECOND)");
  const auto one = start_copy("lease_seconds = 10\n", server.mysql_section());
  const auto two = start_copy("lease_seconds = 10\n", server.mysql_section());
  const Copy* copies[] = {one.get(), two.get()};
  for (const Copy* copy : copies) {
    ASSERT_TRUE(wait_for(*copy, "standby: gone:1:z holds the lease until ", std::chrono::seconds(30))) << copy->log();
  }
  server.stop();
  // A try every lease_seconds/3, the failure recorded and alerted once: past the lease's run-out,
  // no copy took it.
  const std::string failed = "lease channelnode not taken or renewed: ";
  for (const Copy* copy : copies) {
    ASSERT_TRUE(wait_until([&] { return copy->count(failed) >= 1; }, std::chrono::seconds(30))) << copy->log();
  }
  std::this_thread::sleep_for(std::chrono::seconds(12));
  for (const Copy* copy : copies) {
    EXPECT_EQ(copy->count(failed), 1u) << copy->log();
    EXPECT_EQ(copy->count("ERROR 检测异常：无法获取主用租约：inventory database "), 1u) << copy->log();
  }
  EXPECT_EQ(one->cycles() + two->cycles(), 0u) << one->log() << two->log();

  server.start();
  ASSERT_TRUE(wait_until([&] { return one->count("检查完毕") + two->count("检查完毕") > 0; }, std::chrono::seconds(30)))
      << one->log() << two->log();
  const Copy& winner = one->cycles() > 0 ? *one : *two;
  const Copy& loser = one->cycles() > 0 ? *two : *one;
  EXPECT_EQ(winner.cycles(), 1u) << winner.log();
  ASSERT_TRUE(wait_for(loser, "standby: " + other_holder(winner) + " holds the lease until ", std::chrono::seconds(30)))
      << loser.log();
  EXPECT_EQ(loser.cycles(), 0u) << loser.log();
  const auto rows = server.run("SELECT holder FROM lease WHERE name = 'channelnode' AND expires_at > NOW(3)").rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows.at(0).at(0)), other_holder(winner));
}

// A daemon's /healthz and its murvo_lease_held line, as a scrape sees them.
struct LeaseSeen {
  std::string healthz;
  std::string held;
};
LeaseSeen scrape(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(5));
  LeaseSeen seen;
  if (const auto r = client.Get("/healthz")) seen.healthz = std::to_string(r->status) + " " + r->body;
  if (const auto r = client.Get("/metrics")) {
    const std::size_t at = r->body.find("\nmurvo_lease_held ");
    if (at != std::string::npos) seen.held = r->body.substr(at + 1, r->body.find('\n', at + 1) - at - 1);
  }
  return seen;
}
// Scrapes until `done` holds or `timeout` passes; the last scrape.
LeaseSeen scrape_until(int port, const std::function<bool(const LeaseSeen&)>& done, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  LeaseSeen seen = scrape(port);
  while (!done(seen) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = scrape(port);
  }
  return seen;
}
// What the lease may take to be told: the row runs out, then the next try, a third of it later.
constexpr std::chrono::seconds kToldWithin{10 + 10 / 3 + 1};

// The lease is told whatever the loop does: a watchdog in its 100 s pause that loses the lease
// stands by at its next try, not after the pause.
TEST_F(WatchdogCopies, ACopyThatLosesTheLeaseInItsPauseStandsByAtOnce) {
  const int port = murvo::testing::unused_local_port();
  const auto copy = start_copy("lease_seconds = 10\nmetrics_listen = 127.0.0.1:" + std::to_string(port) + "\n");
  ASSERT_TRUE(wait_for(*copy, "检查完毕", std::chrono::seconds(60))) << copy->log();
  EXPECT_EQ(scrape(port).held, "murvo_lease_held 1");

  // Another copy holds the row as the first one's hold runs out (it was cut off, say).
  db_.run("UPDATE lease SET holder = 'thief:1:z', expires_at = NOW(3) + INTERVAL 1 HOUR WHERE name = 'channelnode'");
  const auto lost_at = std::chrono::steady_clock::now();
  const LeaseSeen seen = scrape_until(port, [](const LeaseSeen& s) { return s.held == "murvo_lease_held 0"; },
                                      kToldWithin + std::chrono::seconds(5));
  EXPECT_LE(std::chrono::steady_clock::now() - lost_at, kToldWithin) << copy->log();
  EXPECT_EQ(seen.held, "murvo_lease_held 0");
  EXPECT_EQ(seen.healthz, "200 ok: standby: another copy holds the channelnode lease\n");
  EXPECT_EQ(copy->cycles(), 1u) << "still in its pause: " << copy->log();
  EXPECT_EQ(copy->count("standby: thief:1:z holds the lease until "), 1u) << copy->log();
}

// A standby scheduler whose loop sleeps 600 s between looks at the hour takes over when the
// active copy is killed, and tells it at once: the alert, the event, the gauge and /healthz.
TEST(SchedulerCopies, TheStandbyTellsItsTakeoverWhileItsScheduleSleeps) {
  murvo::testing::TestDatabase db;
  murvo::RealTimeSource clock;
  char hour[4];
  std::snprintf(hour, sizeof hour, "%02d", (clock.local_hour() + 12) % 24);  // no run during the test
  struct Copy {
    murvo::testing::TempDir dir;
    murvo::testing::TelegramChat chat;
    int port = murvo::testing::unused_local_port();
    std::unique_ptr<murvo::testing::Process> process;
    std::string log() const { return dir.read("murvo.log"); }
  };
  Copy copies[2];
  for (Copy& copy : copies) {
    copy.dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    copy.dir.write("config.conf", std::string("[main]\nchat_id = 1\nnum = 5\nhttp_codes = 200\ncheck_time = ") + hour +
                                      "\ndebug = False\nbad_nodes =\nthread_num = 1\n"
                                      "probe_key = 0123456789abcdef0123456789abcdef\nbot_token = 1:t\n"
                                      "telegram_api = http://127.0.0.1:9\nprobe_api = http://127.0.0.1:9/\n"
                                      "lease_seconds = 10\nmetrics_listen = 127.0.0.1:" +
                                      std::to_string(copy.port) + "\n" + db.mysql_section());
    copy.chat.serve(copy.dir);
  }
  Copy& active = copies[0];
  Copy& standby = copies[1];
  const auto start = [](Copy& copy, const std::string& text) {
    copy.process = std::make_unique<murvo::testing::Process>(MURVO_MURVONODE_BIN, std::vector<std::string>{}, copy.dir.path());
    return copy.process->wait_for_text(copy.dir.file("murvo.log"), text, std::chrono::seconds(30));
  };
  ASSERT_TRUE(start(active, "等待计划时间")) << active.log();
  ASSERT_TRUE(start(standby, "等待计划时间")) << standby.log();
  EXPECT_EQ(scrape(standby.port).healthz, "200 ok: standby: another copy holds the murvonode lease\n");
  EXPECT_EQ(scrape(standby.port).held, "murvo_lease_held 0");

  active.process->send_signal(SIGKILL);
  const auto killed_at = std::chrono::steady_clock::now();
  const LeaseSeen seen = scrape_until(standby.port, [](const LeaseSeen& s) { return s.held == "murvo_lease_held 1"; },
                                      kToldWithin + std::chrono::seconds(5));
  EXPECT_LE(std::chrono::steady_clock::now() - killed_at, kToldWithin) << standby.log();
  EXPECT_EQ(seen.held, "murvo_lease_held 1");
  EXPECT_EQ(seen.healthz, "200 ok: sleep\n");
  EXPECT_NE(standby.log().find("lease murvonode taken: "), std::string::npos) << standby.log();
  std::vector<std::string> alerts;
  for (int i = 0; i < 50 && alerts.empty(); ++i) {
    alerts = standby.chat.texts_beginning("murvonode已切换为主用：");
    if (alerts.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(alerts.size(), 1u);
  const auto events = db.run("SELECT actor FROM node_event WHERE event = 'lease_taken'").rows;
  EXPECT_EQ(events.size(), 2u) << "the first copy's start, then the standby's takeover";
  EXPECT_EQ(standby.log().find("开始检测"), std::string::npos) << "no run: " << standby.log();
}

// The lease table as inventories made before the generation have it.
constexpr const char* kOldLeaseTable =
    "CREATE TABLE lease (name VARCHAR(32) NOT NULL PRIMARY KEY, holder VARCHAR(255) NOT NULL, "
    "expires_at DATETIME(3) NOT NULL)";

TEST_F(WatchdogCopies, BadLeaseSettingOrMissingTableStopsTheStart) {
  struct Case {
    const char* label;
    const char* line;
    bool drop_table;
    const char* shown;
  };
  const std::string scheduler_main =
      "[main]\nverify_spares = False\nchat_id = 1\nnum = 5\nhttp_codes = 200\ncheck_time = 08\ndebug = False\nbad_nodes =\n"
      "thread_num = 1\nprobe_key = 0123456789abcdef0123456789abcdef\nbot_token = t\n"
      "probe_api = http://127.0.0.1:9\ntelegram_api = http://127.0.0.1:9\n";
  const Case scheduler_cases[] = {
      {"scheduler: too long", "lease_seconds = 3601\n", false,
       "[main] lease_seconds: '3601' is not a whole number from 10 to 3600"},
      {"scheduler: no lease table", "lease_seconds = 10\n", true, "schema.sql"},
      {"scheduler: a lease table without generation", "lease_seconds = 10\n", false, kAddLeaseGeneration},
  };
  for (const Case& c : scheduler_cases) {
    SCOPED_TRACE(c.label);
    if (c.drop_table) db_.run("DROP TABLE IF EXISTS lease");
    if (c.shown == std::string(kAddLeaseGeneration)) db_.run(kOldLeaseTable);
    murvo::testing::TempDir dir;
    dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    dir.write("config.conf", scheduler_main + c.line + db_.mysql_section());
    const auto r = murvo::testing::run_process(MURVO_MURVONODE_BIN, {}, dir.path(), std::chrono::seconds(30));
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  db_.run("DROP TABLE IF EXISTS lease");
  db_.run("CREATE TABLE lease (name VARCHAR(32) NOT NULL PRIMARY KEY, holder VARCHAR(255) NOT NULL, "
          "expires_at DATETIME(3) NOT NULL, generation BIGINT NOT NULL DEFAULT 0)");

  const Case cases[] = {
      {"too short", "lease_seconds = 9\n", false, "[main] lease_seconds: '9' is not a whole number from 10 to 3600"},
      {"not a number", "lease_seconds = x\n", false, "[main] lease_seconds: 'x'"},
      {"a lease table without generation", "lease_seconds = 10\n", false, kAddLeaseGeneration},
      {"no lease table", "lease_seconds = 10\n", true, "schema.sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.drop_table) db_.run("DROP TABLE lease");
    if (c.shown == std::string(kAddLeaseGeneration)) {
      db_.run("DROP TABLE lease");
      db_.run(kOldLeaseTable);
    }
    murvo::testing::TempDir dir;
    dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    dir.write("config.conf", "[main]\nchat_id = 1\nbot_token = t\nnode_num = 1\n" + std::string(c.line) +
                                 db_.mysql_section() + "[redis]\nhost = 127.0.0.1\nport = 1\n");
    const auto r = murvo::testing::run_process(MURVO_CHANNELNODE_BIN, {}, dir.path(), std::chrono::seconds(30));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Copies of the scheduler (the murvonode program) started together at a listed hour: the hour's
// check run is the lease holder's alone. The hour is the machine's own, and the next one is listed
// too, so a start just before the hour turns still finds its hour listed.
TEST(SchedulerCopies, TwoCopiesAtAListedHourGiveOneCheckRun) {
  murvo::testing::TestDatabase db;
  murvo::RealTimeSource clock;
  const int hour = clock.local_hour();
  char hours[8];
  // Late in the evening this wraps around: hour 23 gives "23,00". The text takes five characters
  // and a terminator, which fits the buffer of 8.
  std::snprintf(hours, sizeof hours, "%02d,%02d", hour, (hour + 1) % 24);
  struct Copy {
    murvo::testing::TempDir dir;
    std::unique_ptr<murvo::testing::Process> process;
  };
  Copy copies[2];
  for (Copy& copy : copies) {
    copy.dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    copy.dir.write("config.conf", std::string("[main]\nchat_id = 1\nnum = 5\nhttp_codes = 200\ncheck_time = ") + hours +
                                      "\ndebug = False\nbad_nodes =\nthread_num = 1\n"
                                      "probe_key = 0123456789abcdef0123456789abcdef\nbot_token = 1:t\n"
                                      "probe_api = http://127.0.0.1:9\ntelegram_api = http://127.0.0.1:9\n"
                                      "lease_seconds = 10\n" +
                                      db.mysql_section());
  }
  // Both configurations are written before either program starts, so the two starts follow each
  // other closely and the copies compete for the same hour.
  for (Copy& copy : copies) {
    copy.process = std::make_unique<murvo::testing::Process>(MURVO_MURVONODE_BIN, std::vector<std::string>{}, copy.dir.path());
  }
  // Each copy decides on its hour in its first pass of the schedule and then waits ("等待..."):
  // the holder past the hour, the standby for its next look.
  const std::string decided[] = {"开始检测", "left to the holder of the murvonode lease"};
  // Totals over both logs, since it is not fixed which copy wins: index 0 counts runs started,
  // index 1 runs left to the holder. One of each is the expected outcome.
  std::size_t seen[2] = {0, 0};
  for (Copy& copy : copies) {
    const std::string log_path = copy.dir.file("murvo.log");
    // The waiting message comes after the decision, so the log read next already contains
    // whichever of the two texts this copy wrote.
    ASSERT_TRUE(copy.process->wait_for_text(log_path, "等待", std::chrono::seconds(30))) << copy.dir.read("murvo.log");
    const std::string text = copy.dir.read("murvo.log");
    for (int i = 0; i < 2; ++i) {
      for (std::size_t at = text.find(decided[i]); at != std::string::npos; at = text.find(decided[i], at + 1)) ++seen[i];
    }
  }
  EXPECT_EQ(seen[0], 1u) << copies[0].dir.read("murvo.log") << copies[1].dir.read("murvo.log");
  EXPECT_EQ(seen[1], 1u) << copies[0].dir.read("murvo.log") << copies[1].dir.read("murvo.log");
}

}  // namespace
}  // namespace channelnode
