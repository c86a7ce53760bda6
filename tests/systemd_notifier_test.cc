// The daemons' side of systemd's notification protocol: what each round of the pings says for
// each state of /healthz, the order of the messages, the ping thread and its stop, and the socket
// NOTIFY_SOCKET names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/metrics_server.h"
#include "common/systemd_notifier.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/notify_socket.h"

namespace {

using murvo::LoopHealth;
using murvo::SystemdNotifier;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What the notifier sent, in order.
class RecordingSink final : public murvo::NotifySink {
 public:
  explicit RecordingSink(std::vector<std::string>& sent, std::mutex& mutex) : sent_(sent), mutex_(mutex) {}
  void send(const std::string& message) override {
    const std::lock_guard lock(mutex_);
    sent_.push_back(message);
  }

 private:
  std::vector<std::string>& sent_;
  std::mutex& mutex_;
};

class SystemdNotifierTest : public ::testing::Test {
 protected:
  std::unique_ptr<SystemdNotifier> make(murvo::TimeSource& time, milliseconds interval = seconds(10)) {
    SystemdNotifier::Options options;
    options.ping_interval = interval;
    return std::make_unique<SystemdNotifier>(time, health_, std::make_unique<RecordingSink>(sent_, mutex_), options);
  }
  std::vector<std::string> sent() {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t count(const std::string& message) {
    std::size_t n = 0;
    for (const std::string& m : sent()) n += m.rfind(message, 0) == 0 ? 1 : 0;
    return n;
  }
  // Polls the messages of a real thread until `done` holds, for at most 5 s.
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(milliseconds(10));
    return done();
  }

  murvo::testing::FakeTimeSource health_time_;
  LoopHealth health_{health_time_};
  std::mutex mutex_;
  std::vector<std::string> sent_;  // guarded by mutex_
};

// Each state of /healthz, told by one round of the pings: a ping only while it would answer 200,
// and the status whenever its text changed.
TEST_F(SystemdNotifierTest, EachRoundPingsOnlyWhileTheHealthIsAlive) {
  struct Case {
    const char* label;
    std::function<void(LoopHealth&, murvo::testing::FakeTimeSource&)> set_up;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"starting", [](LoopHealth&, murvo::testing::FakeTimeSource&) {}, "WATCHDOG=1\nSTATUS=ok: starting"},
      {"in its step", [](LoopHealth& h, murvo::testing::FakeTimeSource&) { h.begin("sleep", seconds(100)); },
       "WATCHDOG=1\nSTATUS=ok: sleep"},
      {"step overrun within the allowance",
       [](LoopHealth& h, murvo::testing::FakeTimeSource& t) {
         h.begin("cycle", seconds(1));
         (void)t.sleep_seconds(61);
       },
       "WATCHDOG=1\nSTATUS=ok: cycle"},
      {"stuck",
       [](LoopHealth& h, murvo::testing::FakeTimeSource& t) {
         h.begin("cycle", seconds(1));
         (void)t.sleep_seconds(62);
       },
       "STATUS=stuck: cycle running for 62 s, planned 1 s"},
      {"failing at its work",
       [](LoopHealth& h, murvo::testing::FakeTimeSource&) {
         h.begin("sleep", seconds(100));
         h.set_failing("2 cycles in a row: inventory database down");
       },
       "STATUS=failing: 2 cycles in a row: inventory database down"},
      {"lease failing",
       [](LoopHealth& h, murvo::testing::FakeTimeSource&) { h.set_lease(std::nullopt, "cannot take the lease: denied"); },
       "STATUS=failing: cannot take the lease: denied"},
      {"standing by",
       [](LoopHealth& h, murvo::testing::FakeTimeSource&) {
         h.set_lease("standby: another copy holds the lease", std::nullopt);
       },
       "WATCHDOG=1\nSTATUS=ok: standby: another copy holds the lease"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    murvo::testing::FakeTimeSource time;
    LoopHealth health(time);
    std::vector<std::string> sent;
    std::mutex mutex;
    SystemdNotifier notifier(time, health, std::make_unique<RecordingSink>(sent, mutex), {});
    c.set_up(health, time);
    notifier.beat();
    notifier.beat();  // the status again unchanged: not repeated
    const bool alive = c.expected.rfind("WATCHDOG=1", 0) == 0;
    std::vector<std::string> expected = {c.expected};
    if (alive) expected.push_back("WATCHDOG=1");
    EXPECT_EQ(sent, expected);
  }
}

// Without ready(), rounds follow the health; stopping() before ready() sends STOPPING=1 and makes
// a later ready() send nothing.
TEST_F(SystemdNotifierTest, RoundsFollowTheHealthAndStoppingEndsThem) {
  murvo::testing::FakeTimeSource time;
  const auto notifier = make(time);
  health_.begin("sleep", seconds(100));
  notifier->beat();
  health_.begin("cycle", seconds(1));
  (void)health_time_.sleep_seconds(100);
  notifier->beat();
  notifier->beat();
  health_.begin("sleep", seconds(100));
  notifier->beat();
  notifier->stopping();
  notifier->stopping();
  notifier->beat();
  notifier->ready();
  EXPECT_EQ(sent(), (std::vector<std::string>{"WATCHDOG=1\nSTATUS=ok: sleep",
                                              "STATUS=stuck: cycle running for 100 s, planned 1 s",
                                              "WATCHDOG=1\nSTATUS=ok: sleep", "STOPPING=1"}));
}

// The ping thread on a real clock with a short interval: it pings by itself after READY, and
// stopping() ends it with STOPPING=1 last.
TEST_F(SystemdNotifierTest, ThePingThreadPingsUntilStopping) {
  murvo::RealTimeSource time;
  const auto notifier = make(time, milliseconds(10));
  notifier->ready();
  ASSERT_TRUE(eventually([&] { return count("WATCHDOG=1") >= 3; })) << sent().size();
  notifier->stopping();
  const std::vector<std::string> stopped = sent();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(sent(), stopped) << "nothing after STOPPING=1";
  ASSERT_GE(stopped.size(), 4u);
  EXPECT_EQ(stopped.front(), "READY=1\nSTATUS=ok: starting");
  EXPECT_EQ(stopped.back(), "STOPPING=1");
  EXPECT_EQ(count("STOPPING=1"), 1u);
}

// A loop stuck in its step stops the thread's pings; a loop that moves on brings them back.
TEST_F(SystemdNotifierTest, ThePingThreadIsSilentWhileTheLoopIsStuck) {
  murvo::RealTimeSource time;
  health_.begin("cycle", seconds(1));
  (void)health_time_.sleep_seconds(62);
  const auto notifier = make(time, milliseconds(10));
  notifier->ready();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(count("WATCHDOG=1"), 0u);
  health_.begin("sleep", seconds(100));
  EXPECT_TRUE(eventually([&] { return count("WATCHDOG=1") >= 1; }));
  notifier->stopping();
}

// A stop requested of the daemon's time source reaches systemd from the ping thread, before the
// daemon's own last steps call stopping().
TEST_F(SystemdNotifierTest, AStopRequestSendsStoppingFromThePingThread) {
  murvo::RealTimeSource time;
  const auto notifier = make(time, seconds(10));
  notifier->ready();
  time.request_stop();
  EXPECT_TRUE(eventually([&] { return count("STOPPING=1") == 1; }));
  notifier->stopping();
  EXPECT_EQ(sent(), (std::vector<std::string>{"READY=1\nSTATUS=ok: starting", "STOPPING=1"}));
}

// No NOTIFY_SOCKET, no notifier; with one, sd_notify's datagrams reach that socket.
TEST_F(SystemdNotifierTest, TheEnvironmentDecidesWhetherAnythingIsSent) {
  murvo::RealTimeSource time;
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(murvo::systemd_notifier_from_environment(time, health_), nullptr);
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_EQ(murvo::systemd_notifier_from_environment(time, health_), nullptr);

  murvo::testing::NotifySocket socket;
  ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  auto notifier = murvo::systemd_notifier_from_environment(time, health_);
  ASSERT_NE(notifier, nullptr);
  notifier->ready();
  notifier->stopping();
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(socket.receive(seconds(5)), "READY=1\nSTATUS=ok: starting");
  EXPECT_EQ(socket.receive(seconds(5)), "STOPPING=1");
}

}  // namespace
