#include <gtest/gtest.h>

#include "common/settings.h"

#include <log4cplus/loglevel.h>

#include "tests/support/node_manager_fixture.h"

namespace channelnode {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using murvo::testing::NodeManagerTest;

class RoutePublicationTest : public NodeManagerTest {};

Value text(const std::string& s) { return s; }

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
    const std::int64_t id = cid(++channel);
    add_channel(id, "ch", 1, c.domain);
    if (c.routes >= 1) add_route(id, text("10.0.0.1"), text("12001"));
    if (c.routes >= 2) add_route(id, text("10.0.0.2"), text("12002"));
    if (!c.before.empty()) set_hash(std::to_string(id), c.before);
    make_node()->RsyncChannel(id);
    auto expected = c.after;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(hash(std::to_string(id)), expected);
  }
}

TEST_F(RoutePublicationTest, WritesOneHashPerDomainPieceAsWritten) {
  const std::string a = domain("a.example"), b = domain("b.example");
  add_channel(cid(1), "ch", 1, a + ", " + b);
  add_route(cid(1), text("10.0.0.1"), text("12001"));
  make_node()->RsyncChannel(cid(1));
  const Fields expected = {{"url1", "http://10.0.0.1:12001/proj.html?k=KEY&channelCode=ch"}};
  EXPECT_EQ(hash(std::to_string(cid(1))), expected);
  EXPECT_EQ(hash(a), expected);
  EXPECT_EQ(hash(" " + b), expected) << "a blank after the comma is part of the hash name";
  EXPECT_TRUE(hash(b).empty());
}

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
  for (std::optional<std::int64_t> none : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}}) {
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
  add_route(cid(1), text("10.0.0.1"), Value{}, Value{});
  add_route(cid(2), text("10.0.0.2"), text("12002"));  // a node row without a channel row is not published
  auto node = make_node();
  node->RsyncChannel(cid(1));
  EXPECT_EQ(hash(std::to_string(cid(1))), (Fields{{"url1", "http://10.0.0.1:/.html?k=&channelCode=ch"}}));
  const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](auto& e) { return e.find("empty or NULL node_ip") != e.npos; }), 2);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [&](auto& e) { return e.find("channel " + std::to_string(cid(1)) + ": channel_key or channel_name is NULL") != e.npos; }),
            1);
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
  options.publication_lock_wait = std::chrono::seconds(0);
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

// Checked when the settings are read, so a typo stops a program at start, not at its first swap.
TEST_F(RoutePublicationTest, RedisPortThatIsNoPortStopsTheNodeManagerAtConstruction) {
  write_config(3, "63a79");
  try {
    (void)make_node();
    FAIL() << "constructed";
  } catch (const murvo::SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("[redis] port: '63a79' is not a port number"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace channelnode
