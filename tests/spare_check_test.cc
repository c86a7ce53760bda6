// Live spares: swaps and provisioning take spares whose health page answers, and the watchdog
// sets dead spares aside every cycle. Every spare here is on loopback, with its own page.
#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>

#include "inventory/channel_node.h"
#include "tests/support/health_page.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/telegram_chat.h"

namespace channelnode {
namespace {

using murvo::testing::HealthPage;
using murvo::testing::SilentListener;
using murvo::testing::unique_loopback_address;
using std::chrono::milliseconds;

Value text(const std::string& s) { return s; }

// Addresses in the order the inventory reads them (its key order).
std::vector<std::string> ordered_addresses(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(unique_loopback_address());
  std::sort(out.begin(), out.end());
  return out;
}

class SpareCheckTest : public murvo::testing::NodeManagerTest {
 protected:
  SpareCheckTest() {
    write_config(3, "", true);
    chat_.serve(dir_);
  }

  Options options() {
    Options o;
    o.spare_check.connect_timeout = milliseconds(300);
    o.spare_check.answer_timeout = milliseconds(300);
    o.watchdog.first_attempt_timeout = milliseconds(300);
    o.watchdog.retry_timeout = milliseconds(300);
    o.watchdog.recheck_timeout = milliseconds(300);
    o.watchdog.up_output = &up_;
    return o;
  }
  // A failed node serving one channel, and spares in key order.
  void failed_node_with_spares(const std::string& failed, const std::vector<std::string>& spares) {
    add_node(failed, 1);
    for (const std::string& ip : spares) add_node(ip, 0);
    add_channel(cid(1), "c1", 1, domain("one.example"));
    add_route(cid(1), text(failed));
  }
  std::string serving(std::int64_t channel) {
    return std::get<std::string>(db_.run("SELECT node_ip FROM channel_node WHERE channel_id = ?", {channel}).rows.at(0).at(0));
  }
  std::vector<std::string> events(const std::string& event) {
    std::vector<std::string> out;
    for (const auto& r : db_.run("SELECT node_ip, reason FROM node_event WHERE event = ? ORDER BY id", {event}).rows) {
      out.push_back(std::get<std::string>(r[0]) + "|" + std::get<std::string>(r[1]));
    }
    return out;
  }
  std::vector<std::string> warnings() { return log_.messages(log4cplus::WARN_LOG_LEVEL); }
  void use_config_line(const std::string& from, const std::string& to) {
    std::string config = dir_.read("config.conf");
    config.replace(config.find(from), from.size(), to);
    dir_.write("config.conf", config);
  }

  std::ostringstream up_;
  murvo::testing::TelegramChat chat_;
};

TEST_F(SpareCheckTest, ADeadFirstSpareIsSetAsideAndTheLiveSecondTaken) {
  struct Case {
    const char* label;
    bool silent;  // else nothing listens: refused
    const char* description;
  };
  for (const Case& c : {Case{"refused", false, "connection refused"}, Case{"silent", true, "no complete answer within 600 ms"}}) {
    SCOPED_TRACE(c.label);
    db_.run("DELETE FROM channel_node");
    db_.run("DELETE FROM channel_info");
    db_.run("DELETE FROM node");
    db_.run("DELETE FROM node_event");
    const auto ips = ordered_addresses(3);
    const std::string failed = ips[0], dead = ips[1], live = ips[2];
    failed_node_with_spares(failed, {dead, live});
    std::unique_ptr<SilentListener> silent;
    if (c.silent) silent = std::make_unique<SilentListener>(dead);
    HealthPage live_page(live);

    const SwapOutcome outcome = make_node(options())->UpdateUrl(failed, "test");
    EXPECT_EQ(outcome.spare, live);
    EXPECT_EQ(serving(cid(1)), live);
    EXPECT_EQ(node_status(dead), 2) << "awaiting recheck";
    EXPECT_EQ(node_status(live), 1);
    EXPECT_EQ(live_page.hits(), 1) << "one HEAD before it serves";
    const auto set_aside = events("spare_failed");
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_TRUE(set_aside[0].starts_with(dead + "|")) << set_aside[0];
    EXPECT_NE(set_aside[0].find(c.description), std::string::npos) << set_aside[0];
    EXPECT_TRUE(log_.contains("spare " + dead + " failed its check: " + set_aside[0].substr(dead.size() + 1) +
                              "; set aside for recheck"))
        << log_.dump();
  }
}

TEST_F(SpareCheckTest, AfterThreeDeadSparesTheFourthIsTakenUnchecked) {
  const auto ips = ordered_addresses(5);
  const std::string failed = ips[0];
  failed_node_with_spares(failed, {ips[1], ips[2], ips[3], ips[4]});
  HealthPage fourth(ips[4]);
  const SwapOutcome outcome = make_node(options())->UpdateUrl(failed);
  EXPECT_EQ(outcome.spare, ips[4]);
  EXPECT_EQ(fourth.hits(), 0) << "taken unchecked";
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(node_status(ips[i]), 2);
  const auto w = warnings();
  EXPECT_NE(std::find(w.begin(), w.end(), failed + ": 3 spares failed their check; the next spare is taken unchecked"),
            w.end())
      << log_.dump();
}

TEST_F(SpareCheckTest, ACheckFailingOnOurOwnSideTakesTheNextSpareUnchecked) {
  const auto ips = ordered_addresses(3);
  const std::string failed = ips[0], first = ips[1];
  failed_node_with_spares(failed, {first, ips[2]});
  Options o = options();
  int overridden = 0;
  o.spare_check.attempt_override = [&](const std::string&, int) -> std::optional<murvo::HttpError> {
    ++overridden;
    return murvo::HttpError(murvo::HttpFailure::kNetworkUnreachable, "network unreachable");
  };
  const SwapOutcome outcome = make_node(std::move(o))->UpdateUrl(failed);
  EXPECT_EQ(overridden, 1);
  EXPECT_EQ(outcome.spare, first) << "nothing is known against it";
  EXPECT_TRUE(events("spare_failed").empty());
  const auto w = warnings();
  EXPECT_NE(std::find(w.begin(), w.end(),
                      failed + ": spares cannot be checked from here: network unreachable; the next spare is taken unchecked"),
            w.end())
      << log_.dump();
}

// A spare's address goes into the URL of its check: text that is no IPv4 address would change
// where the check goes (or make no URL at all, which reads as a failure on our own side and
// turns checking off), so such a spare is neither probed nor taken, nor set aside.
TEST_F(SpareCheckTest, ASpareWhoseAddressIsNoIPv4AddressIsPassedOver) {
  struct Case {
    const char* label;
    std::string (*odd)(const std::string& target);
  };
  const Case cases[] = {
      {"leading blank", [](const std::string& t) { return " " + t; }},
      {"user part", [](const std::string& t) { return "0@" + t; }},
      {"URL form", [](const std::string& t) { return "//" + t + ":12000/check.html#"; }},
      {"path", [](const std::string& t) { return t + ":12000/check.html?"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    db_.run("DELETE FROM channel_node");
    db_.run("DELETE FROM channel_info");
    db_.run("DELETE FROM node");
    const auto ips = ordered_addresses(3);
    const std::string failed = ips[0], target = ips[1], live = ips[2];
    const std::string odd = c.odd(target);  // read before the live spare
    add_node(failed, 1);
    add_node(odd, 0);
    add_node(live, 0);
    add_channel(cid(1), "c1", 1, domain("one.example"));
    add_route(cid(1), text(failed));
    HealthPage target_page(target);
    HealthPage live_page(live);

    const SwapOutcome outcome = make_node(options())->UpdateUrl(failed);
    EXPECT_EQ(outcome.spare, live);
    EXPECT_EQ(target_page.hits(), 0) << "the odd text must not steer the check";
    EXPECT_EQ(node_status(odd), 0) << "left in the pool, untouched";
    EXPECT_TRUE(log_.contains("spare '" + odd + "' is not an IPv4 address; passed over")) << log_.dump();
    EXPECT_FALSE(log_.contains("spares cannot be checked from here")) << log_.dump();
  }
}

TEST_F(SpareCheckTest, VerifySparesFalseTakesTheFirstSpareAsBefore) {
  use_config_line("verify_spares = True", "verify_spares = False");
  const auto ips = ordered_addresses(3);
  failed_node_with_spares(ips[0], {ips[1], ips[2]});  // neither answers: nothing listens
  EXPECT_EQ(make_node(options())->UpdateUrl(ips[0]).spare, ips[1]);
  EXPECT_EQ(node_status(ips[2]), 0);
  EXPECT_TRUE(events("spare_failed").empty());
  EXPECT_FALSE(log_.contains("failed its check"));
}

TEST_F(SpareCheckTest, ABadVerifySparesIsASettingsError) {
  use_config_line("verify_spares = True", "verify_spares = yes");
  try {
    (void)make_node(options());
    FAIL() << "no error";
  } catch (const murvo::SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("[main] verify_spares: 'yes' is neither True nor False"), std::string::npos);
  }
}

TEST_F(SpareCheckTest, ADryRunChecksSparesAndSetsNoneAside) {
  const auto ips = ordered_addresses(3);
  const std::string failed = ips[0], dead = ips[1], live = ips[2];
  failed_node_with_spares(failed, {dead, live});
  HealthPage live_page(live);
  Options o = options();
  o.dry_run = true;
  const SwapOutcome outcome = make_node(std::move(o))->UpdateUrl(failed);
  EXPECT_EQ(outcome.spare, live);
  EXPECT_EQ(node_status(dead), 0);
  EXPECT_EQ(node_status(live), 0);
  EXPECT_EQ(serving(cid(1)), failed);
  EXPECT_TRUE(events("spare_failed").empty());
  EXPECT_TRUE(log_.contains("dry run: would set spare " + dead + " aside for recheck")) << log_.dump();
  EXPECT_TRUE(log_.contains("dry run: would swap " + failed + " for " + live));
}

TEST_F(SpareCheckTest, ProvisioningSkipsADeadSpare) {
  write_config(1, "", true);
  const auto ips = ordered_addresses(2);
  add_node(ips[0], 0);
  add_node(ips[1], 0);
  HealthPage live(ips[1]);
  add_channel(cid(3), "c3", 1, domain("three.example"));
  const auto granted = make_node(options())->assign_nodes(cid(3));
  ASSERT_EQ(granted.size(), 1u);
  ASSERT_EQ(granted[0].nodes.size(), 1u);
  EXPECT_EQ(granted[0].nodes[0].first, ips[1]);
  EXPECT_EQ(node_status(ips[0]), 2);
  EXPECT_EQ(events("spare_failed").size(), 1u);
}

// The watchdog's cycle: in-use nodes answer; one spare of five answers 500.
TEST_F(SpareCheckTest, ThePoolCheckSetsADeadSpareAsideAndTheRecheckReturnsIt) {
  const auto ips = ordered_addresses(7);
  add_node(ips[0], 1);
  HealthPage in_use(ips[0]);
  std::vector<std::unique_ptr<HealthPage>> pages;
  for (int i = 1; i <= 6; ++i) {
    add_node(ips[i], 0);
    pages.push_back(std::make_unique<HealthPage>(ips[i]));
  }
  pages[0]->set_status(500);
  auto node = make_node(options());
  node->Checknode();
  EXPECT_EQ(node_status(ips[1]), 2);
  for (int i = 2; i <= 6; ++i) EXPECT_EQ(node_status(ips[i]), 0);
  EXPECT_EQ(events("spare_failed"), std::vector<std::string>{ips[1] + "|answered 500"});
  EXPECT_EQ(chat_.texts_beginning("备用IP数量为"), std::vector<std::string>{"备用IP数量为5,请补充IP"})
      << "the spares that answered";
  node->checkbadip();
  EXPECT_EQ(node_status(ips[1]), 2) << "still answering 500";
  pages[0]->set_status(200);
  node->checkbadip();
  EXPECT_EQ(node_status(ips[1]), 0);
}

TEST_F(SpareCheckTest, TheSpareGuardHoldsAtThreeOfFourFailing) {
  const auto ips = ordered_addresses(5);
  add_node(ips[0], 1);
  HealthPage in_use(ips[0]);
  std::vector<std::unique_ptr<HealthPage>> pages;
  for (int i = 1; i <= 4; ++i) {
    add_node(ips[i], 0);
    pages.push_back(std::make_unique<HealthPage>(ips[i]));
    if (i <= 3) pages.back()->set_status(503);
  }
  make_node(options())->Checknode();
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(node_status(ips[i]), 0);
  EXPECT_TRUE(events("spare_failed").empty());
  const std::string alert = "检测异常：本轮3/4个备用节点不通，超过50%，未移出备用池";
  EXPECT_EQ(chat_.texts_beginning("检测异常"), std::vector<std::string>{alert});
  const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), alert), 1) << log_.dump();
}

TEST_F(SpareCheckTest, ACycleHeldByTheMassSwapGuardSetsNoSpareAside) {
  const auto ips = ordered_addresses(6);
  std::vector<std::unique_ptr<HealthPage>> pages;
  for (int i = 0; i < 3; ++i) {
    add_node(ips[i], 1);
    pages.push_back(std::make_unique<HealthPage>(ips[i]));
    pages.back()->set_status(500);
  }
  for (int i = 3; i < 6; ++i) add_node(ips[i], 0);  // nothing listens
  make_node(options())->Checknode();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(node_status(ips[i]), i < 3 ? 1 : 0);
  EXPECT_TRUE(events("spare_failed").empty());
  EXPECT_FALSE(log_.contains("备用节点不通")) << "no spare guard either";
}

}  // namespace
}  // namespace channelnode
