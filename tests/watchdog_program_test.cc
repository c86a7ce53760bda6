// The watchdog's loop against an inventory that goes away behind a TCP proxy and comes back: the
// cycles that could not judge the nodes, their two alerts, /healthz and the counters.
#include "watchdog/watchdog_program.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include <atomic>

#include "inventory/lease.h"
#include "common/inventory.h"
#include "common/metrics_catalog.h"
#include "common/metrics_server.h"
#include "tests/support/health_page.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/telegram_chat.h"

namespace channelnode {
namespace {

namespace inv = murvo::inventory;

// Refuses every write while `refuse` is set, as a lease taken over by another copy would.
class SwitchedFence final : public Fence {
 public:
  // Throwing here is what makes the unit of work roll back: the fence test below finds the node's
  // status unchanged after a refused swap.
  void check(murvo::db::Connection&) const override {
    if (refuse.load()) throw FenceLost("the channelnode lease is not held by this copy; nothing written");
  }
  bool held() const override { return !refuse.load(); }
  std::atomic<bool> refuse{false};
};

// Status 0 with an empty body means that no HTTP answer came at all, so a dead server fails every
// comparison with 200 or 503.
struct Health {
  int status = 0;
  std::string body;
};

// The program under test reaches the inventory through proxy_, while db_ keeps its direct port. A
// test can therefore cut the program off and still add nodes or read their status itself.
class WatchdogLoopTest : public murvo::testing::NodeManagerTest {
 protected:
  WatchdogLoopTest()
      : proxy_(db_.params().host, static_cast<int>(db_.params().port)),
        health_(time_),
        server_(metrics_, health_, murvo::ListenAddress{"127.0.0.1", 0}) {
    telegram_.serve(dir_);
    std::string config = dir_.read("config.conf");
    const std::string port_line = "port = " + std::to_string(db_.params().port);
    // If the port line were missing, find would return npos and replace would throw
    // std::out_of_range. The construction then stops, rather than letting the loop bypass the
    // proxy and never see an outage.
    config.replace(config.find(port_line), port_line.size(), "port = " + std::to_string(proxy_.port()));
    dir_.write("config.conf", config);
    murvo::declare_daemon_metrics(metrics_, murvo::Daemon::kWatchdog, nullptr);
    for (int i = 0; i < 8; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);  // no low-spare warning

    Options o;
    // Short limits keep the failing cycles quick, since each of them runs into a real connection
    // error or a real probe.
    o.db_connect_timeout = std::chrono::seconds(1);
    o.watchdog.first_attempt_timeout = std::chrono::milliseconds(300);
    o.watchdog.retry_timeout = std::chrono::milliseconds(400);
    o.watchdog.recheck_timeout = std::chrono::milliseconds(300);
    o.watchdog.up_output = &up_;
    o.metrics = &metrics_;
    o.fence = fence_;
    node_ = make_node(o);
    // The settings come from the rewritten config.conf, so this has to follow the write above. The
    // node must exist first as well, because the loop is given a reference to it.
    loop_ = std::make_unique<WatchdogLoop>(time_, *node_, read_watchdog_settings(dir_.file("config.conf")), metrics_,
                                           health_);
  }

  // The alerts about the watchdog's own cycles, in the order sent.
  std::vector<std::string> cycle_alerts() const { return telegram_.texts_beginning("检测"); }
  Health healthz() const {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_read_timeout(std::chrono::seconds(10));
    const auto r = client.Get("/healthz");
    return r ? Health{r->status, r->body} : Health{};
  }
  std::uint64_t counted(std::string_view name) { return metrics_.counter(name).value(); }
  // How a failed cycle of this test names the inventory, behind the proxy.
  std::string inventory() const {
    // Stops right after "connect error ", so callers compare it as a beginning; the error number
    // and the client library's text follow in the real message.
    return "inventory database " + db_.params().host + ":" + std::to_string(proxy_.port()) + ": connect error ";
  }

  // Members are built in this order and destroyed in reverse. The metrics and health objects thus
  // exist before server_ is given them, and loop_ goes before the node and the counters it works
  // with.
  murvo::testing::TcpProxy proxy_;
  murvo::testing::TelegramChat telegram_;
  murvo::Metrics metrics_;
  murvo::LoopHealth health_;
  murvo::MetricsServer server_;
  std::shared_ptr<SwitchedFence> fence_ = std::make_shared<SwitchedFence>();
  std::ostringstream up_;
  std::unique_ptr<ChannelNode> node_;
  std::unique_ptr<WatchdogLoop> loop_;
};

// The alert goes out on the second failure in a row and not on the third, while the recovery
// message gives the full length of the spell, 3. /healthz turns to 503 at that same second failure
// and returns to 200 with the first completed cycle.
TEST_F(WatchdogLoopTest, ThreeCyclesWithoutTheInventoryAreAlertedOnceAndTheirEndOnce) {
  const std::string failure = "检测异常：连续2轮未能完成检测：" + inventory();
  const std::string recovery = "检测恢复：此前3轮未能完成检测，本轮已完成";
  struct Step {
    const char* label;
    bool reachable;
    std::vector<std::string> alerts;  // all so far; the failure alert is matched by its beginning
    int status;
    std::string body;  // /healthz, matched by its beginning
    std::uint64_t failed;
  } steps[] = {
      {"reachable", true, {}, 200, "ok: sleep\n", 0},
      {"first failure", false, {}, 200, "ok: sleep\n", 1},
      {"second failure", false, {failure}, 503, "failing: 2 cycles in a row: " + inventory(), 2},
      {"third failure", false, {failure}, 503, "failing: 3 cycles in a row: " + inventory(), 3},
      {"reachable again", true, {failure, recovery}, 200, "ok: sleep\n", 3},
      {"still reachable", true, {failure, recovery}, 200, "ok: sleep\n", 3},
  };
  std::uint64_t cycles = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    if (step.reachable) {
      proxy_.restore();
    } else {
      proxy_.cut();
    }
    ASSERT_TRUE(loop_->tick());
    ++cycles;
    const std::vector<std::string> alerts = cycle_alerts();
    // The sizes are asserted first because the loop below indexes step.alerts by the position in
    // alerts.
    ASSERT_EQ(alerts.size(), step.alerts.size()) << log_.dump();
    for (std::size_t i = 0; i < alerts.size(); ++i) EXPECT_EQ(alerts[i].rfind(step.alerts[i], 0), 0u) << alerts[i];
    const Health health = healthz();
    EXPECT_EQ(health.status, step.status) << health.body;
    EXPECT_EQ(health.body.rfind(step.body, 0), 0u) << health.body;
    EXPECT_EQ(health.body.find('\n'), health.body.size() - 1) << health.body;
    EXPECT_EQ(counted(murvo::metric::kWatchdogFailedCycles), step.failed);
    EXPECT_EQ(counted(murvo::metric::kWatchdogCycles), cycles) << "every cycle counts, failed or not";
  }
  // One pause of the same length follows each tick, failed or not: six steps give six equal
  // entries.
  EXPECT_EQ(time_.sleeps(), std::vector<std::int64_t>(std::size(steps), kCyclePauseSeconds));
  const std::vector<std::string> alerts = cycle_alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_NE(alerts[0].find("Can't connect"), std::string::npos) << alerts[0];
  for (const std::string& alert : alerts) {
    const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
    // Both messages, the recovery too, stand in the error log exactly once, matching the single
    // sending.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), alert), 1) << alert << "\n" << log_.dump();
  }
}

// Another copy holding the lease stops this one's check; that is no fault of the checker, so the
// spell neither grows nor ends until a check really completes.
TEST_F(WatchdogLoopTest, ALostFenceNeitherFailsACycleNorEndsASpell) {
  const std::string failing = murvo::testing::unique_loopback_address();
  murvo::testing::HealthPage page(failing);
  page.set_status(500);
  // The node answers 500 and serves a channel, so a completed check has to write a swap. That
  // write is where the fence gets its chance to refuse.
  add_node(failing, inv::code(inv::NodeStatus::kInUse));
  add_channel(cid(1), "c1", 1, domain("a"));
  add_route(cid(1), failing);

  proxy_.cut();
  loop_->cycle();
  loop_->cycle();
  ASSERT_EQ(cycle_alerts().size(), 1u);

  proxy_.restore();
  fence_->refuse = true;
  loop_->cycle();
  EXPECT_TRUE(log_.contains("Checknode failed\nthe channelnode lease is not held by this copy")) << log_.dump();
  EXPECT_EQ(cycle_alerts().size(), 1u) << "no recovery: the check did not complete";
  // The refused cycle raises the cycle counter to 3 but leaves the failed counter and the run at
  // 2, so /healthz goes on reporting the two real failures.
  EXPECT_EQ(loop_->failures().in_a_row(), 2);
  EXPECT_EQ(counted(murvo::metric::kWatchdogFailedCycles), 2u);
  EXPECT_EQ(counted(murvo::metric::kWatchdogCycles), 3u);
  EXPECT_EQ(healthz().status, 503);
  EXPECT_EQ(node_status(failing), inv::code(inv::NodeStatus::kInUse)) << "the refused swap was rolled back";

  // The first check that completes swaps the node and closes the spell. The message says 2 cycles,
  // not 3, because the fenced one was not added.
  fence_->refuse = false;
  loop_->cycle();
  const std::vector<std::string> alerts = cycle_alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1], "检测恢复：此前2轮未能完成检测，本轮已完成");
  EXPECT_EQ(node_status(failing), inv::code(inv::NodeStatus::kRetired));
  EXPECT_EQ(healthz().status, 200);
}

// A stop cuts the check short: it judged only some nodes, or none, so the spell stays open.
TEST_F(WatchdogLoopTest, ACheckCutShortByAStopEndsNoSpell) {
  proxy_.cut();
  ASSERT_TRUE(loop_->tick());
  ASSERT_TRUE(loop_->tick());
  proxy_.restore();
  time_.request_stop();
  // cycle() is called directly because tick() returns false once a stop is requested, as the last
  // line checks. The inventory is reachable again here, so only the stop keeps the spell open.
  loop_->cycle();
  EXPECT_EQ(cycle_alerts().size(), 1u);
  EXPECT_EQ(loop_->failures().in_a_row(), 2);
  EXPECT_EQ(healthz().status, 503);
  EXPECT_FALSE(loop_->tick());
}

// With a lease the limit equals its length, checked at both ends of the accepted range and at 30;
// without one it is 60 seconds.
TEST(WatchdogProgramTest, JudgementsAgeUpToTheLeaseOrAMinute) {
  struct Case {
    std::optional<std::int64_t> lease_seconds;
    std::int64_t limit;
  } cases[] = {{std::nullopt, 60}, {kMinLeaseSeconds, kMinLeaseSeconds}, {30, 30}, {kMaxLeaseSeconds, kMaxLeaseSeconds}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lease_seconds ? std::to_string(*c.lease_seconds) : "no lease");
    EXPECT_EQ(judgement_age_limit(c.lease_seconds), std::chrono::seconds(c.limit));
  }
}

}  // namespace
}  // namespace channelnode
