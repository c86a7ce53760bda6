// The watchdog in a process that has run out of descriptors, for real: its limit is lowered with
// setrlimit, so socket() fails with EMFILE while the health pages themselves are healthy.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <log4cplus/loglevel.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "inventory/channel_node.h"
#include "common/alert_sender.h"
#include "common/http_client.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/fresh_child.h"
#include "tests/support/health_page.h"
#include "tests/support/log_capture.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/telegram_chat.h"

namespace channelnode {
namespace {

using murvo::testing::HealthPage;
using std::chrono::milliseconds;

constexpr char kConfigVariable[] = "MURVO_TEST_WATCHDOG_CONFIG";
constexpr int kNodes = 16;
// Enough for some of the nodes, for the alert at the end (a client's own wake-up pair and its
// connection) and for UBSan's pipe beside it; too few for every node at once, and for the
// retries too, had the nodes without a socket been taken for the far side's failures.
constexpr int kFreeDescriptors = 6;

// The child: one cycle with every descriptor it wants, then one short of them. Reports
// "up <ip>" for each node found up in the second cycle, "error <message>" for each error record
// of it, "sent <n>" for the alerts that reached the chat, or "fail <what>".
TEST(DescriptorShortageChild, DISABLED_RunsACycleShortOfDescriptors) {
  const int out = murvo::testing::child_report_fd();
  const char* config = std::getenv(kConfigVariable);
  if (out < 0 || config == nullptr) GTEST_SKIP() << "run by OwnShortageSwapsNothingAndIsOneAlert only";
  try {
    murvo::testing::FakeTimeSource time;
    std::ostringstream up;
    Options o;
    o.config_path = config;
    o.watchdog.up_output = &up;
    o.watchdog.first_attempt_timeout = milliseconds(2000);
    o.watchdog.retry_timeout = milliseconds(2000);
    // Made beforehand, as the daemon's is, so the shortage meets the alert's request only.
    o.alerts = std::make_shared<murvo::AlertSender>(time, murvo::TelegramAnswer::kDrop);
    ChannelNode node(time, o);
    // The first cycle also makes the pooled connections and the prober, and the sanitizer's first
    // checks of each type.
    node.Checknode();
    murvo::testing::prime_type_checks();
    up.str("");
    murvo::testing::LogCapture log;
    {
      const murvo::testing::DescriptorShortage shortage(kFreeDescriptors);
      node.Checknode();
    }
    o.alerts->stop();
    std::istringstream ups(up.str());
    for (std::string ip; std::getline(ups, ip);) murvo::testing::write_report_line(out, "up " + ip);
    for (const std::string& m : log.messages(log4cplus::ERROR_LOG_LEVEL)) {
      murvo::testing::write_report_line(out, "error " + m);
    }
    murvo::testing::write_report_line(out, "sent " + std::to_string(o.alerts->sent()));
  } catch (const std::exception& e) {
    murvo::testing::write_report_line(out, std::string("fail ") + e.what());
  }
}

class DescriptorShortageTest : public murvo::testing::NodeManagerTest {};

TEST_F(DescriptorShortageTest, OwnShortageSwapsNothingAndIsOneAlert) {
  const murvo::testing::TelegramChat chat;
  chat.serve(dir_);
  for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);  // no low-spare warning
  std::vector<std::string> ips;
  std::vector<std::unique_ptr<HealthPage>> pages;  // every one answers 200
  for (int n = 1; n <= kNodes; ++n) {
    const std::string ip = ips.emplace_back(murvo::testing::unique_loopback_address());
    pages.push_back(std::make_unique<HealthPage>(ip));
    add_node(ip, 1);
    add_channel(cid(n), "c" + std::to_string(n), 1);
    add_route(cid(n), ip, std::string("12001"));
  }

  const murvo::testing::ChildReport report = murvo::testing::run_test_in_fresh_child(
      "DescriptorShortageChild.DISABLED_RunsACycleShortOfDescriptors",
      {std::string(kConfigVariable) + "=" + dir_.file("config.conf")});
  ASSERT_TRUE(report.finished);
  EXPECT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0) << "child status " << report.status;
  int up = 0;
  std::vector<std::string> errors;
  for (const std::string& line : report.lines) {
    EXPECT_NE(line.rfind("fail ", 0), 0u) << line;
    if (line.rfind("up ", 0) == 0) ++up;
    if (line.rfind("error ", 0) == 0) errors.push_back(line.substr(6));
  }
  const int short_of_descriptors = kNodes - up;
  ASSERT_GT(up, 0) << ::testing::PrintToString(report.lines);
  ASSERT_GT(short_of_descriptors, 0) << "every node found a descriptor: the shortage did not happen";

  const std::string alert = "检测端故障：本轮" + std::to_string(short_of_descriptors) +
                            "个节点未能检测：could not open a socket: out of file descriptors";
  EXPECT_EQ(chat.texts(), std::vector<std::string>{alert}) << ::testing::PrintToString(report.lines);
  EXPECT_EQ(std::count(report.lines.begin(), report.lines.end(), "sent 1"), 1);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), alert), 1) << "logged at error level too";
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& e) {
                            return e.find(": could not open a socket: out of file descriptors") != std::string::npos &&
                                   e.rfind("http://", 0) == 0;
                          }),
            short_of_descriptors)
      << "each node left unchecked is logged";
  for (const std::string& ip : ips) EXPECT_EQ(node_status(ip), 1) << ip << " was not swapped";
  EXPECT_EQ(std::get<std::int64_t>(db_.run("SELECT COUNT(*) FROM node_event").rows[0][0]), 0);
}

}  // namespace
}  // namespace channelnode
