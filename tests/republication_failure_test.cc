// A swap's republication whose database connection is killed while it waits for a publication
// lock or reads a channel's rows: the channels it could not write are named in the failure, the
// others written; channelctl says so and exits 1; the route repair puts the hashes right. A stop
// request ends a lock wait at once. Several channelctl swaps of one address at once.
#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "inventory/channel_node.h"
#include "inventory/route_repair.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace channelnode {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using murvo::testing::LogCapture;
using murvo::testing::run_process;

constexpr const char* kFailed = "203.0.113.7";
constexpr const char* kSpare = "198.51.100.1";
constexpr auto kPatience = std::chrono::seconds(60);

class RepublicationFailureTest : public murvo::testing::NodeManagerTest {
 protected:
  RepublicationFailureTest() {
    dir_.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    add_node(kFailed, 1);
    add_node(kSpare, 0);
    for (int i = 1; i <= 3; ++i) {
      add_channel(cid(i), "c" + std::to_string(i));
      add_route(cid(i), std::string(kFailed), std::string("1200" + std::to_string(i)));
    }
    make_node()->RsyncChannel();
  }

  // The failed node back in its channels and in use, the spare a spare again, published.
  void undo_the_swap() {
    db_.run("UPDATE channel_node SET node_ip = ?", {std::string(kFailed)});
    db_.run("UPDATE node SET status = IF(ip = ?, 1, 0)", {std::string(kFailed)});
    make_node()->RsyncChannel();
  }

  std::string lock_name(int n) const { return "murvo.publish." + std::to_string(cid(n)); }

  // The server's id of the connection of this test's database that runs a statement `state` and
  // `info` match (LIKE patterns), once there is one.
  std::int64_t wait_for_connection(const std::string& state, const std::string& info) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto rows = db_.run("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND STATE LIKE ? AND INFO LIKE ?",
                                {db_.name(), state, info})
                            .rows;
      if (!rows.empty()) return std::get<std::int64_t>(rows[0][0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no connection in state " << state << " running " << info;
    return 0;
  }

  // The first URL of a channel's id hash names `address`.
  bool names(int n, const std::string& address) {
    const Fields fields = hash(std::to_string(cid(n)));
    return !fields.empty() && fields[0].second.rfind("http://" + address + ":", 0) == 0;
  }

  // Where the republication is when its connection is killed.
  enum class Where { kLockWait, kRowRead };

  // Holds channel 1's publication lock on another connection while `swap` runs, and kills the
  // republication's connection once it waits for that lock, or (with the lock given up to it)
  // once it reads channel 1's rows behind a table lock. Returns what `swap` returned.
  template <typename Swap>
  auto kill_during_republication(Where where, Swap swap) {
    murvo::db::Connection holder = murvo::db::Connection::open(db_.params());
    murvo::db::Connection blocker = murvo::db::Connection::open(db_.params());
    holder.run("SELECT GET_LOCK(?, 0)", std::vector<Value>{lock_name(1)});
    auto running = std::async(std::launch::async, swap);
    std::int64_t victim = wait_for_connection("%lock%", "%GET_LOCK('" + lock_name(1) + "'%");
    if (where == Where::kRowRead) {
      blocker.run("LOCK TABLES channel_node WRITE");
      holder.run("DO RELEASE_LOCK(?)", std::vector<Value>{lock_name(1)});
      victim = wait_for_connection("Waiting for table metadata lock", "SELECT cn.node_ip%");
    }
    db_.run("KILL CONNECTION " + std::to_string(victim));
    if (running.wait_for(kPatience) != std::future_status::ready) ADD_FAILURE() << "the swap did not end";
    blocker.run("UNLOCK TABLES");
    holder.run("DO RELEASE_LOCK(?)", std::vector<Value>{lock_name(1)});
    return running.get();
  }
};

struct WhereCase {
  const char* label;
  bool lock_wait;
  std::string failure;  // what channel 1 met, a regular expression
};

const WhereCase kWhere[] = {
    {"killed while waiting for a publication lock", true, "publication lock failed: [^\n]*"},
    {"killed while reading rows", false, "node rows not read: [^\n]*"},
};

TEST_F(RepublicationFailureTest, ChannelsLeftUnwrittenAreNamedAndTheRepairWritesThem) {
  for (const WhereCase& c : kWhere) {
    SCOPED_TRACE(c.label);
    if (!c.lock_wait) undo_the_swap();
    Options options;
    options.publication.publication_lock_wait = std::chrono::seconds(300);
    auto node = make_node(options);
    const LogCapture log;
    const auto failure = kill_during_republication(c.lock_wait ? Where::kLockWait : Where::kRowRead,
                                                   [&]() -> std::optional<RepublicationFailed> {
                                                     try {
                                                       (void)node->UpdateUrl(kFailed);
                                                     } catch (const RepublicationFailed& e) {
                                                       return e;
                                                     }
                                                     return std::nullopt;
                                                   });
    ASSERT_TRUE(failure.has_value()) << "the republication counted as a success\n" << log.dump();
    const std::string all = std::to_string(cid(1)) + "," + std::to_string(cid(2)) + "," + std::to_string(cid(3));
    EXPECT_EQ(failure->outcome().spare, std::optional<std::string>(kSpare));
    EXPECT_EQ(failure->outcome().channels, (std::vector<std::int64_t>{cid(1), cid(2), cid(3)}));
    // Its connection gone, the publication cannot read or lock the channels after the first either.
    EXPECT_EQ(failure->channels(), (std::vector<std::int64_t>{cid(1), cid(2), cid(3)}));
    EXPECT_TRUE(std::regex_match(failure->what(), std::regex("channels " + all + " not published: channel " +
                                                             std::to_string(cid(1)) + ": " + c.failure)))
        << failure->what();
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(names(i, kFailed)) << "channel " << i << " written";

    const RouteRepairReport repaired = make_node()->route_repair().run();
    EXPECT_EQ(repaired.repaired.size(), 3u);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(names(i, kSpare)) << "channel " << i << " not repaired";
  }
}

// A publication goes on past a channel it cannot write: here the connection stays, the query
// waiting for the lock is killed alone, and the channels after it are written.
TEST_F(RepublicationFailureTest, AKilledLockStatementFailsItsChannelAloneWhenTheConnectionStays) {
  murvo::db::Connection holder = murvo::db::Connection::open(db_.params());
  holder.run("SELECT GET_LOCK(?, 0)", std::vector<Value>{lock_name(2)});
  db_.run("UPDATE channel_node SET port = '12777'");
  Options options;
  options.publication.publication_lock_wait = std::chrono::seconds(300);
  auto node = make_node(options);
  auto running = std::async(std::launch::async, [&]() -> std::vector<std::int64_t> {
    try {
      node->RsyncChannels({cid(1), cid(2), cid(3)});
    } catch (const ChannelsNotPublished& e) {
      return e.channels();
    }
    return {};
  });
  db_.run("KILL QUERY " + std::to_string(wait_for_connection("%lock%", "%GET_LOCK('" + lock_name(2) + "'%")));
  ASSERT_EQ(running.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(running.get(), std::vector<std::int64_t>{cid(2)});
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(hash(std::to_string(cid(i))).at(0).second.find(":12777/") != std::string::npos, i != 2) << "channel " << i;
  }
  EXPECT_TRUE(log_.contains("channel " + std::to_string(cid(2)) + ": publication lock failed\n")) << log_.dump();
}

TEST_F(RepublicationFailureTest, ChannelctlSwapReportsTheChannelsNotUpdatedAndExits1) {
  for (const WhereCase& c : kWhere) {
    SCOPED_TRACE(c.label);
    if (!c.lock_wait) undo_the_swap();
    const auto r = kill_during_republication(c.lock_wait ? Where::kLockWait : Where::kRowRead, [&] {
      return run_process(MURVO_CHANNELCTL_BIN, {"swap", kFailed}, dir_.path(), kPatience);
    });
    const std::string all = std::to_string(cid(1)) + "," + std::to_string(cid(2)) + "," + std::to_string(cid(3));
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("203\\.0\\.113\\.7 swapped for 198\\.51\\.100\\.1 in channels " + all +
                                                   ", but the route hashes of channels " + all +
                                                   " were not updated: channels " + all + " not published: channel " +
                                                   std::to_string(cid(1)) + ": " + c.failure + "\n")))
        << r.err;
    EXPECT_EQ(r.out, "") << "a line that reports a failure goes to standard error";
    EXPECT_TRUE(names(1, kFailed));
  }
}

TEST_F(RepublicationFailureTest, ChannelctlPublishExits1NamingTheChannels) {
  const auto r = kill_during_republication(Where::kLockWait, [&] {
    return run_process(MURVO_CHANNELCTL_BIN, {"publish"}, dir_.path(), kPatience);
  });
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("channelctl: publish: channels "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" not published: channel " + std::to_string(cid(1)) + ": publication lock failed: "),
            std::string::npos)
      << r.err;
}

// A stop request ends the wait for a lock at once (the wait here is five minutes): the channel is
// written without it, as after a wait that ran out.
TEST_F(RepublicationFailureTest, AStopRequestEndsAPublicationLockWait) {
  murvo::db::Connection holder = murvo::db::Connection::open(db_.params());
  holder.run("SELECT GET_LOCK(?, 0)", std::vector<Value>{lock_name(1)});
  db_.run("UPDATE channel_node SET port = '12999' WHERE channel_id = ?", {cid(1)});
  Options options;
  options.publication.publication_lock_wait = std::chrono::seconds(300);
  auto node = make_node(options);
  auto running = std::async(std::launch::async, [&] { node->RsyncChannels({cid(1), cid(2)}); });
  (void)wait_for_connection("%lock%", "%GET_LOCK('" + lock_name(1) + "'%");
  time_.request_stop();
  ASSERT_EQ(running.wait_for(kPatience), std::future_status::ready) << "the wait outlasted the stop";
  running.get();
  EXPECT_NE(hash(std::to_string(cid(1))).at(0).second.find(":12999/"), std::string::npos);
  EXPECT_TRUE(log_.contains("channel " + std::to_string(cid(1)) +
                            ": publication lock not waited for, stopping; publishing without it"))
      << log_.dump();
}

// Several channelctl swaps of one address at once: one swaps it, the others find it retired.
TEST_F(RepublicationFailureTest, ConcurrentChannelctlSwapsOfOneAddressAgreeWhoSwappedIt) {
  constexpr int kSwaps = 4;
  std::vector<std::unique_ptr<murvo::testing::TempDir>> dirs;
  for (int i = 0; i < kSwaps; ++i) {
    auto& d = dirs.emplace_back(std::make_unique<murvo::testing::TempDir>());
    d->write("config.conf", dir_.read("config.conf"));
    d->write("logging.conf", dir_.read("logging.conf"));
  }
  std::vector<std::future<murvo::testing::ProcessResult>> swaps;
  for (int i = 0; i < kSwaps; ++i) {
    swaps.push_back(std::async(std::launch::async, [&, i] {
      return run_process(MURVO_CHANNELCTL_BIN, {"swap", kFailed}, dirs[i]->path(), kPatience);
    }));
  }
  int swapped = 0, already = 0;
  for (auto& f : swaps) {
    const auto r = f.get();
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    if (r.out.rfind("203.0.113.7 swapped for 198.51.100.1 in channels ", 0) == 0) ++swapped;
    if (r.out == "203.0.113.7 is already retired; nothing changed\n") ++already;
  }
  EXPECT_EQ(swapped, 1);
  EXPECT_EQ(already, kSwaps - 1);

  // And one run after, alone.
  const auto r = run_process(MURVO_CHANNELCTL_BIN, {"swap", kFailed}, dir_.path(), kPatience);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "203.0.113.7 is already retired; nothing changed\n");
}

}  // namespace
}  // namespace channelnode
