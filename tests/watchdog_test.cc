#include "channelnode/watchdog_program.h"

#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include <csignal>
#include <sstream>

#include "common/telegram.h"
#include "tests/support/health_page.h"
#include "tests/support/http_stub.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/process.h"
#include "tests/support/tcp_proxy.h"

namespace channelnode {
namespace {

using murvo::testing::BlackHole;
using murvo::testing::HealthPage;
using murvo::testing::HttpStub;
using murvo::testing::unique_loopback_address;
using std::chrono::milliseconds;

// Decodes the `text` parameter of a sendmessage request as the Telegram API would.
std::string alert_text(const HttpStub::Request& r) {
  const auto at = r.target.find("&text=");
  const std::string encoded = at == std::string::npos ? "" : r.target.substr(at + 6);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      out.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

class WatchdogTest : public murvo::testing::NodeManagerTest {
 protected:
  WatchdogTest() {
    telegram_.set_handler([this](const HttpStub::Request& r) {
      // Record what the inventory held when each alert arrived, to tell "swap, then alert" apart.
      std::lock_guard<std::mutex> lock(mutex_);
      alerts_.push_back(alert_text(r));
      states_.push_back(watched_.empty() ? -1 : node_status_on_own_connection(watched_));
      HttpStub::Answer answer;
      answer.body = R"({"ok":true})";
      return answer;
    });
    std::string config = dir_.read("config.conf");
    config.replace(config.find("http://127.0.0.1:9"), 18, telegram_.base_url());
    dir_.write("config.conf", config);
  }

  std::unique_ptr<ChannelNode> watchdog() {
    Options o;
    o.first_attempt_timeout = milliseconds(300);
    o.retry_timeout = milliseconds(400);
    o.recheck_timeout = milliseconds(300);
    o.up_output = &up_;
    return make_node(o);
  }
  std::int64_t node_status_on_own_connection(const std::string& ip) {
    auto c = murvo::db::Connection::open(db_.params());
    const auto r = c.run("SELECT status FROM node WHERE ip = ?", std::vector<Value>{ip});
    return r.rows.empty() ? -1 : std::get<std::int64_t>(r.rows[0][0]);
  }
  std::vector<std::string> alerts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return alerts_;
  }
  std::string page(const std::string& ip) { return "http://" + ip + ":12000/check.html"; }
  // A node in use serving one channel, and one spare to take its place.
  void in_use_node(const std::string& ip, int n) {
    add_node(ip, 1);
    add_channel(cid(n), "c" + std::to_string(n), 1);
    add_route(cid(n), ip, std::string("12001"));
  }

  HttpStub telegram_;
  std::ostringstream up_;
  std::mutex mutex_;
  std::string watched_;             // set before the run
  std::vector<std::string> alerts_;  // guarded by mutex_
  std::vector<std::int64_t> states_; // guarded by mutex_
};

TEST_F(WatchdogTest, FirstAttemptStatuses) {
  struct Case {
    int status;
    bool up;
  } cases[] = {{200, true}, {404, true}, {500, false}, {503, false}};
  for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);  // no low-spare warning
  std::vector<std::unique_ptr<HealthPage>> pages;
  std::vector<std::string> ips;
  for (const auto& c : cases) {
    ips.push_back(unique_loopback_address());
    in_use_node(ips.back(), static_cast<int>(ips.size()));
    pages.push_back(std::make_unique<HealthPage>(ips.back()));
    pages.back()->set_status(c.status);
  }
  watchdog()->Checknode();

  std::string expected_up;
  std::vector<std::string> expected_alerts;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    EXPECT_EQ(pages[i]->hits(), 1) << "no retry for a node that answered";
    EXPECT_EQ(node_status(ips[i]), cases[i].up ? 1 : 6);
    if (cases[i].up) expected_up += ips[i] + "\n";
    else expected_alerts.push_back(page(ips[i]) + "  访问不通");
  }
  EXPECT_EQ(up_.str(), expected_up);
  EXPECT_EQ(alerts(), expected_alerts);
  EXPECT_TRUE(time_.sleeps().empty());
}

TEST_F(WatchdogTest, RetryAfterAFailedFirstRequest) {
  struct Case {
    const char* label;
    std::optional<int> retry_status;  // nothing: still refused on the retry
    bool swapped;
    bool generic_alert;
  } cases[] = {
      {"retry 200 leaves the node alone", 200, false, false},
      {"retry 404 leaves the node alone", 404, false, false},
      {"retry 503 alerts then swaps", 503, true, true},
      {"retry refused swaps then alerts the description", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    { std::lock_guard<std::mutex> lock(mutex_); alerts_.clear(); states_.clear(); }
    const std::string ip = unique_loopback_address();
    const std::string next = unique_loopback_address();
    db_.run("DELETE FROM node");
    for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);
    in_use_node(ip, 1 + static_cast<int>(&c - cases) * 2);
    in_use_node(next, 2 + static_cast<int>(&c - cases) * 2);
    HealthPage next_page(next);
    next_page.set_status(200);
    watched_ = ip;
    std::unique_ptr<HealthPage> late;
    time_.on_sleep([&](std::int64_t) {
      if (c.retry_status) {
        late = std::make_unique<HealthPage>(ip);
        late->set_status(*c.retry_status);
      }
    });
    up_.str("");
    watchdog()->Checknode();

    EXPECT_EQ(time_.sleeps().back(), 10);
    EXPECT_EQ(node_status(ip), c.swapped ? 6 : 1);
    EXPECT_EQ(up_.str(), next + "\n") << "only the next node is reported up, from its first attempt";
    const auto got = alerts();
    if (!c.swapped) {
      EXPECT_TRUE(got.empty());
    } else if (c.generic_alert) {
      EXPECT_EQ(got, std::vector<std::string>{page(ip) + "  访问不通"});
      EXPECT_EQ(states_.at(0), 1) << "alert before swap";
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], page(ip) + ": connection refused");
      EXPECT_EQ(states_.at(0), 6) << "swap before alert";
      EXPECT_TRUE(log_.contains(page(ip) + ": connection refused"));
    }
    time_.on_sleep(nullptr);
  }
}

TEST_F(WatchdogTest, ConnectTimeOutOnBothTriesSwapsBeforeAlerting) {
  for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);
  const std::string ip = unique_loopback_address();
  in_use_node(ip, 1);
  BlackHole hole(ip);
  watched_ = ip;
  watchdog()->Checknode();
  const std::string description = page(ip) + ": connection timed out after 400 ms";
  EXPECT_EQ(alerts(), std::vector<std::string>{description});
  EXPECT_EQ(states_.at(0), 6) << "swapped before the alert went out";
  const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
  EXPECT_NE(std::find(errors.begin(), errors.end(), description), errors.end()) << log_.dump();
}

TEST_F(WatchdogTest, LowSpareWarningGoesOutBeforeAnyProbe) {
  struct Case {
    int spares;
    bool warned;
  } cases[] = {{5, true}, {0, true}, {6, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spares);
    db_.run("DELETE FROM node");
    { std::lock_guard<std::mutex> lock(mutex_); alerts_.clear(); }
    for (int i = 0; i < c.spares; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);
    const std::string ip = unique_loopback_address();
    add_node(ip, 1);
    HealthPage failing(ip);
    failing.set_status(500);
    auto node = watchdog();
    // A second cycle checks that the warning repeats while the count stays low.
    for (int cycle = 0; cycle < (c.warned ? 2 : 1); ++cycle) node->Checknode();
    const auto got = alerts();
    if (c.warned) {
      // The failing node serves no channel, so its swap hands out no spare: the count stays.
      EXPECT_EQ(got, (std::vector<std::string>{"备用IP数量为" + std::to_string(c.spares) + ",请补充IP",
                                               page(ip) + "  访问不通",
                                               "备用IP数量为" + std::to_string(c.spares) + ",请补充IP"}))
          << "the warning precedes the probe's alert, in every cycle";
    } else {
      EXPECT_EQ(got, std::vector<std::string>{page(ip) + "  访问不通"});
    }
  }
}

TEST_F(WatchdogTest, NoNodeInUseSendsAtMostTheWarning) {
  watchdog()->Checknode();
  EXPECT_EQ(alerts(), std::vector<std::string>{"备用IP数量为0,请补充IP"});
  EXPECT_EQ(up_.str(), "");
}

TEST_F(WatchdogTest, RecheckReturnsOnlyNodesAnswering200) {
  const std::string ok = unique_loopback_address(), missing = unique_loopback_address(),
                    unreachable = unique_loopback_address(), later = unique_loopback_address();
  for (const auto& ip : {unreachable, ok, missing, later}) add_node(ip, 2);
  HealthPage ok_page(ok), missing_page(missing), later_page(later);
  ok_page.set_status(200);
  missing_page.set_status(404);
  later_page.set_status(200);
  watchdog()->checkbadip();
  EXPECT_EQ(node_status(ok), 0);
  EXPECT_EQ(node_status(later), 0) << "the recheck goes on after an unreachable node";
  EXPECT_EQ(node_status(missing), 2);
  EXPECT_EQ(node_status(unreachable), 2);
  EXPECT_TRUE(log_.contains(page(unreachable) + ": connection refused")) << log_.dump();
}

TEST_F(WatchdogTest, CycleSurvivesTheDatabaseGoingAwayAndRecovers) {
  murvo::testing::TcpProxy proxy(db_.params().host, static_cast<int>(db_.params().port));
  std::string config = dir_.read("config.conf");
  const std::string port_line = "port = " + std::to_string(db_.params().port);
  config.replace(config.find(port_line), port_line.size(), "port = " + std::to_string(proxy.port()));
  dir_.write("config.conf", config);
  for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);
  const std::string ip = unique_loopback_address();
  add_node(ip, 2);
  HealthPage healthy(ip);
  healthy.set_status(200);
  Options o;
  o.db_connect_timeout = std::chrono::seconds(1);
  o.up_output = &up_;
  auto node = make_node(o);

  proxy.cut();
  watchdog_cycle(*node);
  EXPECT_EQ(log_.count("检查完毕"), 1);
  const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](auto& e) { return e.rfind("Checknode failed\n", 0) == 0; }));
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](auto& e) { return e.rfind("checkbadip failed\n", 0) == 0; }));
  EXPECT_EQ(node_status(ip), 2);

  proxy.restore();
  watchdog_cycle(*node);
  EXPECT_EQ(node_status(ip), 0) << "the next cycle works again on re-opened connections";
}

TEST(WatchdogProgramTest, RunsCyclesUntilSigterm) {
  murvo::testing::TestDatabase db;
  murvo::testing::TempDir dir;
  dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
  dir.write("config.conf", "[main]\nchat_id = 1\nbot_token = t\nnode_num = 1\ntelegram_api = http://127.0.0.1:9\n" +
                               db.mysql_section() + "[redis]\nhost = 127.0.0.1\nport = 1\n");
  murvo::testing::Process p(MURVO_CHANNELNODE_BIN, {}, dir.path());
  ASSERT_TRUE(p.wait_for_text(dir.file("murvo.log"), "检查完毕", std::chrono::seconds(60))) << dir.read("murvo.log");
  p.send_signal(SIGTERM);
  const auto r = p.wait(std::chrono::seconds(15));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string log = dir.read("murvo.log");
  EXPECT_NE(log.find("INFO  开始检测\n"), std::string::npos) << log;
}

TEST(WatchdogProgramTest, UnusableStartExitsWithTwo) {
  murvo::testing::TempDir dir;
  dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
  dir.write("config.conf", "[mysql]\nhost = 127.0.0.1\nport = 1\nuser = u\npasswd = hunter2\ndbname = d\n"
                           "[redis]\nhost = h\nport = 1\n[main]\nchat_id = 1\nbot_token = t\nnode_num = 1\n");
  const auto r = murvo::testing::run_process(MURVO_CHANNELNODE_BIN, {}, dir.path(), std::chrono::seconds(30));
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err.rfind("channelnode: cannot reach the inventory database: connect error 2002", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace channelnode
