// The counters move where the events happen: the verdict's outcomes and polls, the swap cap's
// withheld swaps, and the watchdog's probes, node counts and swaps.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "watchdog/watchdog_program.h"
#include "common/inventory.h"
#include "common/metrics_catalog.h"
#include "murvonode/swap_cap.h"
#include "murvonode/verdict.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/health_page.h"
#include "tests/support/http_stub.h"
#include "tests/support/log_capture.h"
#include "tests/support/node_manager_fixture.h"

namespace {

namespace inv = murvo::inventory;
using murvo::testing::HttpStub;

// Fields of the answer other than status and body keep the stub's defaults.
HttpStub::Answer reply(int status, std::string body) {
  HttpStub::Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// Looks the counter up by the same name and labels the code under test has to use, so a count made
// under another label reads as 0 here. The result is a double to compare directly with the tables'
// expected values.
double value(murvo::Metrics& metrics, std::string_view name, const murvo::Labels& labels = {}) {
  return static_cast<double>(metrics.counter(name, labels).value());
}

// Each row scripts the probe service so that one verdict ends in the row's outcome, then checks
// the outcome counter, the number of polls and whether a swap was asked for. The stubs, the clock
// and the metrics are new for each row, so every count starts from zero.
TEST(MetricsCountingTest, EachVerdictCountsItsOutcomeAndItsPolls) {
  struct Case {
    const char* outcome;
    const char* creation;
    // Answers to the requests other than the creation, in order. The list is empty only where the
    // creation itself is refused, a row that expects no polls.
    std::vector<HttpStub::Answer> results;  // the last one repeats
    double polls;
  } cases[] = {
      {"passed", R"({"error_code":0,"data":{"id":1}})", {reply(200, R"({"done":true,"list":[]})")}, 1},
      {"alerted", R"({"error_code":0,"data":{"id":1}})",
       {reply(200, R"({"done":false,"list":[]})"), reply(200, R"({"done":true,"list":[{"node_name":"a","http_code":500}]})")}, 2},
      {"refused", R"({"error_code":7,"msg":"no credit"})", {}, 0},
      {"failed", R"({"error_code":0,"data":{"id":1}})", {reply(200, R"({"list":[]})")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    murvo::testing::LogCapture log;
    murvo::testing::FakeTimeSource time;
    HttpStub probe, telegram;
    std::size_t fetches = 0;
    probe.set_handler([&](const HttpStub::Request& r) {
      if (r.path == "/v3/task/create/curl") return reply(200, c.creation);
      // The index stops at the last entry. In the "alerted" row the first poll gets "done":false,
      // the second gets the finished list with the 500, and a third would get that list again, so
      // the expected count of 2 shows that polling ended there.
      return c.results[std::min(fetches++, c.results.size() - 1)];
    });
    telegram.set_handler([](const HttpStub::Request&) { return reply(200, R"({"ok":true})"); });
    murvo::Metrics metrics;
    murvo::declare_daemon_metrics(metrics, murvo::Daemon::kScheduler, nullptr);
    murvonode::Settings settings;
    settings.chat_id = -1;
    settings.http_codes = {"200"};
    settings.bad_nodes = {""};
    settings.key = "0123456789abcdef0123456789abcdef";
    settings.bot_token = "1:t";
    // Both services are replaced by local stubs, so neither the task nor the alert leaves the
    // machine.
    settings.probe_api = probe.base_url();
    settings.telegram_api = telegram.base_url();
    settings.metrics = &metrics;
    std::ostringstream waiting;
    int swaps = 0;
    // The swap function only counts its calls; no node is changed in this test.
    const murvonode::Verdict verdict(settings, time, [&](const std::string&, const std::string&) { ++swaps; },
                                     murvo::HttpTimeouts{std::chrono::seconds(2), std::chrono::seconds(5)}, waiting);
    verdict.Check("203.0.113.7", 1);
    // All four outcomes are read in every row, so a verdict counted under a second label as well
    // fails, not just one counted under the wrong label.
    for (const char* outcome : {"passed", "alerted", "refused", "failed"}) {
      SCOPED_TRACE(outcome);
      EXPECT_EQ(value(metrics, murvo::metric::kVerdicts, murvo::label("outcome", outcome)),
                std::string(outcome) == c.outcome ? 1 : 0);
    }
    EXPECT_EQ(value(metrics, murvo::metric::kProbePolls), c.polls);
    // Only the "alerted" row may ask for a swap. A refused creation or an answer without "done"
    // must not replace a node.
    EXPECT_EQ(swaps, std::string(c.outcome) == "alerted" ? 1 : 0);
  }
}

// Five swaps are asked for, each with another address. Three reach the inner function and two are
// counted as withheld, so every request is accounted for: 3 + 2 = 5.
TEST(MetricsCountingTest, SwapsPastTheCapCountAsWithheld) {
  murvo::testing::LogCapture log;
  murvo::testing::FakeTimeSource time;
  HttpStub telegram;
  murvo::Metrics metrics;
  murvo::declare_daemon_metrics(metrics, murvo::Daemon::kScheduler, nullptr);
  murvonode::Settings settings;
  settings.telegram_api = telegram.base_url();
  settings.metrics = &metrics;
  murvonode::SwapCap cap(50);
  cap.start_run({});
  int made = 0;
  // capped_swap wraps the counting function, so `made` grows only for the swaps the cap lets
  // through.
  const murvonode::SwapFunction swap =
      murvonode::capped_swap(cap, settings, time, [&](const std::string&, const std::string&) { ++made; });
  for (int i = 0; i < 5; ++i) swap("203.0.113." + std::to_string(i), "r");
  EXPECT_EQ(made, 3);
  EXPECT_EQ(value(metrics, murvo::metric::kSwaps, murvo::label("outcome", "withheld")), 2);
}

// The test never touches a counter itself. The sender is handed to declare_daemon_metrics, and
// what its three sends did has to show in the text written afterwards.
TEST(MetricsCountingTest, AlertCountersAreReadFromTheSender) {
  murvo::testing::LogCapture log;
  murvo::testing::FakeTimeSource time;
  HttpStub telegram;
  telegram.set_handler([](const HttpStub::Request& r) {
    // The alert's text decides its fate: only "refused" gets a 400, so one run yields both
    // outcomes.
    return r.query_parameter("text") == std::optional<std::string>("refused") ? reply(400, R"({"ok":false})")
                                                                              : reply(200, R"({"ok":true})");
  });
  auto sender = std::make_shared<murvo::AlertSender>(time, murvo::TelegramAnswer::kDrop);
  murvo::Metrics metrics;
  murvo::declare_daemon_metrics(metrics, murvo::Daemon::kWatchdog, sender);
  const murvo::TelegramTarget target{telegram.base_url(), "1:t", "-1"};
  // A second apart, so the pace lets each go at once and alone.
  sender->send(target, "one");
  ASSERT_TRUE(time.sleep_seconds(1));
  sender->send(target, "two");
  ASSERT_TRUE(time.sleep_seconds(1));
  sender->send(target, "refused");
  // Three alerts were made, two were accepted and one was refused: made is 3, messages is 2, and
  // sent 2 plus failed 1 gives 3 again.
  const std::string text = murvo::write_exposition(metrics);
  // The line feed at the end of each pattern pins the whole number: "3\n" does not match a value
  // of 30.
  for (const char* line : {"murvo_alerts_made_total 3\n", "murvo_alert_messages_total 2\n", "murvo_alerts_per_message 1\n",
                           "murvo_alert_oldest_wait_seconds 0\n", "murvo_alert_rate_limited_total 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_NE(text.find("murvo_alerts_total{outcome=\"sent\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("murvo_alerts_total{outcome=\"failed\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("murvo_alert_queue_length 0\n"), std::string::npos) << text;
  // "1:t" is the bot token in the target, and it must not appear anywhere in the exposition.
  EXPECT_EQ(text.find("1:t"), std::string::npos) << text;
  sender->stop();
}

class WatchdogCountingTest : public murvo::testing::NodeManagerTest {};

// One cycle over four nodes: `up` answers, `bad` answers 500, and `spare` and `old` have no page
// at all. Zero unreachable probes therefore also shows that the spare and the retired node were
// not probed.
TEST_F(WatchdogCountingTest, ACycleCountsItsProbesNodesAndSwaps) {
  const std::string up = murvo::testing::unique_loopback_address();
  const std::string bad = murvo::testing::unique_loopback_address();
  const std::string spare = murvo::testing::unique_loopback_address();
  const std::string old = murvo::testing::unique_loopback_address();
  murvo::testing::HealthPage up_page(up), bad_page(bad);
  bad_page.set_status(500);
  add_node(up, inv::code(inv::NodeStatus::kInUse));
  add_node(bad, inv::code(inv::NodeStatus::kInUse));
  add_node(spare, inv::code(inv::NodeStatus::kSpare));
  add_node(old, inv::code(inv::NodeStatus::kRetired));
  add_channel(cid(1), "c1", 1, domain("a"));
  // The channel's route points to the failing node, so the cycle has something to move when it
  // swaps.
  add_route(cid(1), bad);

  murvo::Metrics metrics;
  murvo::declare_daemon_metrics(metrics, murvo::Daemon::kWatchdog, nullptr);
  channelnode::Options options;
  // The options carry pointers to the metrics and the output stream. Both are declared before
  // `node`, so they outlive it.
  options.metrics = &metrics;
  std::ostringstream up_output;
  options.watchdog.up_output = &up_output;
  auto node = make_node(std::move(options));
  channelnode::watchdog_cycle(*node);

  struct Expected {
    std::string_view name;
    murvo::Labels labels;
    double value;
  } expected[] = {
      {murvo::metric::kWatchdogProbes, murvo::label("result", "up"), 1},
      {murvo::metric::kWatchdogProbes, murvo::label("result", "bad_status"), 1},
      {murvo::metric::kWatchdogProbes, murvo::label("result", "unreachable"), 0},
      {murvo::metric::kSwaps, murvo::label("outcome", "swapped"), 1},
      {murvo::metric::kSwaps, murvo::label("outcome", "no_spare"), 0},
      {murvo::metric::kGuardHeld, {}, 0},
  };
  for (const Expected& e : expected) {
    // Names the row by its metric and the value of its first label; the guard's row has no labels,
    // and front() on an empty set would be undefined.
    SCOPED_TRACE(std::string(e.name) + (e.labels.empty() ? "" : " " + e.labels.front().second));
    EXPECT_EQ(value(metrics, e.name, e.labels), e.value);
  }
  // In use are `up` and `bad`, as they stood when the cycle read the table. Counted after the
  // swap, spare would be 0 and retired 2, so these gauges also pin the moment of the count.
  EXPECT_EQ(metrics.gauge(murvo::metric::kNodes, murvo::label("status", "in_use")).value(), 2);
  EXPECT_EQ(metrics.gauge(murvo::metric::kNodes, murvo::label("status", "spare")).value(), 1);
  EXPECT_EQ(metrics.gauge(murvo::metric::kNodes, murvo::label("status", "recheck")).value(), 0);
  // From the cycle's read, before its swap retired `bad`.
  EXPECT_EQ(metrics.gauge(murvo::metric::kNodes, murvo::label("status", "retired")).value(), 1);
  // This one is read from the database, where the swap has already taken effect, unlike the gauges
  // above.
  EXPECT_EQ(node_status(bad), inv::code(inv::NodeStatus::kRetired));
}

}  // namespace
