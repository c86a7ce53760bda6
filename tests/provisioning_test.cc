#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include <set>
#include <thread>

#include "channelnode/secure_random.h"
#include "tests/support/node_manager_fixture.h"

namespace channelnode {
namespace {

using murvo::testing::NodeManagerTest;
constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

class ProvisioningTest : public NodeManagerTest {
 protected:
  struct Route {
    std::string ip;
    std::int64_t port;
    std::string project;
  };
  std::vector<Route> routes_of(std::int64_t channel) {
    std::vector<Route> out;
    for (const auto& r : db_.run("SELECT node_ip, port, project FROM channel_node WHERE channel_id = ? ORDER BY id", {channel}).rows) {
      out.push_back({std::get<std::string>(r[0]), std::stoll(std::get<std::string>(r[1])), std::get<std::string>(r[2])});
    }
    return out;
  }
  std::string key_of(std::int64_t channel) {
    const auto r = db_.run("SELECT channel_key FROM channel_info WHERE channel_id = ?", {channel});
    return murvo::db::is_null(r.rows.at(0).at(0)) ? "" : std::get<std::string>(r.rows[0][0]);
  }
  void add_spares(int n) {
    for (int i = 1; i <= n; ++i) add_node("198.51.100." + std::to_string(i), 0);
  }
};

TEST_F(ProvisioningTest, GivesAsManySparesAsThereAreUpToNodeNum) {
  write_config(5);
  add_spares(3);
  add_channel(cid(1), "c1", 1, "", Value{}, "alpha", std::int64_t{1});
  make_node()->InitNode();

  const auto routes = routes_of(cid(1));
  ASSERT_EQ(routes.size(), 3u);
  for (const auto& r : routes) {
    EXPECT_EQ(node_status(r.ip), 1);
    EXPECT_GE(r.port, 12000);
    EXPECT_LE(r.port, 13000);
    EXPECT_EQ(r.project, "alpha");
  }
  const std::string key = key_of(cid(1));
  EXPECT_EQ(key.size(), 211u);
  const auto published = hash(std::to_string(cid(1)));
  ASSERT_EQ(published.size(), 3u);
  EXPECT_NE(published[0].second.find("?k=" + key + "&channelCode=c1"), std::string::npos);
  const std::string id = std::to_string(cid(1));
  EXPECT_EQ(log_.count("[{'channel_id': " + id + ", 'project': 'alpha', 'is_baolu': 1}]"), 1) << log_.dump();
}

TEST_F(ProvisioningTest, ChannelsTakeSparesInTheOrderRead) {
  write_config(2);
  add_spares(3);
  add_channel(cid(1), "c1", 1);
  add_channel(cid(2), "c2", 1);
  add_channel(cid(3), "c3", 0);  // inactive: never provisioned
  make_node()->InitNode(0);
  EXPECT_EQ(routes_of(cid(1)).size(), 2u);
  EXPECT_EQ(routes_of(cid(2)).size(), 1u);
  EXPECT_TRUE(routes_of(cid(3)).empty());
  EXPECT_EQ(key_of(cid(2)).size(), 220u) << "is_baolu 0";
  std::set<std::string> ips;
  for (auto id : {cid(1), cid(2)}) for (const auto& r : routes_of(id)) ips.insert(r.ip);
  EXPECT_EQ(ips.size(), 3u) << "no spare given twice";
}

TEST_F(ProvisioningTest, WithoutSparesReplacesTheKeyAndTakesTheChannelAgainLater) {
  add_channel(cid(1), "c1", 1, "", std::string("OLDKEY"));
  auto node = make_node();
  node->InitNode();
  const std::string first = key_of(cid(1));
  EXPECT_NE(first, "OLDKEY");
  EXPECT_TRUE(routes_of(cid(1)).empty());
  EXPECT_EQ(log_.count("[]"), 1) << "the empty spare read is logged";
  node->InitNode();
  EXPECT_NE(key_of(cid(1)), first) << "still unprovisioned, so taken again with a new key";
}

TEST_F(ProvisioningTest, ChannelGivenByIdGetsFurtherNodesAndIsPublishedWithAll) {
  write_config(1);
  add_spares(1);
  add_channel(cid(1), "c1", 1);
  add_route(cid(1), std::string("192.0.2.1"), std::string("12001"));
  make_node()->InitNode(cid(1));
  EXPECT_EQ(routes_of(cid(1)).size(), 2u);
  EXPECT_EQ(hash(std::to_string(cid(1))).size(), 2u);
}

TEST_F(ProvisioningTest, InactiveOrMissingChannelByIdWritesNothing) {
  add_spares(2);
  add_channel(cid(1), "c1", 0, "", std::string("KEEP"));
  auto node = make_node();
  node->InitNode(cid(1));
  node->InitNode(cid(9));
  EXPECT_EQ(key_of(cid(1)), "KEEP");
  EXPECT_EQ(node_status("198.51.100.1"), 0);
  EXPECT_EQ(log_.count("[]"), 2);
}

TEST_F(ProvisioningTest, ConcurrentProvisioningsNeverShareASpare) {
  write_config(3);
  add_spares(5);
  for (int i = 1; i <= 4; ++i) add_channel(cid(i), "c" + std::to_string(i), 1);
  std::thread a([this] { make_node()->InitNode(cid(1)); make_node()->InitNode(cid(2)); });
  std::thread b([this] { make_node()->InitNode(cid(3)); make_node()->InitNode(cid(4)); });
  a.join();
  b.join();
  std::multiset<std::string> ips;
  for (const auto& r : db_.run("SELECT node_ip FROM channel_node").rows) ips.insert(std::get<std::string>(r[0]));
  EXPECT_EQ(ips.size(), 5u) << "every spare given once, none lost to a lost claim";
  for (const auto& ip : ips) EXPECT_EQ(ips.count(ip), 1u) << ip;
  EXPECT_EQ(std::get<std::int64_t>(db_.run("SELECT COUNT(*) FROM node WHERE status = 1").rows[0][0]), 5);
}

TEST_F(ProvisioningTest, KeysAndPortsCoverTheirWholeRanges) {
  auto node = make_node();
  EXPECT_EQ(node->channel_key().size(), 211u) << "default is_baolu is set";
  struct Case {
    Value is_baolu;
    std::size_t length;
  } cases[] = {{std::int64_t{1}, 211}, {std::int64_t{7}, 211}, {std::int64_t{0}, 220}, {Value{}, 220},
               {std::string(""), 220}, {std::string("1"), 211}};
  for (const auto& c : cases) EXPECT_EQ(node->channel_key(c.is_baolu).size(), c.length);

  std::set<char> seen;
  for (int i = 0; i < 40; ++i) {
    for (char ch : node->channel_key(std::int64_t{0})) {
      ASSERT_NE(kAlphabet.find(ch), std::string_view::npos) << ch;
      seen.insert(ch);
    }
  }
  EXPECT_EQ(seen.size(), kAlphabet.size()) << "both ends of the alphabet ('0' and 'Z') occur";

  SecureRandom random;
  std::set<std::int64_t> ports;
  for (int i = 0; i < 20000; ++i) {
    const auto p = random.uniform(12000, 13000);
    ASSERT_GE(p, 12000);
    ASSERT_LE(p, 13000);
    ports.insert(p);
  }
  EXPECT_TRUE(ports.count(12000) && ports.count(13000));
  EXPECT_EQ(ports.size(), 1001u);
}

}  // namespace
}  // namespace channelnode
