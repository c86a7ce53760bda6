#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include <regex>
#include <set>
#include <thread>

#include "inventory/audit_trail.h"
#include "inventory/secure_random.h"
#include "common/text_render.h"
#include "tests/support/node_manager_fixture.h"

namespace channelnode {
namespace {

using murvo::testing::NodeManagerTest;
constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

class ProvisioningTest : public NodeManagerTest {
 protected:
  // One channel_node row. The port is a number here although the column holds text, so that its
  // range can be checked; text that is not a number makes std::stoll throw.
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
    // NULL and an empty key both come back as "", so this helper cannot tell them apart.
    return murvo::db::is_null(r.rows.at(0).at(0)) ? "" : std::get<std::string>(r.rows[0][0]);
  }
  void add_spares(int n) {
    for (int i = 1; i <= n; ++i) add_node("198.51.100." + std::to_string(i), 0);
  }
  void clear_inventory() {
    // Events and routes are deleted before the channels and nodes they mention.
    for (const char* table : {"node_event", "channel_node", "channel_info", "node"}) db_.run(std::string("DELETE FROM ") + table);
  }
  // Every event, oldest first, as "actor|event|node_ip|spare_ip|channels|reason".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& r : db_.run("SELECT actor, event, node_ip, spare_ip, channels, reason FROM node_event ORDER BY id").rows) {
      std::string line;
      // NULL is spelled out to stay distinct from an empty string. The columns selected here must
      // be text or NULL, since std::get throws on anything else.
      for (const Value& v : r) line += (line.empty() ? "" : "|") + (murvo::db::is_null(v) ? "NULL" : std::get<std::string>(v));
      out.push_back(line);
    }
    return out;
  }
  // Every row of the tables provisioning writes.
  std::string inventory() {
    std::string out;
    // SELECT * brings in each column of these tables, so a change to any of them, keys and
    // statuses included, alters the snapshot.
    for (const char* sql : {"SELECT * FROM node ORDER BY ip", "SELECT * FROM channel_node ORDER BY id",
                            "SELECT * FROM channel_info ORDER BY channel_id", "SELECT * FROM node_event ORDER BY id"}) {
      out += murvo::render(murvo::db::to_rows(db_.run(sql))) + "\n";
    }
    return out;
  }
};

TEST_F(ProvisioningTest, GivesAsManySparesAsThereAreUpToNodeNum) {
  // Five nodes are wanted and three spares exist, so the channel gets three: a shortage reduces
  // the grant rather than refusing it.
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
  // The key's length depends on is_baolu, which is 1 for this channel: 211 characters when set,
  // 220 when not.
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
  // Zero means the same as no argument. Channel 1 takes two spares and channel 2 the one that
  // remains; the key below has 220 characters because no is_baolu was given.
  make_node()->InitNode(0);
  EXPECT_EQ(routes_of(cid(1)).size(), 2u);
  EXPECT_EQ(routes_of(cid(2)).size(), 1u);
  EXPECT_TRUE(routes_of(cid(3)).empty());
  EXPECT_EQ(key_of(cid(2)).size(), 220u) << "is_baolu 0";
  // Three distinct addresses over three rows means that no spare went to both channels.
  std::set<std::string> ips;
  for (auto id : {cid(1), cid(2)}) for (const auto& r : routes_of(id)) ips.insert(r.ip);
  EXPECT_EQ(ips.size(), 3u) << "no spare given twice";
}

// The key is replaced before it is known whether spares suffice. Having no rows is what marks a
// channel as unprovisioned, so without spares each run picks it up again and changes its key once
// more.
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
  // With this row the channel would not count as unprovisioned; naming it by id takes it
  // regardless. One old and one new node give two rows and two published fields.
  add_route(cid(1), std::string("192.0.2.1"), std::string("12001"));
  make_node()->InitNode(cid(1));
  EXPECT_EQ(routes_of(cid(1)).size(), 2u);
  EXPECT_EQ(hash(std::to_string(cid(1))).size(), 2u);
}

TEST_F(ProvisioningTest, InactiveOrMissingChannelByIdWritesNothing) {
  add_spares(2);
  add_channel(cid(1), "c1", 0, "", std::string("KEEP"));
  auto node = make_node();
  // A channel that is inactive and one that does not exist end alike: the channel read comes back
  // empty, "[]" is logged for each, and neither key nor spare is touched.
  node->InitNode(cid(1));
  node->InitNode(cid(9));
  EXPECT_EQ(key_of(cid(1)), "KEEP");
  EXPECT_EQ(node_status("198.51.100.1"), 0);
  EXPECT_EQ(log_.count("[]"), 2);
}

TEST_F(ProvisioningTest, ConcurrentProvisioningsNeverShareASpare) {
  // Four channels wanting three nodes each ask for twelve, while five spares exist. Both threads
  // are bound to compete, and all five must still be handed out.
  write_config(3);
  add_spares(5);
  for (int i = 1; i <= 4; ++i) add_channel(cid(i), "c" + std::to_string(i), 1);
  // Separate managers, so that the claims are kept apart by the database and not by state shared
  // within one object.
  std::thread a([this] { make_node()->InitNode(cid(1)); make_node()->InitNode(cid(2)); });
  std::thread b([this] { make_node()->InitNode(cid(3)); make_node()->InitNode(cid(4)); });
  a.join();
  b.join();
  std::multiset<std::string> ips;
  for (const auto& r : db_.run("SELECT node_ip FROM channel_node").rows) ips.insert(std::get<std::string>(r[0]));
  EXPECT_EQ(ips.size(), 5u) << "every spare given once, none lost to a lost claim";
  for (const auto& ip : ips) EXPECT_EQ(ips.count(ip), 1u) << ip;
  EXPECT_EQ(std::get<std::int64_t>(db_.run("SELECT COUNT(*) FROM node WHERE status = 1").rows[0][0]), 5);
  // A claim lost to the other thread must leave no event behind, so the recorded addresses have to
  // equal the granted ones, duplicates included.
  std::multiset<std::string> recorded;
  for (const auto& r : db_.run("SELECT node_ip FROM node_event WHERE event = 'provisioned'").rows) {
    recorded.insert(std::get<std::string>(r[0]));
  }
  EXPECT_EQ(recorded, ips) << "one event per node given, none for a claim lost to the other caller";
}

// One event per node given, naming its channel, committed with the node's claim and its row.
TEST_F(ProvisioningTest, EachNodeGivenIsOneProvisionedEvent) {
  struct Case {
    const char* actor;
    std::string reason;
  } cases[] = {{"channelnode", "channelnode"}, {"channelctl", "channelctl " + effective_user()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actor);
    clear_inventory();
    write_config(2);
    add_spares(3);
    add_channel(cid(1), "c1", 1);
    add_channel(cid(2), "c2", 1);
    Options options;
    options.actor = c.actor;
    make_node(options)->InitNode();

    // Each channel's new key comes before its nodes.
    std::vector<std::string> expected;
    std::int64_t last_channel = 0;
    for (const auto& r : db_.run("SELECT channel_id, node_ip FROM channel_node ORDER BY id").rows) {
      const std::int64_t channel = std::get<std::int64_t>(r[0]);
      const std::string channels = "[" + std::to_string(channel) + "]|" + c.reason;
      if (channel != last_channel) expected.push_back(std::string(c.actor) + "|key_replaced|NULL|NULL|" + channels);
      last_channel = channel;
      expected.push_back(std::string(c.actor) + "|provisioned|" + std::get<std::string>(r[1]) + "|NULL|" + channels);
    }
    EXPECT_EQ(expected.size(), 5u);
    EXPECT_EQ(events(), expected);
  }
}

// A node's claim, row and event stand or fall together: whichever of them the database refuses,
// the node stays spare, serving nothing and recorded nowhere, and the failure counts.
TEST_F(ProvisioningTest, AGrantThatFailsLeavesTheNodeSpareWithNoRowNorEvent) {
  struct Case {
    const char* label;
    const char* trigger;
    const char* logged;
  } cases[] = {
      {"the row refused", "BEFORE INSERT ON channel_node", "mysql_update failed: INSERT INTO channel_node"},
      {"the event refused", "BEFORE INSERT ON node_event", "audit trail: provisioned of 198.51.100.1 not recorded: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clear_inventory();
    db_.run("DROP TRIGGER IF EXISTS refuse");
    write_config(2);
    add_spares(2);
    add_channel(cid(1), "c1", 1);
    db_.run(std::string("CREATE TRIGGER refuse ") + c.trigger +
            " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'");
    auto node = make_node();
    node->InitNode(cid(1));
    db_.run("DROP TRIGGER refuse");
    EXPECT_EQ(node_status("198.51.100.1"), 0);
    EXPECT_EQ(node_status("198.51.100.2"), 0);
    EXPECT_TRUE(routes_of(cid(1)).empty());
    // The channel's new key stands, and its event with it (unless node_event refuses all).
    for (const std::string& event : events()) EXPECT_EQ(event.find("|provisioned|"), std::string::npos) << event;
    EXPECT_GE(node->failed_statements(), 1u);
    EXPECT_TRUE(log_.contains(c.logged)) << log_.dump();
  }
}

// The plan gives each channel the spares the real run would: nothing is claimed, so a spare
// planned for one channel is not planned again for the next.
TEST_F(ProvisioningTest, DryRunPlansFromWhatItReadsAndWritesNothing) {
  // Two nodes per channel and three spares plan out as two for channel 1, one for channel 2 and
  // none for channel 3, which would still get a new key.
  write_config(2);
  add_spares(3);
  add_channel(cid(1), "c1", 1, "", std::string("OLD1"));
  add_channel(cid(2), "c2", 1, "", std::string("OLD2"));
  add_channel(cid(3), "c3", 1, "", std::string("OLD3"));
  add_channel(cid(4), "c4", 0, "", std::string("OLD4"));
  const std::string before = inventory();
  Options options;
  options.dry_run = true;
  auto node = make_node(options);
  node->InitNode();
  node->InitNode(cid(4));

  EXPECT_EQ(inventory(), before) << "no key, no row, no claim, no event";
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(hash(std::to_string(cid(n))).empty()) << "nothing published";
  std::vector<std::string> plan;
  for (const auto& m : log_.messages(log4cplus::INFO_LOG_LEVEL)) {
    if (m.rfind("dry run: ", 0) == 0) plan.push_back(m);
  }
  // Three lines from the full run and one from the call by id. Fatal on failure, because the
  // checks below index the list.
  ASSERT_EQ(plan.size(), 4u) << ::testing::PrintToString(plan);
  // The nodes are fixed by their order, but the ports are random, so they are captured and checked
  // for range. The dots are escaped so that they match only dots.
  const std::regex two("dry run: would give channel " + std::to_string(cid(1)) +
                       " nodes 198\\.51\\.100\\.1,198\\.51\\.100\\.2 on ports (\\d+),(\\d+)");
  const std::regex one("dry run: would give channel " + std::to_string(cid(2)) + " nodes 198\\.51\\.100\\.3 on ports (\\d+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(plan[0], m, two)) << plan[0];
  for (std::size_t i = 1; i <= 2; ++i) {
    EXPECT_GE(std::stoll(m[i].str()), 12000);
    EXPECT_LE(std::stoll(m[i].str()), 13000);
  }
  EXPECT_TRUE(std::regex_match(plan[1], one)) << plan[1];
  EXPECT_EQ(plan[2], "dry run: would give channel " + std::to_string(cid(3)) + " a new key and no nodes");
  EXPECT_EQ(plan[3], "dry run: would provision no channel") << "the inactive channel";
}

TEST_F(ProvisioningTest, KeysAndPortsCoverTheirWholeRanges) {
  auto node = make_node();
  EXPECT_EQ(node->channel_key().size(), 211u) << "default is_baolu is set";
  // What counts as set: any non-zero number, so 7 as well as 1, and non-empty text. Zero, NULL and
  // empty text give the longer key.
  struct Case {
    Value is_baolu;
    std::size_t length;
  } cases[] = {{std::int64_t{1}, 211}, {std::int64_t{7}, 211}, {std::int64_t{0}, 220}, {Value{}, 220},
               {std::string(""), 220}, {std::string("1"), 211}};
  for (const auto& c : cases) EXPECT_EQ(node->channel_key(c.is_baolu).size(), c.length);

  std::set<char> seen;
  // Forty keys of 220 characters are 8800 draws from 62 symbols, about 142 of each. A missing
  // symbol therefore points to a range that stops short, not to bad luck.
  for (int i = 0; i < 40; ++i) {
    for (char ch : node->channel_key(std::int64_t{0})) {
      ASSERT_NE(kAlphabet.find(ch), std::string_view::npos) << ch;
      seen.insert(ch);
    }
  }
  EXPECT_EQ(seen.size(), kAlphabet.size()) << "both ends of the alphabet ('0' and 'Z') occur";

  SecureRandom random;
  std::set<std::int64_t> ports;
  // 20000 draws over 1001 values average about 20 each, and the chance that any value is missed is
  // around two in a million. Demanding all 1001 (13000 - 12000 + 1) proves that both ends are
  // included.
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
