/*
 * Runs the watchdog's checks against a real test database, loopback health pages and a stub
 * Telegram server, and compares the inventory, the alerts, the log and the Redis hashes
 * afterwards. The shared fixture points config.conf at the stub, whose handler notes each alert
 * together with the watched node's status at that moment, so tests can tell whether a swap came
 * before or after its alert. Most tests fill the tables, start health pages or inject failures,
 * then run Checknode, checkbadip or a whole watchdog_cycle on a fake clock. The guard against mass
 * swaps is also tested alone, and the last tests start the real binary to check its start-up
 * errors and its stop on SIGTERM.
 */
#include "watchdog/watchdog_program.h"

#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <set>
#include <sstream>

#include "inventory/swap_guard.h"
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
  // The text is taken to be the last parameter: everything after "&text=" (6 characters) is
  // decoded. A request without it gives an empty string, which then fails the comparison with the
  // expected alert.
  const auto at = r.target.find("&text=");
  const std::string encoded = at == std::string::npos ? "" : r.target.substr(at + 6);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Bytes are decoded one at a time, so "%E6%A3%80" becomes three bytes that together form one
    // UTF-8 character. An escape cut off at the end, such as "%4", fails the bounds test and is
    // copied as it stands. A plus sign is not turned into a space.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      out.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

// Every rule of the watchdog holds node by node (1) and with the nodes judged at once (the default).
class WatchdogTest : public murvo::testing::NodeManagerTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // The handler runs while the test's own thread is inside a check, so everything it shares with
  // the test is either behind mutex_, atomic, or set before the run.
  WatchdogTest() {
    telegram_.set_handler([this](const HttpStub::Request& r) {
      // Record what the inventory held when each alert arrived, to tell "swap, then alert" apart.
      std::lock_guard<std::mutex> lock(mutex_);
      alerts_.push_back(alert_text(r));
      // Pushed under the same lock as the alert, so states_[i] belongs to alerts_[i]. The value is
      // -1 when no node is watched. The status is read before the answer is returned, while the
      // sender is still waiting for it.
      states_.push_back(watched_.empty() ? -1 : node_status_on_own_connection(watched_));
      if (const std::int64_t seconds = advance_on_alert_.load()) (void)time_.sleep_seconds(seconds);
      HttpStub::Answer answer;
      answer.body = R"({"ok":true})";
      return answer;
    });
    std::string config = dir_.read("config.conf");
    config.replace(config.find("http://127.0.0.1:9"), 18, telegram_.base_url());
    dir_.write("config.conf", config);
  }

  Options watchdog_options() {
    Options o;
    // The first and second attempts get different limits, so a time-out message shows which
    // attempt it came from: 300 ms or 400 ms.
    o.watchdog.first_attempt_timeout = milliseconds(300);
    o.watchdog.retry_timeout = milliseconds(400);
    o.watchdog.recheck_timeout = milliseconds(300);
    o.watchdog.up_output = &up_;
    o.watchdog.watch_concurrency = GetParam();
    return o;
  }
  // An empty override leaves the attempts to real sockets. A set one is asked before each attempt,
  // and an error it returns takes the place of the request; nullopt lets the request go out.
  std::unique_ptr<ChannelNode> watchdog(AttemptOverride override = {}) {
    Options o = watchdog_options();
    o.watchdog.attempt_override = std::move(override);
    return make_node(o);
  }
  std::int64_t node_status_on_own_connection(const std::string& ip) {
    // Opens a connection of its own because the Telegram handler calls this from outside the
    // test's thread, where sharing the connection behind db_ would mix two conversations. An
    // address without a row gives -1, which is no status used here.
    auto c = murvo::db::Connection::open(db_.params());
    const auto r = c.run("SELECT status FROM node WHERE ip = ?", std::vector<Value>{ip});
    return r.rows.empty() ? -1 : std::get<std::int64_t>(r.rows[0][0]);
  }
  // A fresh case in a table: no alerts so far, and the rows of `tables` gone.
  void start_case(std::initializer_list<const char*> tables) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      alerts_.clear();
      states_.clear();
    }
    // A table name cannot be bound as a statement parameter, so it is joined into the text; the
    // callers pass fixed names. Tables left out keep their rows, which is why several tests use
    // new channel numbers in each case.
    for (const char* table : tables) db_.run(std::string("DELETE FROM ") + table);
  }
  std::vector<std::string> alerts() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can compare it while the handler is free
    // to add more.
    return alerts_;
  }
  // The probed address and the start of each alert about a node are the same text, so tests build
  // both from here.
  std::string page(const std::string& ip) { return "http://" + ip + ":12000/check.html"; }
  // A node in use serving one channel, and one spare to take its place.
  void in_use_node(const std::string& ip, int n) {
    // Status 1 is "in use", the state Checknode probes. Only the node, its channel and one route
    // are added; the spares that a swap takes are up to the caller.
    add_node(ip, 1);
    add_channel(cid(n), "c" + std::to_string(n), 1);
    add_route(cid(n), ip, std::string("12001"));
  }
  // `count` nodes in use as in_use_node makes them, channels 1 to `count`, and 8 spares (too many
  // for the low-spare warning) that are never probed.
  std::vector<std::string> in_use_nodes(int count) {
    for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);
    std::vector<std::string> ips;
    for (int n = 1; n <= count; ++n) {
      ips.push_back(unique_loopback_address());
      in_use_node(ips.back(), n);
    }
    return ips;
  }

  HttpStub telegram_;
  std::ostringstream up_;
  std::mutex mutex_;
  std::string watched_;             // set before the run
  std::atomic<std::int64_t> advance_on_alert_{0};  // the fake clock moves this far with each alert
  std::vector<std::string> alerts_;  // guarded by mutex_
  std::vector<std::int64_t> states_; // guarded by mutex_
};

// Any complete answer settles the matter on the first attempt: 200 and 404 leave the node in use,
// while 500 and 503 retire it (status 6). No pause is expected, because the wait belongs to the
// retry, and a retry is made only when a request fails without an answer.
TEST_P(WatchdogTest, FirstAttemptStatuses) {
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

  // The expected output follows the order in which the nodes were added. With many nodes judged at
  // once the answers may arrive in another order, so this also checks that reporting keeps to the
  // inventory's order.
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

// The node refuses the first request because nothing listens on its address yet. What happens
// during the pause decides the retry, and the kind of the second result decides whether the alert
// or the swap comes first.
TEST_P(WatchdogTest, RetryAfterAFailedFirstRequest) {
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
    // Only the node table is emptied between cases, so channels must not repeat: case 0 uses 1 and
    // 2, case 1 uses 3 and 4, and so on.
    in_use_node(ip, 1 + static_cast<int>(&c - cases) * 2);
    in_use_node(next, 2 + static_cast<int>(&c - cases) * 2);
    HealthPage next_page(next);
    next_page.set_status(200);
    watched_ = ip;
    std::unique_ptr<HealthPage> late;
    // Called in place of the real wait: the page starts listening during the fake pause, so the
    // first attempt is refused and the retry gets retry_status. Without a status nothing is
    // started and the retry is refused too.
    time_.on_sleep([&](std::int64_t) {
      if (c.retry_status) {
        late = std::make_unique<HealthPage>(ip);
        late->set_status(*c.retry_status);
      }
    });
    up_.str("");
    watchdog()->Checknode();

    // The pause before the retry is 10 seconds of fake time, so the test itself does not wait.
    EXPECT_EQ(time_.sleeps().back(), 10);
    EXPECT_EQ(node_status(ip), c.swapped ? 6 : 1);
    // A node that recovers on its retry stays in use, yet it is not printed in the list of nodes
    // that are up.
    EXPECT_EQ(up_.str(), next + "\n") << "only the next node is reported up, from its first attempt";
    const auto got = alerts();
    if (!c.swapped) {
      EXPECT_TRUE(got.empty());
    } else if (c.generic_alert) {
      EXPECT_EQ(got, std::vector<std::string>{page(ip) + "  访问不通"});
      // With a bad status the inventory still showed the node in use when the alert arrived; with
      // a failed connection, below, it was already retired.
      EXPECT_EQ(states_.at(0), 1) << "alert before swap";
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], page(ip) + ": connection refused");
      EXPECT_EQ(states_.at(0), 6) << "swap before alert";
      EXPECT_TRUE(log_.contains(page(ip) + ": connection refused"));
    }
    // The callback refers to c and late, which end with this iteration, so it must be removed
    // before the next case or the next sleep.
    time_.on_sleep(nullptr);
  }
}

// The address neither accepts nor refuses, so both attempts run out of time. The message names 400
// ms, the retry's limit, which shows that the last attempt supplies the description.
TEST_P(WatchdogTest, ConnectTimeOutOnBothTriesSwapsBeforeAlerting) {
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

// The limit lies between 5 and 6: five spares still bring the warning, six do not.
TEST_P(WatchdogTest, LowSpareWarningGoesOutBeforeAnyProbe) {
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
    // The first cycle retires the failing node, so the second finds nothing in use and sends the
    // warning alone. That gives three alerts for a low count: warning, node, warning.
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

TEST_P(WatchdogTest, NoNodeInUseSendsAtMostTheWarning) {
  // Both tables are empty: there are no spares to count and no nodes to probe, and the check must
  // still finish with just the warning.
  watchdog()->Checknode();
  EXPECT_EQ(alerts(), std::vector<std::string>{"备用IP数量为0,请补充IP"});
  EXPECT_EQ(up_.str(), "");
}

// Status 2 marks nodes waiting for a recheck. Only a 200 moves one back to the spares (status 0).
// A 404 is not enough here, although it keeps a node in use when Checknode probes it.
TEST_P(WatchdogTest, RecheckReturnsOnlyNodesAnswering200) {
  const std::string ok = unique_loopback_address(), missing = unique_loopback_address(),
                    unreachable = unique_loopback_address(), later = unique_loopback_address();
  // The unreachable node is added first, so the nodes after it show that its failure does not end
  // the recheck.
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

// Only the program goes through the proxy; the fixture reads the inventory directly, so the node's
// status can be checked even while the proxy is cut.
TEST_P(WatchdogTest, CycleSurvivesTheDatabaseGoingAwayAndRecovers) {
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
  Options o = watchdog_options();
  o.db_connect_timeout = std::chrono::seconds(1);
  auto node = make_node(o);

  proxy.cut();
  // The call must return normally although the database is gone. Both steps log a failure of their
  // own, so a failed Checknode does not keep checkbadip from being tried, and the closing line is
  // still written once.
  watchdog_cycle(*node);
  EXPECT_EQ(log_.count("检查完毕"), 1);
  const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](auto& e) { return e.rfind("Checknode failed\n", 0) == 0; }));
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](auto& e) { return e.rfind("checkbadip failed\n", 0) == 0; }));
  EXPECT_EQ(node_status(ip), 2);

  proxy.restore();
  // The same node object is used again, without a new start, so success here means that it
  // replaced its broken connections by itself.
  watchdog_cycle(*node);
  EXPECT_EQ(node_status(ip), 0) << "the next cycle works again on re-opened connections";
}

// Loopback cannot produce every kind of failure (host or network unreachable above all), so
// these cases give the attempts their failure through the prober's seam; the real sockets behind
// each kind are the HTTP client's own tests.
TEST_P(WatchdogTest, FailureSideDecidesTheSwap) {
  using murvo::HttpError;
  using murvo::HttpFailure;
  // These three stand for the three outcomes: a failure on the node's side leads to a swap, an
  // unreachable network counts towards one alert, and a local fault counts towards another.
  const HttpError host_unreachable(HttpFailure::kHostUnreachable, "no route to host");
  const HttpError net_unreachable(HttpFailure::kNetworkUnreachable, "network unreachable");
  const HttpError local(HttpFailure::kLocal, "out of file descriptors");
  struct Case {
    const char* label;
    HttpError first;
    // An empty value also sets the expected number of retries to 0, since a failure on the
    // checker's side is final at the first attempt.
    std::optional<HttpError> retry;  // nothing: no retry is to be made
    bool swapped;
    bool cut_off;   // counted in the network-unreachable alert
    bool own_side;  // counted in the checker's own failure alert
  } cases[] = {
      {"host unreachable twice", host_unreachable, host_unreachable, true, false, false},
      {"refused, then host unreachable", HttpError(HttpFailure::kRefused, "connection refused"), host_unreachable, true,
       false, false},
      {"retry without a complete answer", host_unreachable,
       HttpError(HttpFailure::kResponseTimeout, "no complete answer within 8 s"), true, false, false},
      {"retry with a broken answer", host_unreachable, HttpError(HttpFailure::kBrokenAnswer, "Recv failure"), true, false,
       false},
      {"retry failing otherwise", host_unreachable, HttpError(HttpFailure::kOther, "Could not resolve host"), true, false,
       false},
      {"network unreachable at once", net_unreachable, std::nullopt, false, true, false},
      {"network unreachable on the retry", host_unreachable, net_unreachable, false, true, false},
      {"our own side at once", local, std::nullopt, false, false, true},
      {"our own side on the retry", host_unreachable, local, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    { std::lock_guard<std::mutex> lock(mutex_); alerts_.clear(); states_.clear(); }
    db_.run("DELETE FROM node");
    for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);
    const std::string ip = unique_loopback_address();
    // Each case takes the channel with its own number, because the channel rows of earlier cases
    // are still there.
    in_use_node(ip, 1 + static_cast<int>(&c - cases));
    watched_ = ip;
    const std::size_t sleeps_before = time_.sleeps().size();
    // A plain int is enough: only one node is in use, so its attempts follow one another and
    // nothing else raises the count.
    int retries = 0;
    watchdog([&](const std::string&, int attempt) -> std::optional<HttpError> {
      if (attempt == 1) return c.first;
      ++retries;
      return c.retry;
    })->Checknode();

    EXPECT_EQ(retries, c.retry ? 1 : 0);
    EXPECT_EQ(time_.sleeps().size() - sleeps_before, c.retry ? 1u : 0u);
    EXPECT_EQ(node_status(ip), c.swapped ? 6 : 1);
    // The last attempt made decides the outcome and gives the wording. "Refused, then host
    // unreachable" is reported as no route to host, and a node that is unreachable at first but
    // fails locally on the retry is not swapped.
    const HttpError& last = c.retry ? *c.retry : c.first;
    const std::string description = page(ip) + ": " + last.what();
    std::vector<std::string> expected;
    if (c.swapped) expected.push_back(description);
    if (c.cut_off) expected.push_back("检测端网络不可达：本轮1个节点未能检测");
    if (c.own_side) expected.push_back(std::string("检测端故障：本轮1个节点未能检测：") + last.what());
    // Compares the whole list, so a swap sends only the node's description, and a failure on the
    // checker's side sends only the summary for the cycle.
    EXPECT_EQ(alerts(), expected);
    if (c.swapped) {
      EXPECT_EQ(states_.at(0), 6) << "swapped before the alert";
    }
    EXPECT_TRUE(log_.contains(description)) << "every failure is logged";
  }
}

// Two of the three nodes are cut off, and they share one alert with the count 2. Nothing is
// remembered between cycles: the second one sends the same alert again, since both nodes are still
// in use and are probed again.
TEST_P(WatchdogTest, NetworkUnreachableIsOneAlertPerCycle) {
  const std::vector<std::string> ips = in_use_nodes(3);
  HealthPage healthy(ips[1]);
  healthy.set_status(200);
  const auto override = [&](const std::string& page_url, int) -> std::optional<murvo::HttpError> {
    // Returning nullopt lets this node's request go out to the real page, so one node is judged
    // normally beside the two that are not.
    if (page_url == page(ips[1])) return std::nullopt;
    return murvo::HttpError(murvo::HttpFailure::kNetworkUnreachable, "network unreachable");
  };
  auto node = watchdog(override);
  node->Checknode();
  node->Checknode();
  const std::string alert = "检测端网络不可达：本轮2个节点未能检测";
  EXPECT_EQ(alerts(), (std::vector<std::string>{alert, alert}));
  EXPECT_EQ(log_.count(alert), 2) << "logged at error level too";
  for (const auto& ip : ips) EXPECT_EQ(node_status(ip), 1);
  EXPECT_EQ(up_.str(), ips[1] + "\n" + ips[1] + "\n");
}

// Failures on our own side other than "network unreachable" end the cycle with one alert of
// their own, naming the first one's description; both alerts can go out in one cycle.
TEST_P(WatchdogTest, OwnSideFailuresAreOneAlertPerCycle) {
  using murvo::HttpError;
  using murvo::HttpFailure;
  // Nodes 0 and 2 fail locally, node 2 only on its retry, and node 3 is cut off. The counts are
  // therefore 2 and 1, kept apart, and the local alert quotes node 0 because it comes first in the
  // inventory's order.
  const std::vector<std::string> ips = in_use_nodes(4);
  HealthPage healthy(ips[1]);
  healthy.set_status(200);
  const auto override = [&](const std::string& page_url, int attempt) -> std::optional<HttpError> {
    if (page_url == page(ips[0])) return HttpError(HttpFailure::kLocal, std::string(murvo::kNoSocketText));
    if (page_url == page(ips[2])) {
      if (attempt == 1) return HttpError(HttpFailure::kHostUnreachable, "no route to host");
      return HttpError(HttpFailure::kLocal, "could not connect: Cannot assign requested address");
    }
    if (page_url == page(ips[3])) return HttpError(HttpFailure::kNetworkUnreachable, "network unreachable");
    return std::nullopt;
  };
  auto node = watchdog(override);
  node->Checknode();
  node->Checknode();
  const std::string cut_off = "检测端网络不可达：本轮1个节点未能检测";
  const std::string own_side = "检测端故障：本轮2个节点未能检测：could not open a socket: out of file descriptors";
  // The network alert comes before the one about local faults, in both cycles. This order is part
  // of what is checked.
  EXPECT_EQ(alerts(), (std::vector<std::string>{cut_off, own_side, cut_off, own_side}));
  const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), own_side), 2) << "logged at error level too";
  EXPECT_EQ(std::count(errors.begin(), errors.end(), page(ips[2]) + ": could not connect: Cannot assign requested address"), 2)
      << "each node's failure logged as before";
  for (const auto& ip : ips) EXPECT_EQ(node_status(ip), 1);
}

// A judgement is acted on only while fresh: the first node's alert stands in for a slow step
// between judging and the second node's swap.
TEST_P(WatchdogTest, SwapOnAJudgementOlderThanTheLimitIsSkipped) {
  // Both nodes are judged at the same fake moment. The first one's alert then moves the clock by
  // 60 or 61 seconds, which is the age of the second judgement when its turn comes; 60 is still
  // allowed and 61 is not.
  struct Case {
    const char* label;
    std::int64_t seconds_per_alert;
    bool second_swapped_at_once;
  } cases[] = {{"60 s after judging is still fresh", 60, true}, {"61 s is too old", 61, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    start_case({"node"});
    for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);
    // Serving no channel, a failing node is retired without a spare, so nothing else is probed later.
    const std::string first = unique_loopback_address(), second = unique_loopback_address();
    add_node(first, 1);
    add_node(second, 1);
    HealthPage first_page(first), second_page(second);
    first_page.set_status(500);
    second_page.set_status(500);
    const std::string skipped = "swap of " + second + " skipped: judged " + std::to_string(c.seconds_per_alert) + " s ago";
    auto node = watchdog();
    advance_on_alert_ = c.seconds_per_alert;
    node->Checknode();

    // The first node is retired even though its own alert moved the clock past the limit, so its
    // age was checked before the alert went out.
    EXPECT_EQ(node_status(first), 6);
    EXPECT_EQ(node_status(second), c.second_swapped_at_once ? 6 : 1);
    std::vector<std::string> expected = {page(first) + "  访问不通"};
    if (c.second_swapped_at_once) expected.push_back(page(second) + "  访问不通");
    EXPECT_EQ(alerts(), expected) << "a skipped node is not alerted either";
    const auto warnings = log_.messages(log4cplus::WARN_LOG_LEVEL);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), skipped), c.second_swapped_at_once ? 0 : 1) << log_.dump();

    // The second node was left in use, so this cycle probes it again and acts on a new judgement.
    node->Checknode();
    EXPECT_EQ(node_status(second), 6) << "the next cycle judges again, and acts";
    // Set back to 0 so that alerts no longer move the clock once the case is over.
    advance_on_alert_ = 0;
  }
}

// An alert names the first 50 channels and how many there are; the error record beside it all.
TEST_P(WatchdogTest, AlertsOfANodeServingManyChannelsNameTheFirstFifty) {
  // Both follow-up alerts shorten their channel list in the same way: one for a node that could
  // not be replaced, the other for routes that could not be written to Redis after the swap.
  struct Case {
    const char* label;
    bool spares;  // with spares, Redis is down instead
  } cases[] = {{"no spare", false}, {"republication failed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    start_case({"node", "channel_node", "channel_info"});
    // write_config writes the file anew, so the stub's Telegram address has to be put in again
    // below. Without that the alerts would go to the placeholder and the list would stay empty.
    write_config(3, c.spares ? "1" : "");
    std::string config = dir_.read("config.conf");
    config.replace(config.find("http://127.0.0.1:9"), 18, telegram_.base_url());
    dir_.write("config.conf", config);
    if (c.spares) {
      for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);
    }
    const std::string ip = unique_loopback_address();
    add_node(ip, 1);
    std::string first_fifty, all;
    // The channels are added from 60 down to 1 while the lists below run from 1 to 60, so the
    // alert's order cannot come from the order of insertion.
    for (int n = 60; n >= 1; --n) {
      add_channel(cid(n), "c" + std::to_string(n), 1);
      add_route(cid(n), ip);
    }
    for (int n = 1; n <= 60; ++n) {
      if (n <= 50) first_fifty += (n > 1 ? "," : "") + std::to_string(cid(n));
      all += (n > 1 ? "," : "") + std::to_string(cid(n));
    }
    HealthPage failing(ip);
    failing.set_status(500);
    watchdog()->Checknode();

    const auto got = alerts();
    ASSERT_FALSE(got.empty());
    // The follow-up is the last alert. Before it come the node's own alert and, without spares,
    // the low-spare warning.
    const std::string& follow_up = got.back();
    const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
    if (!c.spares) {
      EXPECT_EQ(follow_up, ip + "无备用节点，渠道" + first_fifty + " 等60个仍指向该节点");
      EXPECT_EQ(std::count(errors.begin(), errors.end(), ip + "无备用节点，渠道" + all + "仍指向该节点"), 1) << log_.dump();
    } else {
      const std::string shown = "渠道路由未能更新：" + first_fifty + " 等60个 ";
      EXPECT_EQ(follow_up.rfind(shown, 0), 0u) << follow_up;
      // The error text from Redis is not fixed here. It is cut out of the alert and must appear
      // word for word in the error record, after the full list of channels.
      const std::string description = follow_up.substr(shown.size());
      EXPECT_FALSE(description.empty());
      EXPECT_EQ(std::count(errors.begin(), errors.end(), "渠道路由未能更新：" + all + " " + description), 1) << log_.dump();
    }
    // The shortened text must not be logged as an error; otherwise one event would leave two
    // records with different lists.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), follow_up), 0) << "the record names every channel";
  }
}

// What became of the swap is told right after the node's own alert.
TEST_P(WatchdogTest, SwapThatCannotBeDoneIsTold) {
  // The three faults strike at different points: before a spare is found, inside the database
  // transaction, and after its commit. What must be left in the inventory differs accordingly.
  enum class Fault { kNoSpare, kStatementRefused, kRedisDown };
  struct Case {
    const char* label;
    Fault fault;
    bool reachable;  // answers 500; otherwise host unreachable twice
  } cases[] = {
      {"no spare, after the status alert", Fault::kNoSpare, true},
      {"no spare, after the failure's description", Fault::kNoSpare, false},
      {"a statement of the unit refused", Fault::kStatementRefused, true},
      {"Redis down after the commit", Fault::kRedisDown, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    { std::lock_guard<std::mutex> lock(mutex_); alerts_.clear(); states_.clear(); }
    db_.run("DELETE FROM node");
    db_.run("DELETE FROM channel_node");
    // Removes the trigger left by the refused case, which would otherwise block the swap in the
    // Redis case that follows it.
    db_.run("DROP TRIGGER IF EXISTS refuse_moves");
    write_config(3, c.fault == Fault::kRedisDown ? "1" : "");
    std::string config = dir_.read("config.conf");
    config.replace(config.find("http://127.0.0.1:9"), 18, telegram_.base_url());
    dir_.write("config.conf", config);
    // Gives 10, 20, 30 and 40, so the channels n + 2 and n + 5 are new in each case although
    // channel_info is not emptied.
    const int n = 10 * (1 + static_cast<int>(&c - cases));
    const std::string ip = unique_loopback_address();
    add_node(ip, 1);
    // Channel n + 5 is added before n + 2, and n + 2 gets two routes. The alert must still name
    // each channel once, the lower number first.
    for (int k : {5, 2}) {
      db_.run("INSERT IGNORE INTO channel_info (channel_id, channel_name, status) VALUES (?, 'c', 1)", {cid(n + k)});
    }
    add_route(cid(n + 5), ip);
    add_route(cid(n + 2), ip);
    add_route(cid(n + 2), ip, std::string("12002"));
    const bool spares = c.fault != Fault::kNoSpare;
    if (spares) {
      for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);
    }
    if (c.fault == Fault::kStatementRefused) {
      // Any change to a route now raises an error inside the swap, which has to undo the changes
      // already made to the node and to the spare.
      db_.run("CREATE TRIGGER refuse_moves BEFORE UPDATE ON channel_node FOR EACH ROW "
              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'");
    }
    std::unique_ptr<HealthPage> answering;
    AttemptOverride override;
    if (c.reachable) {
      answering = std::make_unique<HealthPage>(ip);
      answering->set_status(500);
    } else {
      override = [](const std::string&, int) {
        return std::optional<murvo::HttpError>(murvo::HttpError(murvo::HttpFailure::kHostUnreachable, "no route to host"));
      };
    }
    watchdog(override)->Checknode();

    const std::string ids = std::to_string(cid(n + 2)) + "," + std::to_string(cid(n + 5));
    // Holds what precedes the follow-up: the warning when there are no spares, then the node's own
    // alert in the wording that fits its failure.
    std::vector<std::string> expected;
    if (!spares) expected.push_back("备用IP数量为0,请补充IP");
    if (c.reachable) expected.push_back(page(ip) + "  访问不通");
    else expected.push_back(page(ip) + ": no route to host");
    const auto got = alerts();
    // The size is asserted first because the next lines take the last element off and read it; on
    // an empty list that would be undefined.
    ASSERT_EQ(got.size(), expected.size() + 1) << ::testing::PrintToString(got);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), expected);
    const std::string& follow_up = got.back();
    switch (c.fault) {
      case Fault::kNoSpare:
        EXPECT_EQ(follow_up, ip + "无备用节点，渠道" + ids + "仍指向该节点");
        // Without a spare the node is retired all the same, and its routes go on pointing at it.
        // This is the state from which the next test starts.
        EXPECT_EQ(node_status(ip), 6);
        break;
      case Fault::kStatementRefused:
        EXPECT_EQ(follow_up.rfind(ip + "更换失败：", 0), 0u) << follow_up;
        EXPECT_NE(follow_up.find("refused by the test"), std::string::npos) << follow_up;
        EXPECT_EQ(node_status(ip), 1) << "nothing retired";
        EXPECT_EQ(std::get<std::int64_t>(db_.run("SELECT COUNT(*) FROM node WHERE status = 0").rows[0][0]), 8)
            << "no spare taken";
        break;
      case Fault::kRedisDown:
        // The database change is already committed when Redis fails, so the node stays retired and
        // only the route hashes are behind.
        EXPECT_EQ(follow_up.rfind("渠道路由未能更新：" + ids + " ", 0), 0u) << follow_up;
        EXPECT_EQ(node_status(ip), 6) << "the inventory change stands";
        break;
    }
    EXPECT_TRUE(log_.contains(follow_up)) << "logged at error level too";
  }
  db_.run("DROP TRIGGER IF EXISTS refuse_moves");
}

// A stranded node is retired (status 6) while a route still names it. Checknode does not probe it
// any more, so a later part of the cycle has to move its channels once there is a spare.
TEST_P(WatchdogTest, StrandedNodesAreSwappedOnceSparesExist) {
  const std::string stranded = "203.0.113.9";
  add_node(stranded, 6);
  add_channel(cid(1), "c1", 1);
  add_route(cid(1), stranded, std::string("12001"));
  auto node = watchdog();

  watchdog_cycle(*node);
  EXPECT_EQ(db_.run("SELECT node_ip FROM channel_node WHERE channel_id = ?", {cid(1)}).rows[0][0], Value{stranded})
      << "no spare: nothing changes";
  EXPECT_EQ(log_.count("stranded " + stranded + " swapped for "), 0);

  // The same node object runs a second cycle with exactly one spare, so the outcome is fixed: that
  // address takes over the route and becomes status 1.
  add_node("198.51.100.77", 0);
  watchdog_cycle(*node);
  EXPECT_EQ(db_.run("SELECT node_ip FROM channel_node WHERE channel_id = ?", {cid(1)}).rows[0][0],
            Value{std::string("198.51.100.77")});
  EXPECT_EQ(node_status("198.51.100.77"), 1);
  EXPECT_EQ(log_.count("stranded " + stranded + " swapped for 198.51.100.77"), 1) << log_.dump();
  // The Redis hash is written along with the route: the address changes, while port 12001 and the
  // channel code stay.
  EXPECT_EQ(hash(std::to_string(cid(1))),
            (std::vector<std::pair<std::string, std::string>>{
                {"url1", "http://198.51.100.77:12001/proj.html?k=KEY&channelCode=c1"}}));
}

TEST_P(WatchdogTest, CycleRepairsRouteHashesUnlessTurnedOff) {
  for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);
  add_channel(cid(1), "c1", 1, domain("one.example"));
  // This address has no row in the node table, so it is neither probed nor swapped, and a change
  // in the hashes can only come from the repair step.
  add_route(cid(1), "192.0.2.10", std::string("12001"));
  const std::vector<std::pair<std::string, std::string>> right = {
      {"url1", "http://192.0.2.10:12001/proj.html?k=KEY&channelCode=c1"}};
  auto node = watchdog();
  struct Case {
    const char* label;
    bool repair;
  } cases[] = {{"repair_routes = False leaves them", false}, {"repaired", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One hash is wrong and the other missing, both set up again for each case, so the repair has
    // to handle either kind of damage.
    set_hash(std::to_string(cid(1)), {{"url1", "http://203.0.113.1:12001/stale"}});
    redis_.del(domain("one.example"));
    // The settings are passed with each cycle, so one node object serves both cases. The case
    // without repair comes first and must leave the wrong hash and the missing one as they are.
    WatchdogSettings settings;
    settings.repair_routes = c.repair;
    watchdog_cycle(*node, settings);
    if (c.repair) {
      EXPECT_EQ(hash(std::to_string(cid(1))), right);
      EXPECT_EQ(hash(domain("one.example")), right);
      EXPECT_TRUE(log_.contains("route hashes of channel " + std::to_string(cid(1)) + " repaired: ")) << log_.dump();
    } else {
      EXPECT_EQ(hash(std::to_string(cid(1))),
                (std::vector<std::pair<std::string, std::string>>{{"url1", "http://203.0.113.1:12001/stale"}}));
      EXPECT_TRUE(hash(domain("one.example")).empty());
    }
  }
}

// The share must be exceeded, not just reached: 6 of 10 is held and 5 of 10 is not. Two of two is
// let through in spite of its 100%, so small groups can still be swapped. With a share of 100
// nothing can exceed it.
TEST(SwapGuardTest, HoldsWhenManyFailOrNoReferenceAnswers) {
  const auto addresses = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i <= n; ++i) out.push_back("192.0.2." + std::to_string(i));
    return out;
  };
  struct Case {
    const char* label;
    std::size_t failing, judged;
    std::int64_t share;
    // Has three states: nullopt when there is no result from reference addresses, false when none
    // answered, true when they did. False holds even a single failing node, but with no failing
    // node there is nothing to hold.
    std::optional<bool> references;
    const char* alert;  // nothing: not held
  } cases[] = {
      {"6 of 10 is over half", 6, 10, 50, std::nullopt,
       "检测异常：本轮6/10个在用节点不通，超过50%，本轮未更换节点：192.0.2.1,192.0.2.2,192.0.2.3,192.0.2.4,192.0.2.5,192.0.2.6"},
      {"5 of 10 is not", 5, 10, 50, std::nullopt, nullptr},
      {"2 of 2: fewer than 3", 2, 2, 50, std::nullopt, nullptr},
      {"3 of 3", 3, 3, 50, std::nullopt, "检测异常：本轮3/3个在用节点不通，超过50%，本轮未更换节点：192.0.2.1,192.0.2.2,192.0.2.3"},
      {"100 turns it off", 10, 10, 100, std::nullopt, nullptr},
      {"references down, one failing", 1, 10, 50, false, "检测异常：参考地址均不可达，本轮未更换节点"},
      {"references up", 1, 10, 50, true, nullptr},
      {"references down, none failing", 0, 10, 50, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const GuardDecision d = SwapGuard(c.share).decide(addresses(c.failing), c.judged, c.references);
    // The decision and its text must agree: a cycle that is let through carries an empty alert.
    EXPECT_EQ(d.hold, c.alert != nullptr);
    EXPECT_EQ(d.alert, c.alert ? c.alert : "");
  }
  // 25 of 30 is about 83%, so it is held. The list stops after 20 addresses and then gives the
  // total, 25.
  const GuardDecision cut = SwapGuard(50).decide(addresses(25), 30, std::nullopt);
  std::string first20;
  for (int i = 1; i <= 20; ++i) first20 += (i > 1 ? "," : "") + std::string("192.0.2.") + std::to_string(i);
  EXPECT_EQ(cut.alert, "检测异常：本轮25/30个在用节点不通，超过50%，本轮未更换节点：" + first20 + " 等25个");
}

// The guard between judging and acting, end to end: nodes that cannot be reached through the
// seam, the others answering 200.
TEST_P(WatchdogTest, MassSwapGuardHoldsTheCycle) {
  // Of `nodes`, the first `unreachable` fail on the far side, the next `own_side` on our own side
  // and the next `cut_off` with "network unreachable"; the rest answer 200.
  struct Case {
    const char* label;
    int nodes, unreachable;
    std::int64_t share;
    bool references_down;
    bool held;
    // These nodes get no verdict and must not enlarge the total. With 4 unreachable and 3 without
    // a verdict the share is 4 of 7, about 57%, and is held; counted over all 10 it would be 40%
    // and pass.
    int own_side = 0, cut_off = 0;
  } cases[] = {
      {"6 of 10 unreachable", 10, 6, 50, false, true},
      {"5 of 10 unreachable", 10, 5, 50, false, false},
      {"2 of 2 unreachable", 2, 2, 50, false, false},
      {"guard off", 10, 10, 100, false, false},
      {"reference addresses down, 1 failing", 4, 1, 50, true, true},
      {"25 of 30", 30, 25, 50, false, true},
      {"4 of the 7 with a verdict, 3 on our own side", 10, 4, 50, false, true, 3, 0},
      {"4 of the 7 with a verdict, 3 cut off", 10, 4, 50, false, true, 0, 3},
      {"3 of the 6 with a verdict is not over half", 10, 3, 50, false, false, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    start_case({"node", "channel_node", "node_event"});
    // Forty spares cover the largest swap, 10 nodes with the guard off, and leave 30, so neither a
    // shortage nor its warning adds alerts.
    for (int i = 0; i < 40; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);
    std::vector<std::string> ips, failing;
    std::set<std::string> own_side, cut_off;
    std::vector<std::unique_ptr<HealthPage>> pages;
    // The bases are 100, 200 and so on. With at most 30 nodes in a case the channel numbers never
    // meet those of earlier cases, whose channel rows remain.
    const int base = 100 * (1 + static_cast<int>(&c - cases));
    for (int n = 0; n < c.nodes; ++n) {
      ips.push_back(unique_loopback_address());
      in_use_node(ips.back(), base + n);
      if (n < c.unreachable) {
        failing.push_back(ips.back());
      } else if (n < c.unreachable + c.own_side) {
        own_side.insert(page(ips.back()));
      } else if (n < c.unreachable + c.own_side + c.cut_off) {
        cut_off.insert(page(ips.back()));
      } else {
        pages.push_back(std::make_unique<HealthPage>(ips.back()));
        pages.back()->set_status(200);
      }
    }
    Options o = watchdog_options();
    o.watchdog.max_swap_share = c.share;
    // Two loopback ports on which nothing is expected to listen, so both references are refused
    // and the guard gets "none reachable".
    if (c.references_down) o.watchdog.reference_urls = {"http://127.0.0.1:1/", "http://127.0.0.1:2/"};
    const std::set<std::string> down(failing.begin(), failing.end());
    // Captures the sets by reference. They are filled before the run and only read during it, so
    // attempts made at the same time can use them without a lock.
    o.watchdog.attempt_override = [&](const std::string& url, int) -> std::optional<murvo::HttpError> {
      for (const auto& ip : down) {
        if (url == page(ip)) return murvo::HttpError(murvo::HttpFailure::kHostUnreachable, "no route to host");
      }
      if (own_side.count(url)) return murvo::HttpError(murvo::HttpFailure::kLocal, std::string(murvo::kNoSocketText));
      if (cut_off.count(url)) return murvo::HttpError(murvo::HttpFailure::kNetworkUnreachable, "network unreachable");
      return std::nullopt;
    };
    make_node(o)->Checknode();

    auto got = alerts();
    // The checker's own alerts end the cycle, whatever the guard decided.
    std::vector<std::string> checker_alerts;
    if (c.cut_off > 0) checker_alerts.push_back("检测端网络不可达：本轮" + std::to_string(c.cut_off) + "个节点未能检测");
    if (c.own_side > 0) {
      checker_alerts.push_back("检测端故障：本轮" + std::to_string(c.own_side) + "个节点未能检测：" +
                               std::string(murvo::kNoSocketText));
    }
    ASSERT_GE(got.size(), checker_alerts.size());
    // The checker's alerts are compared at the end of the list and then removed, so what remains
    // is either the guard's single alert or one alert for each swapped node.
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(checker_alerts.size()), got.end()),
              checker_alerts);
    got.resize(got.size() - checker_alerts.size());
    for (const auto& ip : failing) EXPECT_EQ(node_status(ip), c.held ? 1 : 6) << ip;
    const auto events = db_.run("SELECT event, reason FROM node_event WHERE event = 'guard_held'").rows;
    // The total in the guard's alert counts only judged nodes: 10 nodes with 3 on the checker's
    // own side give "4/7".
    const int with_verdict = c.nodes - c.own_side - c.cut_off;
    if (c.held) {
      ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
      EXPECT_EQ(got[0].rfind("检测异常：", 0), 0u) << got[0];
      if (c.references_down) {
        EXPECT_EQ(got[0], "检测异常：参考地址均不可达，本轮未更换节点");
      } else {
        std::string shown;
        for (std::size_t i = 0; i < failing.size() && i < 20; ++i) shown += (i ? "," : "") + failing[i];
        if (failing.size() > 20) shown += " 等" + std::to_string(failing.size()) + "个";
        EXPECT_EQ(got[0], "检测异常：本轮" + std::to_string(c.unreachable) + "/" + std::to_string(with_verdict) +
                              "个在用节点不通，超过50%，本轮未更换节点：" + shown);
      }
      for (const auto& ip : failing) EXPECT_TRUE(log_.contains(page(ip) + ": no route to host")) << "logged as usual";
      // A held cycle leaves one guard_held event, however many nodes were spared.
      EXPECT_EQ(events.size(), 1u) << "recorded in the audit trail";
    } else {
      EXPECT_EQ(got.size(), failing.size()) << "each swapped node alerted";
      EXPECT_TRUE(events.empty());
    }
  }
}

// Sets up work for each step of a cycle: a failing node, one ready to return, a stranded one and a
// stale hash. The run must report all four and write nothing.
TEST_P(WatchdogTest, DryCycleChangesNothingAndSaysWhatItWouldDo) {
  for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);
  const std::string failing = unique_loopback_address(), recheck = unique_loopback_address();
  in_use_node(failing, 1);
  add_node(recheck, 2);
  add_node("203.0.113.9", 6);
  add_channel(cid(2), "c2", 1);
  add_route(cid(2), "203.0.113.9", std::string("12009"));  // stranded
  HealthPage bad(failing), back(recheck);
  bad.set_status(503);
  back.set_status(200);
  set_hash(std::to_string(cid(2)), {{"url1", "stale"}});
  // Joins the node states, the routes, the hashes and the number of audit events into one string.
  // The queries are ordered, so equal contents give equal strings.
  const auto dump = [&] {
    std::string out;
    for (const auto& r : db_.run("SELECT ip, status FROM node ORDER BY ip").rows) {
      out += std::get<std::string>(r[0]) + "=" + std::to_string(std::get<std::int64_t>(r[1])) + ";";
    }
    for (const auto& r : db_.run("SELECT channel_id, node_ip FROM channel_node ORDER BY id").rows) {
      out += std::to_string(std::get<std::int64_t>(r[0])) + ":" + std::get<std::string>(r[1]) + ";";
    }
    for (int n : {1, 2}) {
      for (const auto& [f, v] : hash(std::to_string(cid(n)))) out += f + "=" + v + ";";
    }
    out += std::to_string(std::get<std::int64_t>(db_.run("SELECT COUNT(*) FROM node_event").rows[0][0]));
    return out;
  };
  const std::string before = dump();
  Options o = watchdog_options();
  o.dry_run = true;
  auto node = make_node(o);
  watchdog_cycle(*node);
  EXPECT_EQ(dump(), before);
  // The alert is still sent, marked with a prefix, so a dry run does reach the chat.
  EXPECT_EQ(alerts(), std::vector<std::string>{"[dry-run] " + page(failing) + "  访问不通"});
  EXPECT_TRUE(log_.contains("dry run: would swap " + failing + " for 198.51.100.1 in channels " + std::to_string(cid(1))))
      << log_.dump();
  EXPECT_TRUE(log_.contains("dry run: would swap 203.0.113.9 for 198.51.100.1 in channels " + std::to_string(cid(2))));
  EXPECT_TRUE(log_.contains("dry run: would return " + recheck + " to the spares"));
  EXPECT_TRUE(log_.contains("dry run: would repair route hashes of channel " + std::to_string(cid(2))));
}

TEST_P(WatchdogTest, ReturnsAndRepairsAreRecordedInTheAuditTrail) {
  const std::string recheck = unique_loopback_address();
  add_node(recheck, 2);
  HealthPage back(recheck);
  back.set_status(200);
  add_channel(cid(1), "c1", 1);
  add_route(cid(1), "192.0.2.10", std::string("12001"));
  set_hash(std::to_string(cid(1)), {{"url1", "stale"}});
  watchdog_cycle(*watchdog());
  // Reading by id gives the order of writing: the returned node comes before the repaired routes.
  // Exactly two rows also means that the low-spare warning leaves no event.
  const auto rows = db_.run("SELECT actor, event, node_ip, channels FROM node_event ORDER BY id").rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value{std::string("channelnode")});
  EXPECT_EQ(rows[0][1], Value{std::string("returned_to_spare")});
  EXPECT_EQ(rows[0][2], Value{recheck});
  EXPECT_EQ(rows[1][1], Value{std::string("routes_repaired")});
  // The channels column holds a list in brackets, even for a single channel.
  EXPECT_EQ(rows[1][3], Value{"[" + std::to_string(cid(1)) + "]"});
}

// Runs each TEST_P twice, and the suffix concurrency1 or concurrency256 in the test name tells
// which setting failed.
INSTANTIATE_TEST_SUITE_P(Concurrency, WatchdogTest, ::testing::Values(std::size_t{1}, std::size_t{256}),
                         [](const auto& info) { return "concurrency" + std::to_string(info.param); });

TEST(WatchdogProgramTest, RunsCyclesUntilSigterm) {
  murvo::testing::TestDatabase db;
  murvo::testing::TempDir dir;
  dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
  // Redis and Telegram point at ports where nothing is expected to answer. The inventory is
  // reachable, and that has to be enough for the program to start and finish a cycle.
  dir.write("config.conf", "[main]\nverify_spares = False\nchat_id = 1\nbot_token = t\nnode_num = 1\ntelegram_api = http://127.0.0.1:9\n" +
                               db.mysql_section() + "[redis]\nhost = 127.0.0.1\nport = 1\n");
  murvo::testing::Process p(MURVO_CHANNELNODE_BIN, {}, dir.path());
  // Waits for the line that closes a cycle before sending the signal, so the stop reaches a
  // program that is already running its loop. It must then exit with 0 within 15 seconds.
  ASSERT_TRUE(p.wait_for_text(dir.file("murvo.log"), "检查完毕", std::chrono::seconds(60))) << dir.read("murvo.log");
  p.send_signal(SIGTERM);
  const auto r = p.wait(std::chrono::seconds(15));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string log = dir.read("murvo.log");
  EXPECT_NE(log.find("INFO  开始检测\n"), std::string::npos) << log;
}

// Only the exact words True and False are accepted, so lower case and an empty value are refused.
// For numbers the table tries the values just outside 1 to 1000 and one with trailing letters.
TEST(WatchdogProgramTest, StrictSettingsStopTheStart) {
  struct Case {
    const char* line;
    const char* shown;
  } cases[] = {
      {"repair_routes = yes\n", "[main] repair_routes: 'yes' is neither True nor False"},
      {"repair_routes = true\n", "[main] repair_routes: 'true' is neither True nor False"},
      {"print_up_nodes = no\n", "[main] print_up_nodes: 'no' is neither True nor False"},
      {"print_up_nodes = false\n", "[main] print_up_nodes: 'false' is neither True nor False"},
      {"print_up_nodes =\n", "[main] print_up_nodes: '' is neither True nor False"},
      {"watch_concurrency = 0\n", "[main] watch_concurrency: '0' is not a whole number from 1 to 1000"},
      {"watch_concurrency = 1001\n", "[main] watch_concurrency: '1001' is not a whole number from 1 to 1000"},
      {"watch_concurrency = 8x\n", "[main] watch_concurrency: '8x' is not a whole number from 1 to 1000"},
      {"", "[redis] port: '6379x' is not a port number from 1 to 65535"},
  };
  // The database is real and reachable, so a refused start can only come from the setting under
  // test.
  murvo::testing::TestDatabase db;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    murvo::testing::TempDir dir;
    dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    // The case with an empty line has no bad [main] setting; it breaks the Redis port instead. The
    // others get a well-formed port, so their own line is the one reported.
    const std::string redis_port = std::string(c.line).empty() ? "6379x" : "1";
    dir.write("config.conf", "[main]\nchat_id = 1\nbot_token = t\nnode_num = 1\n" + std::string(c.line) +
                                 db.mysql_section() + "[redis]\nhost = 127.0.0.1\nport = " + redis_port + "\n");
    const auto r = murvo::testing::run_process(MURVO_CHANNELNODE_BIN, {}, dir.path(), std::chrono::seconds(30));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    // Exactly one line break: the user gets a single message that names the section, the key and
    // the refused value.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// An unreachable inventory at the start ends the program with 2, unlike an outage during the loop,
// which a cycle survives.
TEST(WatchdogProgramTest, UnusableStartExitsWithTwo) {
  murvo::testing::TempDir dir;
  dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
  dir.write("config.conf", "[mysql]\nhost = 127.0.0.1\nport = 1\nuser = u\npasswd = hunter2\ndbname = d\n"
                           "[redis]\nhost = h\nport = 1\n[main]\nchat_id = 1\nbot_token = t\nnode_num = 1\n");
  const auto r = murvo::testing::run_process(MURVO_CHANNELNODE_BIN, {}, dir.path(), std::chrono::seconds(30));
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err.rfind("channelnode: cannot reach the inventory database 127.0.0.1:1: connect error 2002", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  // The message names the host and port but must not contain the configured password.
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace channelnode
