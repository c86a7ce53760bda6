#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include "common/settings.h"

#include <log4cplus/loglevel.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "inventory/publication_lock.h"
#include "inventory/route_repair.h"
#include "inventory/unusable_rows.h"
#include "common/inventory.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/private_servers.h"

namespace channelnode {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;
using murvo::testing::LogCapture;
using murvo::testing::NodeManagerTest;

class RoutePublicationTest : public NodeManagerTest {};

// Gives a string the type of a nullable column, so that calls can mix it with Value{}, which
// stands for NULL.
Value text(const std::string& s) { return s; }

// Has to give the same name as the publisher uses, such as murvo.publish.3 for channel 3; with
// another name a lock held by a test would not get in the publisher's way.
std::string lock_name(std::int64_t channel_id) { return "murvo.publish." + std::to_string(channel_id); }

// IS_FREE_LOCK gives 1 for a free lock, 0 for a held one and NULL on an error, so comparing with 1
// counts an error as not free. A lock held by the asking connection itself also reads as held, so
// a test releases its own lock before asking.
bool lock_free(murvo::db::Connection& connection, std::int64_t channel_id) {
  const auto free = connection.run("SELECT IS_FREE_LOCK(?)", std::vector<Value>{lock_name(channel_id)});
  return free.rows.at(0).at(0) == Value{std::int64_t{1}};
}

// Who writes the route hashes of several channels at once.
enum class Writer { kEveryChannel, kSwap };
struct WriterCase {
  const char* label;
  Writer writer;
};
constexpr WriterCase kWriters[] = {{"publication of every channel", Writer::kEveryChannel},
                                   {"swap of the address serving every channel", Writer::kSwap}};

// Lets one test body run against both writers. The address matters to the swap only; RsyncChannel
// without an id takes every active channel.
void write_routes(ChannelNode& node, Writer writer, const std::string& swapped_address) {
  if (writer == Writer::kEveryChannel) {
    node.RsyncChannel();
  } else {
    (void)node.UpdateUrl(swapped_address);
  }
}

// An address without a scheme becomes http, address, port and project page, with the channel key
// as k. An address that brings its own scheme keeps only itself and the channel code: port 999 and
// project "ignored" leave no trace in url2, and NULLs there do no harm in url3.
TEST_F(RoutePublicationTest, BuildsChannelUrlsOfBothForms) {
  add_channel(cid(1), "c01", 1, "", text("KEY1"));
  add_route(cid(1), text("203.0.113.7"), text("12345"), text("alpha"));
  add_route(cid(1), text("http://edge.example.net"), text("999"), text("ignored"));
  add_route(cid(1), text("https://tls.example.net/base"), Value{}, Value{});
  auto node = make_node();
  node->RsyncChannel(cid(1));
  EXPECT_EQ(hash(std::to_string(cid(1))), (Fields{
                                               {"url1", "http://203.0.113.7:12345/alpha.html?k=KEY1&channelCode=c01"},
                                               {"url2", "http://edge.example.net/?channelCode=c01"},
                                               {"url3", "https://tls.example.net/base/?channelCode=c01"},
                                           }));
  EXPECT_EQ(node->failed_statements(), 0u);
}

// M is the number of fields already in the hash and N the number of URLs to publish. With M = 3
// and N = 2 the hash is rebuilt, so url3 goes; with M = 1 and N = 2 it is written over, so a stray
// url9 survives. N = 0 is the exception to M > N: nothing is written and the old URLs stay.
TEST_F(RoutePublicationTest, AppliesTheHashWriteRuleToEveryHash) {
  const Fields two = {{"url1", "http://10.0.0.1:12001/proj.html?k=KEY&channelCode=ch"},
                      {"url2", "http://10.0.0.2:12002/proj.html?k=KEY&channelCode=ch"}};
  struct Case {
    const char* label;
    std::string domain;   // of the channel
    Fields before;        // in every hash the channel will write
    int routes;           // node rows of the channel (0, 1 or 2)
    Fields after;
  } cases[] = {
      {"empty hash gets every URL", "", {}, 2, two},
      {"M > N rebuilds with exactly N fields",
       "",
       {{"url1", "old"}, {"url2", "old"}, {"url3", "old"}},
       2,
       two},
      {"M < N overwrites in place", "", {{"url1", "old"}}, 2, two},
      {"M < N keeps fields it does not number", "", {{"url9", "x"}}, 2, Fields{two[0], two[1], {"url9", "x"}}},
      {"N = 0 keeps the old hash", "", {{"url1", "old"}, {"url2", "old"}}, 0, {{"url1", "old"}, {"url2", "old"}}},
      {"M > N with N = 1", "", {{"url1", "a"}, {"url2", "b"}}, 1, Fields{two[0]}},
  };
  int channel = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new channel for each case, so no case starts from the hash of the one before.
    const std::int64_t id = cid(++channel);
    add_channel(id, "ch", 1, c.domain);
    if (c.routes >= 1) add_route(id, text("10.0.0.1"), text("12001"));
    if (c.routes >= 2) add_route(id, text("10.0.0.2"), text("12002"));
    // Redis has no hash without fields, so the empty case is simply a key that does not exist.
    if (!c.before.empty()) set_hash(std::to_string(id), c.before);
    make_node()->RsyncChannel(id);
    auto expected = c.after;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(hash(std::to_string(id)), expected);
  }
}

// The domain column is split at commas alone. "a, b" gives the names "a" and " b", and each gets
// the same fields as the hash named after the channel id.
TEST_F(RoutePublicationTest, WritesOneHashPerDomainPieceAsWritten) {
  const std::string a = domain("a.example"), b = domain("b.example");
  add_channel(cid(1), "ch", 1, a + ", " + b);
  add_route(cid(1), text("10.0.0.1"), text("12001"));
  make_node()->RsyncChannel(cid(1));
  const Fields expected = {{"url1", "http://10.0.0.1:12001/proj.html?k=KEY&channelCode=ch"}};
  EXPECT_EQ(hash(std::to_string(cid(1))), expected);
  EXPECT_EQ(hash(a), expected);
  EXPECT_EQ(hash(" " + b), expected) << "a blank after the comma is part of the hash name";
  // The name without the blank must stay unwritten, or the piece was trimmed and written as well.
  EXPECT_TRUE(hash(b).empty());
}

// Channel 1 has a route but status 0, and channel 2 has no rows at all. Neither counts as a failed
// statement.
TEST_F(RoutePublicationTest, WritesNothingForInactiveOrMissingChannels) {
  add_channel(cid(1), "ch", 0, domain("off.example"));
  add_route(cid(1), text("10.0.0.1"));
  auto node = make_node();
  node->RsyncChannel(cid(1));
  node->RsyncChannel(cid(2));
  EXPECT_TRUE(hash(std::to_string(cid(1))).empty());
  EXPECT_TRUE(hash(domain("off.example")).empty());
  EXPECT_EQ(node->failed_statements(), 0u);
}

TEST_F(RoutePublicationTest, WithoutIdPublishesEveryActiveChannel) {
  add_channel(cid(1), "one", 1);
  add_channel(cid(2), "two", 1);
  add_channel(cid(3), "off", 2);
  for (int i = 1; i <= 3; ++i) add_route(cid(i), text("10.0.0." + std::to_string(i)), text("12001"));
  // No id and id 0 both mean every active channel.
  for (std::optional<std::int64_t> none : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}}) {
    // Without these deletions the second pass could succeed on the hashes left by the first.
    redis_.del(std::to_string(cid(1)));
    redis_.del(std::to_string(cid(2)));
    make_node()->RsyncChannel(none);
    EXPECT_EQ(hash(std::to_string(cid(1))).size(), 1u);
    EXPECT_EQ(hash(std::to_string(cid(2))).size(), 1u);
    EXPECT_TRUE(hash(std::to_string(cid(3))).empty());
  }
}

TEST_F(RoutePublicationTest, BadRowsAreSkippedOrPublishedAsEmptyTextWithAnErrorRecord) {
  add_channel(cid(1), "ch", 1, "", Value{});
  add_route(cid(1), Value{});
  add_route(cid(1), text(""));
  add_route(cid(1), text("10.0.0.1"), text("12001"), Value{});
  add_route(cid(2), text("10.0.0.2"), text("12002"));  // a node row without a channel row is not published
  auto node = make_node();
  node->RsyncChannel(cid(1));
  EXPECT_EQ(hash(std::to_string(cid(1))), (Fields{{"url1", "http://10.0.0.1:12001/.html?k=&channelCode=ch"}}));
  const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](auto& e) { return e.find("empty or NULL node_ip") != e.npos; }), 2);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [&](auto& e) { return e.find("channel " + std::to_string(cid(1)) + ": channel_key or channel_name is NULL") != e.npos; }),
            1);
}

// A row publication cannot make a working URL of is left out with one error record, however
// often the channel is published, until the row changes; a channel left with no usable row keeps
// its hashes. The route repair compares with the same rule, so it finds nothing to rewrite.
TEST_F(RoutePublicationTest, RowsThatMakeNoUrlAreLeftOutAndLoggedOncePerRow) {
  forget_logged_unusable_rows();
  const std::string good = "http://10.0.0.9:12009/proj.html?k=KEY&channelCode=ch";
  struct Case {
    const char* label;
    Value node_ip, port;
    std::string row;  // as the record names it; empty: published
    std::string why;
  } cases[] = {
      {"empty port", text("10.0.0.1"), text(""), "node_ip '10.0.0.1' port ''", "port is not a whole number from 1 to 65535"},
      {"NULL port", text("10.0.0.1"), Value{}, "node_ip '10.0.0.1' port NULL", "port is not a whole number from 1 to 65535"},
      {"port with a letter", text("10.0.0.1"), text("99999x"), "node_ip '10.0.0.1' port '99999x'",
       "port is not a whole number from 1 to 65535"},
      {"port 0", text("10.0.0.1"), text("0"), "node_ip '10.0.0.1' port '0'", "port is not a whole number from 1 to 65535"},
      {"port 65536", text("10.0.0.1"), text("65536"), "node_ip '10.0.0.1' port '65536'",
       "port is not a whole number from 1 to 65535"},
      {"port with a sign", text("10.0.0.1"), text("+80"), "node_ip '10.0.0.1' port '+80'",
       "port is not a whole number from 1 to 65535"},
      {"port with a blank", text("10.0.0.1"), text(" 80"), "node_ip '10.0.0.1' port ' 80'",
       "port is not a whole number from 1 to 65535"},
      {"trailing blank", text("10.0.0.1 "), text("12001"), "node_ip '10.0.0.1 ' port '12001'",
       "an address with a blank or a control character"},
      {"leading tab", text("\t10.0.0.1"), text("12001"), "node_ip '\\x0910.0.0.1' port '12001'",
       "an address with a blank or a control character"},
      {"address with a port", text("10.0.0.1:80"), text("12001"), "node_ip '10.0.0.1:80' port '12001'",
       "neither a plain address nor a URL (it holds one of / ? # @ :)"},
      {"URL with a blank", text("http://edge.example.net/a b"), text("12001"), "node_ip 'http://edge.example.net/a b'",
       "a URL with a blank or a control character"},
      {"URL form ignores the port", text("http://edge.example.net"), text("x"), "", ""},
      {"port 65535", text("10.0.0.1"), text("65535"), "", ""},
      {"port 1 with leading zeros", text("10.0.0.1"), text("00001"), "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int64_t id = cid(++n);
    add_channel(id, "ch", 1, domain("bad" + std::to_string(n)));
    add_route(id, c.node_ip, c.port);
    add_route(id, text("10.0.0.9"), text("12009"));
    const LogCapture log;
    for (int twice = 0; twice < 2; ++twice) make_node()->RsyncChannel(id);
    const Fields fields = hash(std::to_string(id));
    const std::vector<std::string> errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    if (c.row.empty()) {
      EXPECT_EQ(fields.size(), 2u);
      EXPECT_TRUE(errors.empty()) << log.dump();
      continue;
    }
    EXPECT_EQ(fields, (Fields{{"url1", good}}));
    EXPECT_EQ(hash(domain("bad" + std::to_string(n))), (Fields{{"url1", good}}));
    EXPECT_EQ(errors, Strings{"channel " + std::to_string(id) + ": channel_node row " + c.row + " left out: " + c.why});
    EXPECT_EQ(make_node()->route_repair().run().hashes_repaired, 0u) << "repair and publication disagree";
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL).size(), 1u) << "the repair logs the row again";
  }

  // A row that changes is logged again; put right, it is published; broken again, logged again.
  const std::int64_t id = cid(1);
  const LogCapture log;
  db_.run("UPDATE channel_node SET port = '99999x' WHERE channel_id = ? AND node_ip = '10.0.0.1'", {id});
  make_node()->RsyncChannel(id);
  db_.run("UPDATE channel_node SET port = '12001' WHERE channel_id = ? AND node_ip = '10.0.0.1'", {id});
  make_node()->RsyncChannel(id);
  EXPECT_EQ(hash(std::to_string(id)).size(), 2u);
  db_.run("UPDATE channel_node SET port = '99999x' WHERE channel_id = ? AND node_ip = '10.0.0.1'", {id});
  make_node()->RsyncChannel(id);
  const std::string record = "channel " + std::to_string(id) +
                             ": channel_node row node_ip '10.0.0.1' port '99999x' left out: port is not a whole number "
                             "from 1 to 65535";
  EXPECT_EQ(log.count(record), 2) << log.dump();

  // A channel with no usable row keeps what its hashes held.
  const std::int64_t lone = cid(50);
  add_channel(lone, "ch", 1);
  add_route(lone, text("10.0.0.1"), text("99999x"));
  set_hash(std::to_string(lone), {{"url1", "kept"}});
  make_node()->RsyncChannel();
  EXPECT_EQ(hash(std::to_string(lone)), (Fields{{"url1", "kept"}}));
}

TEST_F(RoutePublicationTest, EachChannelIsPublishedUnderItsLockAndNoLockIsLeftHeld) {
  add_channel(cid(1), "one", 1);
  add_channel(cid(2), "two", 1);
  add_route(cid(1), text("10.0.0.1"), text("12001"));
  add_route(cid(2), text("10.0.0.2"), text("12002"));
  // Another publication of channel 2 holds its lock: this one must notice, and still publish.
  murvo::db::Connection other = murvo::db::Connection::open(db_.params());
  const std::string held = "murvo.publish." + std::to_string(cid(2));
  other.run("SELECT GET_LOCK(?, 0)", std::vector<Value>{held});
  Options options;
  options.publication.publication_lock_wait = std::chrono::seconds(0);
  auto node = make_node(options);  // kept alive: its pooled connections must not hold a lock
  node->RsyncChannel();

  EXPECT_EQ(hash(std::to_string(cid(1))).size(), 1u);
  EXPECT_EQ(hash(std::to_string(cid(2))).size(), 1u) << "a lock not granted delays nothing";
  EXPECT_TRUE(log_.contains("channel " + std::to_string(cid(2)) + ": publication lock not granted within 0 s"));
  EXPECT_FALSE(log_.contains("channel " + std::to_string(cid(1)) + ": publication lock"));
  other.run("DO RELEASE_LOCK(?)", std::vector<Value>{held});
  for (int i : {1, 2}) {
    const auto free = db_.run("SELECT IS_FREE_LOCK(?)", {"murvo.publish." + std::to_string(cid(i))});
    EXPECT_EQ(free.rows.at(0).at(0), Value{std::int64_t{1}}) << "lock of channel " << i << " left held";
  }
}

TEST_F(RoutePublicationTest, ChannelsOfSeveralLockStatementsArePublishedEachUnderItsLockAndNoLockIsLeftHeld) {
  // More channels than one lock statement offers for, so the locks are handed over twice.
  constexpr int kChannels = 2 * static_cast<int>(kChannelsPerLockStatement) + 6;
  const std::string failed = "203.0.113.7", spare = "198.51.100.1";
  for (const WriterCase& c : kWriters) {
    SCOPED_TRACE(c.label);
    for (const char* table : {"channel_node", "channel_info", "node"}) db_.run(std::string("DELETE FROM ") + table);
    add_node(failed, 1);
    add_node(spare, 0);
    for (int i = 1; i <= kChannels; ++i) {
      redis_.del(std::to_string(cid(i)));
      add_channel(cid(i), "c" + std::to_string(i));
      add_route(cid(i), text(failed), text("12001"));
    }
    add_route(cid(5), text(failed), text("12002"));  // the swap lists channel 5 again, in the last batch
    // Another writer holds the lock of a channel in the second batch.
    const std::int64_t busy = cid(static_cast<int>(kChannelsPerLockStatement) + 8);
    murvo::db::Connection other = murvo::db::Connection::open(db_.params());
    other.run("SELECT GET_LOCK(?, 0)", std::vector<Value>{lock_name(busy)});
    Options options;
    options.publication.publication_lock_wait = std::chrono::seconds(0);
    const LogCapture log;
    auto node = make_node(options);  // kept alive: its pooled connection must not hold a lock
    write_routes(*node, c.writer, failed);

    const std::string address = c.writer == Writer::kSwap ? spare : failed;
    for (int i = 1; i <= kChannels; ++i) {
      const Fields fields = hash(std::to_string(cid(i)));
      ASSERT_EQ(fields.size(), i == 5 ? 2u : 1u) << "channel " << i;
      EXPECT_EQ(fields[0].second.rfind("http://" + address + ":12001/", 0), 0u) << fields[0].second;
    }
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL),
              Strings{"channel " + std::to_string(busy) + ": publication lock not granted within 0 s; publishing without it"});
    // One DEBUG record per batch of reads of the same statement; a swap keeps one per read of node
    // rows, as for a single channel.
    const std::string routes = "开始查询" + std::string(murvo::inventory::kSelectChannelRoutes);
    const std::string by_id = "开始查询" + std::string(murvo::inventory::kSelectActiveChannelById);
    const std::string batched = c.writer == Writer::kSwap ? by_id : routes;
    const int last_batch = c.writer == Writer::kSwap ? 7 : 6;  // the swap lists channel 5 twice
    EXPECT_EQ(log.count(batched + " for 32 channels"), 2) << log.dump();
    EXPECT_EQ(log.count(batched + " for " + std::to_string(last_batch) + " channels"), 1) << log.dump();
    EXPECT_EQ(log.count(routes), c.writer == Writer::kSwap ? kChannels + 1 : 0);
    other.run("DO RELEASE_LOCK(?)", std::vector<Value>{lock_name(busy)});
    for (int i = 1; i <= kChannels; ++i) EXPECT_TRUE(lock_free(other, cid(i))) << "lock of channel " << i << " left held";
  }
}

// The connections INFO counts on the test's own Redis, read on a connection of the test's own.
class RedisConnectionsReceived {
 public:
  // Opening this connection raises the server's counter by one. Build the object before the first
  // reading, so that differences between readings leave it out.
  explicit RedisConnectionsReceived(const murvo::testing::PrivateRedis& redis)
      : context_(redisConnectWithTimeout(redis.host().c_str(), std::stoi(redis.port()), timeval{5, 0})) {
    if (!context_ || context_->err != 0) throw std::runtime_error("redis connection for INFO failed");
  }
  // A running total, so callers subtract two readings. INFO answers with lines of name:value, and
  // stoll stops at the line end: "total_connections_received:42" followed by a line break gives
  // 42.
  std::int64_t now() {
    const std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
        static_cast<redisReply*>(redisCommand(context_.get(), "INFO stats")), &freeReplyObject);
    if (!reply || reply->type != REDIS_REPLY_STRING) throw std::runtime_error("redis INFO failed");
    const std::string info(reply->str, reply->len);
    constexpr std::string_view kLabel = "total_connections_received:";
    const std::size_t at = info.find(kLabel);
    if (at == std::string::npos) throw std::runtime_error("redis INFO without " + std::string(kLabel));
    return std::stoll(info.substr(at + kLabel.size()));
  }

 private:
  // Lets unique_ptr close the connection, also when the constructor throws over a failed connect.
  struct Freer {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  std::unique_ptr<redisContext, Freer> context_;
};

// Servers of the test's own: the pings and connections counted are the node manager's alone, and
// Redis really stops.
class RoutePublicationOwnServersTest : public ::testing::Test {
 protected:
  RoutePublicationOwnServersTest() {
    dir_.write("config.conf", "[main]\nverify_spares = False\nchat_id = -100123\nbot_token = 1:token\nnode_num = 3\n"
                              "telegram_api = http://127.0.0.1:9\n" +
                                  db_.mysql_section() + redis_.redis_section());
  }

  // Whatever path the caller set is replaced, so each node reads the config that names the test's
  // own servers.
  std::unique_ptr<ChannelNode> make_node(Options options = {}) {
    options.config_path = dir_.file("config.conf");
    return std::make_unique<ChannelNode>(time_, std::move(options));
  }
  void clear_inventory() {
    for (const char* table : {"channel_node", "channel_info", "node"}) db_.run(std::string("DELETE FROM ") + table);
  }
  void add_node(const std::string& ip, std::int64_t status) {
    db_.run("INSERT INTO node (ip, status) VALUES (?, ?)", {ip, status});
  }
  void add_channel(std::int64_t id) {
    db_.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) "
            "VALUES (?, ?, 'proj', 1, 0, 'KEY', '')",
            {id, "c" + std::to_string(id)});
  }
  void add_route(std::int64_t channel_id, const std::string& node_ip) {
    db_.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (?, ?, '12001', 'proj')",
            {channel_id, node_ip});
  }
  // The server's pings so far: a pooled connection is pinged each time it is lent.
  std::int64_t pings() {
    // GLOBAL, because the pings arrive on the node's connections and not on this one. The counter
    // covers other administrative commands as well, so only differences mean anything. The value
    // comes back as text in the second column.
    const auto status = db_.run("SHOW GLOBAL STATUS LIKE 'Com_admin_commands'");
    return std::stoll(std::get<std::string>(status.rows.at(0).at(1)));
  }

  murvo::testing::PrivateMariadb db_;
  murvo::testing::PrivateRedis redis_;
  murvo::testing::TempDir dir_;
  murvo::testing::FakeTimeSource time_;
  LogCapture log_;
};

// The swap of one channel is the yardstick for the swap of three channels on four rows. Redis
// connections must be exactly 1 in both; pings only have to be equal, since a swap may borrow a
// pooled connection for other steps too.
TEST_F(RoutePublicationOwnServersTest, ASwapPublishesAllItsChannelsThroughOneRedisConnectionAndOnePooledConnection) {
  add_node("203.0.113.1", 1);
  add_node("203.0.113.2", 1);
  add_node("198.51.100.1", 0);
  add_node("198.51.100.2", 0);
  add_channel(1);
  add_route(1, "203.0.113.1");
  for (std::int64_t id : {2, 3, 4}) {
    add_channel(id);
    add_route(id, "203.0.113.2");
  }
  add_route(2, "203.0.113.2");  // on two rows of the address, so published twice
  // The node and the counting connection exist before the first reading, so neither start-up is
  // charged to a swap.
  auto node = make_node();
  RedisConnectionsReceived redis_connections(redis_);
  struct Counted {
    std::int64_t pings, redis_connections;
  };
  // Reads both counters before and after one UpdateUrl and returns the growth. Nothing else may
  // use Redis in between, or it would be counted as the swap's.
  const auto swap = [&](const std::string& ip) {
    const Counted before{pings(), redis_connections.now()};
    (void)node->UpdateUrl(ip);
    return Counted{pings() - before.pings, redis_connections.now() - before.redis_connections};
  };
  const Counted one_channel = swap("203.0.113.1");
  const Counted three_channels = swap("203.0.113.2");

  EXPECT_EQ(one_channel.redis_connections, 1);
  EXPECT_EQ(three_channels.redis_connections, 1) << "a Redis connection per channel";
  EXPECT_EQ(three_channels.pings, one_channel.pings) << "a pooled connection lent per channel";
  // Two spares were on offer and the test does not assume which one this swap took, so it asks the
  // database.
  const auto spare = db_.run("SELECT node_ip FROM channel_node WHERE channel_id = 2").rows.at(0).at(0);
  murvo::RedisClient check = redis_.client();
  for (std::int64_t id : {2, 3, 4}) {
    const auto fields = check.hgetall(std::to_string(id));
    ASSERT_EQ(fields.size(), id == 2 ? 2u : 1u) << "channel " << id;
    EXPECT_EQ(fields[0].second.rfind("http://" + std::get<std::string>(spare) + ":12001/", 0), 0u) << fields[0].second;
  }
  EXPECT_TRUE(log_.messages(log4cplus::ERROR_LOG_LEVEL).empty()) << log_.dump();
}

TEST_F(RoutePublicationOwnServersTest, RedisGoneWhileABatchIsWrittenLeavesNoLockHeld) {
  const std::string failed = "203.0.113.1";
  for (const WriterCase& c : kWriters) {
    SCOPED_TRACE(c.label);
    clear_inventory();
    if (!redis_.running()) redis_.start();
    add_node(failed, 1);
    add_node("198.51.100.1", 0);
    for (std::int64_t id = 1; id <= 4; ++id) {
      add_channel(id);
      add_route(id, failed);
    }
    // Another writer holds channel 3's lock, so the writer under test writes 1 and 2, then waits.
    murvo::db::Connection other = murvo::db::Connection::open(db_.params());
    other.run("SELECT GET_LOCK(?, 0)", std::vector<Value>{lock_name(3)});
    Options options;
    options.publication.publication_lock_wait = std::chrono::seconds(300);
    auto node = make_node(options);  // kept alive: its pooled connection must not hold a lock
    std::atomic<bool> done{false};
    std::string failure;
    std::thread writing([&] {
      try {
        write_routes(*node, c.writer, failed);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done.store(true);
    });
    murvo::RedisClient watch = redis_.client();
    // Only a writer that never gets to channel 2 meets the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done.load() && watch.hgetall("2").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(watch.hgetall("2").empty()) << "channels 1 and 2 wait for the lock of channel 3";
    EXPECT_FALSE(watch.hgetall("1").empty());
    EXPECT_TRUE(watch.hgetall("3").empty()) << "written without its lock";
    redis_.stop();
    other.run("DO RELEASE_LOCK(?)", std::vector<Value>{lock_name(3)});
    writing.join();

    std::string named = failure;
    std::transform(named.begin(), named.end(), named.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(named.find("redis"), std::string::npos) << "the failure is Redis's: " << failure;
    for (std::int64_t id = 1; id <= 4; ++id) EXPECT_TRUE(lock_free(other, id)) << "lock of channel " << id << " left held";
    EXPECT_FALSE(log_.contains("publication lock")) << log_.dump();
  }
}

// Checked when the settings are read, so a typo stops a program at start, not at its first swap.
TEST_F(RoutePublicationTest, RedisPortThatIsNoPortStopsTheNodeManagerAtConstruction) {
  write_config(3, "63a79");
  try {
    (void)make_node();
    // Reached only when nothing was thrown. An exception of another type passes the handler and
    // gtest reports it as a failure.
    FAIL() << "constructed";
  } catch (const murvo::SettingsError& e) {
    // The message must name the section, the key and the rejected text, so that the entry can be
    // found in the config.
    EXPECT_NE(std::string(e.what()).find("[redis] port: '63a79' is not a port number"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace channelnode
