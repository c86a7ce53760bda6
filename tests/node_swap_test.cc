#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include <set>
#include <thread>

#include "common/inventory.h"
#include "tests/support/net.h"
#include "tests/support/node_manager_fixture.h"

namespace channelnode {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using murvo::testing::NodeManagerTest;

// A literal becomes a std::string before it converts to Value, so the string alternative is the
// one held. Ports pass through here too, matching addresses_of, which reads node_ip and port back
// as strings.
Value text(const std::string& s) { return s; }

// Read-back helpers over the same database handle the fixture seeds. They query afresh on each
// call, so a test calls them after its swaps have returned or its threads have been joined.
class NodeSwapTest : public NodeManagerTest {
 protected:
  std::vector<std::string> addresses_of(std::int64_t channel) {
    std::vector<std::string> out;
    for (const auto& row : db_.run("SELECT node_ip, port FROM channel_node WHERE channel_id = ? ORDER BY id", {channel}).rows) {
      out.push_back(std::get<std::string>(row[0]) + ":" + std::get<std::string>(row[1]));
    }
    return out;
  }
  // For queries that yield one integer. A result without rows throws from at(), and a column of
  // another type throws from std::get, so a wrong query fails the test instead of passing as zero.
  std::int64_t count(const std::string& sql, std::vector<Value> values = {}) {
    return std::get<std::int64_t>(db_.run(sql, std::move(values)).rows.at(0).at(0));
  }
  // Every row of node and channel_node, one line each.
  std::vector<std::string> inventory() {
    std::vector<std::string> rows;
    for (const auto& r : db_.run("SELECT ip, status FROM node ORDER BY ip").rows) {
      rows.push_back(std::get<std::string>(r[0]) + " " + std::to_string(std::get<std::int64_t>(r[1])));
    }
    // The row id is part of the line, so a row deleted and inserted again with the same content
    // would still count as a change when two inventories are compared.
    for (const auto& r : db_.run("SELECT id, channel_id, node_ip, port FROM channel_node ORDER BY id").rows) {
      rows.push_back(std::to_string(std::get<std::int64_t>(r[0])) + " " + std::to_string(std::get<std::int64_t>(r[1])) +
                     " " + std::get<std::string>(r[2]) + ":" + std::get<std::string>(r[3]));
    }
    return rows;
  }
  // The route hash of channel `id` (named "c<n>" by the test) as its rows call for.
  Fields routes_for(std::int64_t id, const std::string& name) {
    Fields fields;
    for (const std::string& address : addresses_of(id)) {
      const std::string ip = address.substr(0, address.find(':')), port = address.substr(address.find(':') + 1);
      // The number comes from the size before the insertion, so the first row becomes url1. The
      // page name and k value are those seen in the hashes of channels seeded without a project or
      // key of their own; routes with another project need their expectation written out.
      fields.emplace_back("url" + std::to_string(fields.size() + 1),
                          "http://" + ip + ":" + port + "/proj.html?k=KEY&channelCode=" + name);
    }
    // Sorted by field name as text, the order in which hashes are compared here. With ten or more
    // rows url10 comes before url2, so row order would not do.
    std::sort(fields.begin(), fields.end());
    return fields;
  }
  void clear_inventory() {
    // Rows that refer to channels and nodes go before the channels and nodes themselves, an order
    // that also holds where the database enforces such references.
    for (const char* table : {"channel_node", "channel_info", "node"}) db_.run(std::string("DELETE FROM ") + table);
  }
};

TEST(AlertChannelList, KeepsTheFirstFiftyIdsAndCountsThemAll) {
  std::vector<std::int64_t> fifty, thousand;
  for (std::int64_t id = 50; id >= 1; --id) fifty.push_back(id);
  for (std::int64_t id = 1; id <= 1000; ++id) thousand.push_back(id);
  thousand.push_back(7);  // counted once
  const std::string first_fifty = channel_list(fifty);
  EXPECT_EQ(alert_channel_list({}), "");
  EXPECT_EQ(alert_channel_list({3, 1, 3}), "1,3");
  EXPECT_EQ(alert_channel_list(fifty), first_fifty);
  EXPECT_EQ(alert_channel_list(thousand), first_fifty + " 等1000个");
}

// Two channels share the failed address, and the second also has a row on an unrelated node. The
// swap has to move two rows and leave the third alone.
TEST_F(NodeSwapTest, SpareTakesEveryRowOnTheSamePortsAndRoutesFollow) {
  add_node("203.0.113.7", 1);
  add_node("198.51.100.1", 0);
  add_channel(cid(12), "c12", 1, domain("twelve.example"));
  add_channel(cid(15), "c15", 1);
  add_route(cid(12), text("203.0.113.7"), text("12345"), text("alpha"));
  add_route(cid(15), text("203.0.113.7"), text("12500"), text("beta"));
  add_route(cid(15), text("192.0.2.9"), text("12600"), text("beta"));

  make_node()->UpdateUrl("203.0.113.7");

  EXPECT_EQ(addresses_of(cid(12)), std::vector<std::string>{"198.51.100.1:12345"});
  EXPECT_EQ(addresses_of(cid(15)), (std::vector<std::string>{"198.51.100.1:12500", "192.0.2.9:12600"}));
  EXPECT_EQ(node_status("198.51.100.1"), 1);
  EXPECT_EQ(node_status("203.0.113.7"), 6);
  // The log lists the affected channels in row order, written as a list of dictionaries. The match
  // is on exact text, so spacing and quotes count.
  EXPECT_EQ(log_.count("更换节点渠道：[{'channel_id': " + std::to_string(cid(12)) + "}, {'channel_id': " +
                       std::to_string(cid(15)) + "}]"),
            1)
      << log_.dump();
  // A channel with a domain is published under two keys, its id and its domain, with equal
  // content. Both must follow the swap.
  const Fields twelve = {{"url1", "http://198.51.100.1:12345/alpha.html?k=KEY&channelCode=c12"}};
  EXPECT_EQ(hash(std::to_string(cid(12))), twelve);
  EXPECT_EQ(hash(domain("twelve.example")), twelve);
  EXPECT_EQ(hash(std::to_string(cid(15))), (Fields{{"url1", "http://198.51.100.1:12500/beta.html?k=KEY&channelCode=c15"},
                                                   {"url2", "http://192.0.2.9:12600/beta.html?k=KEY&channelCode=c15"}}));
}

// The log and the publications go by row, not by distinct channel: two rows of one channel give
// two list entries and two route queries. SwapOutcome differs here, naming a channel once however
// many rows it had.
TEST_F(NodeSwapTest, ChannelOnTwoRowsIsListedAndPublishedTwice) {
  add_node("203.0.113.7", 1);
  add_node("198.51.100.1", 0);
  add_channel(cid(1), "c", 1);
  add_route(cid(1), text("203.0.113.7"), text("12001"));
  add_route(cid(1), text("203.0.113.7"), text("12002"));
  make_node()->UpdateUrl("203.0.113.7");
  const std::string id = std::to_string(cid(1));
  EXPECT_EQ(log_.count("更换节点渠道：[{'channel_id': " + id + "}, {'channel_id': " + id + "}]"), 1);
  // Each publication logs its route query once, so counting that record counts publications.
  EXPECT_EQ(log_.count(std::string("开始查询") + std::string(murvo::inventory::kSelectChannelRoutes)), 2);
  EXPECT_EQ(addresses_of(cid(1)), (std::vector<std::string>{"198.51.100.1:12001", "198.51.100.1:12002"}));
}

TEST_F(NodeSwapTest, WithoutSpareRetiresAndRepublishesUnchanged) {
  add_node("203.0.113.7", 1);
  add_node("198.51.100.2", 2);  // awaiting recheck is no spare
  add_channel(cid(1), "c", 1);
  add_route(cid(1), text("203.0.113.7"), text("12001"));
  // The rows stay as they are in this test, so only a hash seeded with other content can show that
  // republication took place.
  set_hash(std::to_string(cid(1)), {{"url1", "stale"}});
  make_node()->UpdateUrl("203.0.113.7");
  EXPECT_EQ(addresses_of(cid(1)), std::vector<std::string>{"203.0.113.7:12001"});
  EXPECT_EQ(node_status("203.0.113.7"), 6);
  EXPECT_EQ(node_status("198.51.100.2"), 2);
  EXPECT_EQ(hash(std::to_string(cid(1))), (Fields{{"url1", "http://203.0.113.7:12001/proj.html?k=KEY&channelCode=c"}}));
}

// The channel's third argument is its status, 0 here. Its row still moves, so that a later
// activation finds a working address, but its hash stays empty.
TEST_F(NodeSwapTest, InactiveChannelsAreSwappedButNotPublished) {
  add_node("203.0.113.7", 1);
  add_node("198.51.100.1", 0);
  add_channel(cid(1), "c", 0);
  add_route(cid(1), text("203.0.113.7"), text("12001"));
  make_node()->UpdateUrl("203.0.113.7");
  EXPECT_EQ(addresses_of(cid(1)), std::vector<std::string>{"198.51.100.1:12001"});
  EXPECT_EQ(node_status("198.51.100.1"), 1);
  EXPECT_EQ(node_status("203.0.113.7"), 6);
  EXPECT_TRUE(hash(std::to_string(cid(1))).empty());
}

// A spare is claimed only when there are rows to move. Claiming it first would leave a node at
// status 1 that serves no channel.
TEST_F(NodeSwapTest, AddressServingNothingLeavesTheSpareSpare) {
  add_node("203.0.113.7", 1);
  add_node("198.51.100.1", 0);
  make_node()->UpdateUrl("203.0.113.7");
  EXPECT_EQ(node_status("198.51.100.1"), 0);
  EXPECT_EQ(node_status("203.0.113.7"), 6);
  EXPECT_EQ(log_.count("更换节点渠道：[]"), 1);
}

// The address is the sole candidate with status 0. If the search for a spare could return it, the
// swap would put the failed node back in use at status 1; instead it ends at 6 with its row
// unchanged.
TEST_F(NodeSwapTest, FailedAddressIsNeverItsOwnSpare) {
  add_node("203.0.113.7", 0);  // marked spare by mistake, yet failing
  add_channel(cid(1), "c", 1);
  add_route(cid(1), text("203.0.113.7"), text("12001"));
  make_node()->UpdateUrl("203.0.113.7");
  EXPECT_EQ(addresses_of(cid(1)), std::vector<std::string>{"203.0.113.7:12001"});
  EXPECT_EQ(node_status("203.0.113.7"), 6);
}

// Sixteen swaps compete for ten spares. Two of them reading the same spare before either has
// claimed it would show up as one address serving two channels.
TEST_F(NodeSwapTest, ConcurrentSwapsHandEachSpareToExactlyOneAddress) {
  constexpr int kFailed = 16;
  constexpr int kSpares = 10;
  for (int i = 0; i < kFailed; ++i) {
    const std::string ip = "203.0.113." + std::to_string(i + 1);
    add_node(ip, 1);
    add_channel(cid(i), "c" + std::to_string(i), 1);
    add_route(cid(i), text(ip), text(std::to_string(12000 + i)));
  }
  for (int i = 0; i < kSpares; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);

  std::vector<std::thread> threads;
  for (int i = 0; i < kFailed; ++i) {
    // Every thread makes its own manager, so nothing but the database can keep the claims apart; a
    // lock inside one manager object would not help.
    threads.emplace_back([this, i] { make_node()->UpdateUrl("203.0.113." + std::to_string(i + 1)); });
  }
  for (auto& t : threads) t.join();

  // A multiset keeps duplicates, so its size still counts rows and count(ip) exposes an address
  // handed out twice.
  std::multiset<std::string> serving;
  for (const auto& row : db_.run("SELECT node_ip FROM channel_node").rows) serving.insert(std::get<std::string>(row[0]));
  EXPECT_EQ(serving.size(), static_cast<size_t>(kFailed)) << "no row lost";
  int spares_used = 0, unswapped = 0;
  // The prefix tells the outcomes apart: 198.51.100.x is a spare that took over, 203.0.113.x an
  // address left in place. With 16 rows and 10 spares that makes 10 and 6.
  for (const std::string& ip : serving) {
    EXPECT_EQ(serving.count(ip), 1u) << ip << " serves two failed addresses' channels";
    (ip.rfind("198.51.100.", 0) == 0 ? spares_used : unswapped)++;
  }
  EXPECT_EQ(spares_used, kSpares);
  EXPECT_EQ(unswapped, kFailed - kSpares);
  // Retirement does not depend on finding a spare: all 16 failed addresses end at 6, the 10 spares
  // at 1, and none is left at 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM node WHERE status = 6"), kFailed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM node WHERE status = 1"), kSpares);
  EXPECT_EQ(count("SELECT COUNT(*) FROM node WHERE status = 0"), 0);
}

// Whichever swap runs second finds no rows on the address and so takes no spare. Of three spares
// one ends in use and two remain at 0.
TEST_F(NodeSwapTest, TwoSwapsOfOneAddressUseOneSpare) {
  add_node("203.0.113.7", 1);
  for (int i = 1; i <= 3; ++i) add_node("198.51.100." + std::to_string(i), 0);
  add_channel(cid(1), "c", 1);
  add_route(cid(1), text("203.0.113.7"), text("12001"));
  add_route(cid(1), text("203.0.113.7"), text("12002"));
  std::thread a([this] { make_node()->UpdateUrl("203.0.113.7"); });
  std::thread b([this] { make_node()->UpdateUrl("203.0.113.7"); });
  a.join();
  b.join();
  const auto addresses = addresses_of(cid(1));
  // Fatal on failure, because the next check indexes both elements.
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].substr(0, addresses[0].find(':')), addresses[1].substr(0, addresses[1].find(':')))
      << "both rows moved together to one spare";
  EXPECT_EQ(count("SELECT COUNT(*) FROM node WHERE status = 1"), 1) << "no spare left in use serving nothing";
  EXPECT_EQ(count("SELECT COUNT(*) FROM node WHERE status = 0"), 2);
}

// A publication that read the rows before the swap but wrote its hash after the swap's own
// publication would bring the retired address back. Two threads publish five times each to provoke
// that interleaving.
TEST_F(NodeSwapTest, PublicationsRacingASwapEndWithTheRowsAsTheyStand) {
  add_node("203.0.113.7", 1);
  add_node("198.51.100.1", 0);
  add_channel(cid(1), "c", 1, domain("race.example"));
  for (int i = 0; i < 20; ++i) add_route(cid(1), text(i == 0 ? "203.0.113.7" : "192.0.2." + std::to_string(i)), text("12001"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] {
    auto node = make_node();
    for (int k = 0; k < 5; ++k) node->RsyncChannel(cid(1));
  });
  threads.emplace_back([this] { make_node()->UpdateUrl("203.0.113.7"); });
  for (auto& t : threads) t.join();

  // The expectation is read from the rows after the join, numbered by id and then sorted as text,
  // since twenty fields include url10 to url20.
  Fields expected;
  int n = 0;
  for (const auto& row : db_.run("SELECT node_ip FROM channel_node WHERE channel_id = ? ORDER BY id", {cid(1)}).rows) {
    expected.emplace_back("url" + std::to_string(++n),
                          "http://" + std::get<std::string>(row[0]) + ":12001/proj.html?k=KEY&channelCode=c");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hash(std::to_string(cid(1))), expected);
  EXPECT_EQ(hash(domain("race.example")), expected);
}

TEST_F(NodeSwapTest, OutcomeNamesTheSpareAndEachChannelOnceAscending) {
  struct Case {
    const char* label;
    std::vector<std::pair<int, const char*>> routes;  // of the failed address: channel, port
    bool spare_left;
    std::optional<std::string> spare;
    std::vector<int> channels;
  } cases[] = {
      {"several rows of several channels",
       {{15, "12001"}, {12, "12002"}, {15, "12003"}, {13, "12004"}, {12, "12005"}},
       true,
       "198.51.100.1",
       {12, 13, 15}},
      {"no spare left", {{13, "12001"}, {12, "12002"}, {13, "12003"}}, false, std::nullopt, {12, 13}},
      {"serving nothing: no spare needed", {}, true, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clear_inventory();
    add_node("203.0.113.7", 1);
    if (c.spare_left) add_node("198.51.100.1", 0);
    for (const int n : {12, 13, 15}) add_channel(cid(n), "c" + std::to_string(n), 1);
    for (const auto& [channel, port] : c.routes) add_route(cid(channel), text("203.0.113.7"), text(port));

    const SwapOutcome outcome = make_node()->UpdateUrl("203.0.113.7");
    EXPECT_EQ(outcome.spare, c.spare);
    std::vector<std::int64_t> expected;
    for (const int n : c.channels) expected.push_back(cid(n));
    EXPECT_EQ(outcome.channels, expected);
    EXPECT_EQ(node_status("203.0.113.7"), 6);
    if (c.spare_left) {
      EXPECT_EQ(node_status("198.51.100.1"), c.spare ? 1 : 0);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM channel_node WHERE node_ip = ?", {text(c.spare.value_or("203.0.113.7"))}),
              static_cast<std::int64_t>(c.routes.size()));
  }
}

// By the time publishing fails the database work is done and stays. The exception hands the caller
// the same outcome a normal return would have given.
TEST_F(NodeSwapTest, RepublicationFailureCarriesTheOutcomeAndTheSwapStands) {
  add_node("203.0.113.7", 1);
  add_node("198.51.100.1", 0);
  add_channel(cid(2), "c2", 1);
  add_channel(cid(1), "c1", 1);
  // Channel 2 comes first and twice, so the outcome {1, 2} checked below proves both sorting and
  // the removal of duplicates.
  add_route(cid(2), text("203.0.113.7"), text("12001"));
  add_route(cid(1), text("203.0.113.7"), text("12002"));
  add_route(cid(2), text("203.0.113.7"), text("12003"));
  // Points the configuration at a port where nothing listens, before the manager is made from it.
  // The database remains reachable, so only publication fails.
  write_config(3, std::to_string(murvo::testing::unused_local_port()));
  auto node = make_node();
  try {
    (void)node->UpdateUrl("203.0.113.7");
    ADD_FAILURE() << "no failure reached the caller";
  } catch (const RepublicationFailed& e) {
    EXPECT_EQ(e.outcome().spare, "198.51.100.1");
    EXPECT_EQ(e.outcome().channels, (std::vector<std::int64_t>{cid(1), cid(2)}));
    EXPECT_EQ(std::string(e.what()).rfind("Redis ", 0), 0u) << e.what();
  }
  EXPECT_EQ(addresses_of(cid(2)), (std::vector<std::string>{"198.51.100.1:12001", "198.51.100.1:12003"}));
  EXPECT_EQ(addresses_of(cid(1)), std::vector<std::string>{"198.51.100.1:12002"});
  EXPECT_EQ(node_status("203.0.113.7"), 6);
  EXPECT_EQ(node_status("198.51.100.1"), 1);
}

// A swap that found no spare leaves the address retired and still named by its channels. The
// watchdog's sweep leaves such addresses alone while no spare exists, and swaps them, one spare
// each, as spares come.
TEST_F(NodeSwapTest, StrandedAddressesAreSwappedOnceSparesAreAdded) {
  // Address a carries two rows, b one, and channel 2 has a row on each. The checks below rely on
  // this uneven split.
  const std::string a = "203.0.113.7", b = "203.0.113.8";
  add_node(a, 1);
  add_node(b, 1);
  add_node("203.0.113.9", 6);  // retired and serving nothing: not stranded
  add_channel(cid(1), "c1", 1, domain("stranded.example"));
  add_channel(cid(2), "c2", 1);
  add_route(cid(1), text(a), text("12001"));
  add_route(cid(2), text(a), text("12002"));
  add_route(cid(2), text(b), text("12003"));
  auto node = make_node();
  for (const std::string& ip : {a, b}) {
    const SwapOutcome outcome = node->UpdateUrl(ip);
    EXPECT_FALSE(outcome.spare) << ip;
    EXPECT_EQ(node_status(ip), 6);
  }
  EXPECT_EQ(addresses_of(cid(1)), std::vector<std::string>{a + ":12001"});
  EXPECT_EQ(addresses_of(cid(2)), (std::vector<std::string>{a + ":12002", b + ":12003"}));

  // Without a spare the sweep changes no row and publishes nothing.
  const Fields marker = {{"url1", "marker"}};
  // Any publication would overwrite the marker, so finding it afterwards proves that the sweep
  // wrote no hash.
  for (const std::string& key : {std::to_string(cid(1)), domain("stranded.example"), std::to_string(cid(2))}) {
    set_hash(key, marker);
  }
  const auto before = inventory();
  EXPECT_EQ(node->swap_stranded(), 0u);
  EXPECT_EQ(inventory(), before);
  for (const std::string& key : {std::to_string(cid(1)), domain("stranded.example"), std::to_string(cid(2))}) {
    EXPECT_EQ(hash(key), marker) << key;
  }
  EXPECT_FALSE(log_.contains("stranded ")) << log_.dump();

  // One spare: one of the two takes it, with all its rows; the other waits for the next.
  add_node("198.51.100.1", 0);
  EXPECT_EQ(node->swap_stranded(), 1u);
  // The sweep may take either address first. The one without rows afterwards is the swapped one,
  // and the remaining checks are phrased in terms of first and second.
  const std::string first = count("SELECT COUNT(*) FROM channel_node WHERE node_ip = ?", {text(a)}) == 0 ? a : b;
  const std::string second = first == a ? b : a;
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_node WHERE node_ip = ?", {text(first)}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_node WHERE node_ip = ?", {text(second)}), second == a ? 2 : 1);
  EXPECT_EQ(node_status("198.51.100.1"), 1);
  EXPECT_EQ(node_status(first), 6);
  // Counts INFO records whose whole message matches, adding each comparison as 0 or 1. A count of
  // one also rules out a second report of the same swap.
  const auto swapped_for = [&](const std::string& ip, const std::string& spare) {
    int n = 0;
    for (const auto& r : log_.records()) {
      n += r.level == log4cplus::INFO_LOG_LEVEL && r.message == "stranded " + ip + " swapped for " + spare;
    }
    return n;
  };
  EXPECT_EQ(swapped_for(first, "198.51.100.1"), 1) << log_.dump();
  // Channel 2 has a row on both addresses, so it is republished whichever went first. Channel 1
  // depends on a alone, so its hash is checked only after the second sweep.
  EXPECT_EQ(hash(std::to_string(cid(2))), routes_for(cid(2), "c2")) << "republished";

  add_node("198.51.100.2", 0);
  add_node("198.51.100.3", 0);
  EXPECT_EQ(node->swap_stranded(), 1u);
  // Either new spare may be chosen, so the two counts are added: exactly one of the messages must
  // exist.
  EXPECT_EQ(swapped_for(second, "198.51.100.2") + swapped_for(second, "198.51.100.3"), 1) << log_.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_node WHERE node_ip IN (?, ?)", {text(a), text(b)}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM node WHERE status = 0"), 1) << "one spare for one stranded address";
  EXPECT_EQ(node_status("203.0.113.9"), 6);
  const Fields one = routes_for(cid(1), "c1");
  EXPECT_EQ(hash(std::to_string(cid(1))), one);
  EXPECT_EQ(hash(domain("stranded.example")), one);
  EXPECT_EQ(hash(std::to_string(cid(2))), routes_for(cid(2), "c2"));
  // A spare is still available at this point, so the zero comes from having no stranded address
  // left, not from a shortage.
  EXPECT_EQ(node->swap_stranded(), 0u) << "nothing left stranded";
}

}  // namespace
}  // namespace channelnode
