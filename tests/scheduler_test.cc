#include "murvonode/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <log4cplus/loglevel.h>

#include "tests/support/fake_time_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/net.h"
#include "tests/support/test_services.h"

namespace murvonode {
namespace {

using murvo::testing::FakeTimeSource;
using murvo::testing::LogCapture;
using murvo::testing::TestDatabase;
using std::chrono::hours;
using std::chrono::seconds;

Settings settings_for(const TestDatabase& db) {
  Settings s;
  s.db_host = db.params().host;
  s.db_port = db.params().port;
  s.db_user = db.params().user;
  s.db_passwd = db.params().password;
  s.db_name = db.params().database;
  s.num = 5;
  return s;
}

void no_check(const std::string&, std::int64_t) {}

// The elapsed times at which runs happened: a run is what precedes each 3000 s sleep.
std::vector<std::int64_t> run_times(const std::vector<std::int64_t>& sleeps) {
  std::vector<std::int64_t> runs;
  std::int64_t t = 0;
  for (std::int64_t s : sleeps) {
    if (s == kSleepAfterRunSeconds) runs.push_back(t);
    t += s;
  }
  return runs;
}

TEST(ScheduleLoopTest, RunsAtListedHoursOfTheLocalDay) {
  struct Case {
    const char* label;
    int start_hour, start_minute;
    const char* check_time;
    hours simulated;
    std::vector<std::int64_t> runs;  // elapsed seconds at each run
  } cases[] = {
      {"started inside a listed hour runs at once", 13, 5, "13", hours(2), {0}},
      {"13 and 14 give two runs an hour apart", 13, 5, "13,14", hours(24), {0, 3600}},
      {"next run of a single hour is on the following day", 13, 5, "13", hours(26), {0, 86400}},
      {"8,20 does not match 08", 8, 0, "8,20", hours(1), {}},
      {"08,20 matches both", 0, 0, "08,20", hours(24), {8 * 3600, 20 * 3600}},
      {"08, 20 matches only 08", 0, 0, "08, 20", hours(24), {8 * 3600}},
      {"empty check_time never runs", 0, 0, "", hours(24), {}},
  };
  TestDatabase db;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    FakeTimeSource time(c.start_hour, c.start_minute);
    time.stop_at(c.simulated);
    Settings settings = settings_for(db);
    settings.check_time = c.check_time;
    Scheduler scheduler(settings, time, no_check);

    EXPECT_TRUE(scheduler.put_task());

    const auto sleeps = time.sleeps();
    EXPECT_EQ(run_times(sleeps), c.runs);
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto s) { return s == 600 || s == 3000; }));
    EXPECT_EQ(log.count("开始检测"), static_cast<int>(c.runs.size()));
    EXPECT_EQ(log.count("等待下一次检测"), static_cast<int>(c.runs.size()));
    EXPECT_EQ(log.count("等待计划时间"), static_cast<int>(std::count(sleeps.begin(), sleeps.end(), 600)));
  }
}

TEST(ScheduleLoopTest, EachRunLogsItsTextsInOrder) {
  TestDatabase db;
  LogCapture log;
  FakeTimeSource time(9, 0);
  time.stop_at(seconds(3600));
  Settings settings = settings_for(db);
  settings.check_time = "09";
  Scheduler scheduler(settings, time, no_check);
  scheduler.put_task();

  std::vector<std::string> info = log.messages(log4cplus::INFO_LOG_LEVEL);
  ASSERT_GE(info.size(), 3u) << log.dump();
  EXPECT_EQ(info[0], "开始检测");
  EXPECT_EQ(info[1], "等待下一次检测");
  EXPECT_EQ(info[2], "等待计划时间");
}

TEST(ScheduleLoopTest, DebugModeMakesOneRunWithoutScheduleTexts) {
  TestDatabase db;
  db.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (1, '192.0.2.1', '12001', 'p')");
  LogCapture log;
  FakeTimeSource time(13, 0);
  Settings settings = settings_for(db);
  settings.is_debug = true;
  settings.check_time = "13";
  settings.thread_num = 0;
  Scheduler scheduler(settings, time, no_check);

  EXPECT_TRUE(scheduler.put_task());

  EXPECT_TRUE(time.sleeps().empty());
  for (const char* text : {"开始检测", "等待下一次检测", "等待计划时间"}) EXPECT_EQ(log.count(text), 0) << text;
  EXPECT_EQ(scheduler.queue().size(), 1u) << "thread_num 0 starts no worker";
}

TEST(ScheduleLoopTest, StopRequestEndsTheLoopDuringASleep) {
  TestDatabase db;
  FakeTimeSource time(0, 0);
  time.stop_at(seconds(1800));
  Settings settings = settings_for(db);
  settings.check_time = "05";
  Scheduler scheduler(settings, time, no_check);
  EXPECT_TRUE(scheduler.put_task());
  EXPECT_EQ(time.sleeps(), (std::vector<std::int64_t>{600, 600, 600}));
}

class CheckRunTest : public ::testing::Test {
 protected:
  void add_node_row(std::int64_t channel, murvo::db::Value address) {
    db_.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (?, ?, '12001', 'p')",
            {channel, std::move(address)});
  }
  std::vector<std::string> drain(Scheduler& s) {
    std::vector<std::string> out;
    while (auto a = s.queue().take(std::chrono::milliseconds(0))) out.push_back(*a);
    return out;
  }

  TestDatabase db_;
  LogCapture log_;
  FakeTimeSource time_;
};

TEST_F(CheckRunTest, QueuesEachDistinctAddressOnceAndSkipsEmptyOnes) {
  add_node_row(1, std::string("192.0.2.1"));
  add_node_row(2, std::string("192.0.2.1"));
  add_node_row(3, std::string("http://node.example/x?a=1&b=2"));
  add_node_row(4, std::string("192.0.2.2"));
  add_node_row(5, murvo::db::Value{});
  add_node_row(6, std::string(""));
  Settings settings = settings_for(db_);
  Scheduler scheduler(settings, time_, no_check);

  ASSERT_TRUE(scheduler.check_run());

  const auto queued = drain(scheduler);
  EXPECT_EQ(std::multiset<std::string>(queued.begin(), queued.end()),
            (std::multiset<std::string>{"192.0.2.1", "192.0.2.2", "http://node.example/x?a=1&b=2"}));
  EXPECT_EQ(log_.messages(log4cplus::ERROR_LOG_LEVEL).size(), 2u) << log_.dump();
  EXPECT_EQ(log_.count("mysql建立连接成功"), 1);
  EXPECT_EQ(log_.count("开始查询SELECT DISTINCT node_ip FROM channel_node"), 1);
}

TEST_F(CheckRunTest, EmptyNodeListStartsWorkersThatEachReportTheEmptyQueue) {
  Settings settings = settings_for(db_);
  settings.thread_num = 3;
  Scheduler scheduler(settings, time_, no_check);

  ASSERT_TRUE(scheduler.check_run());
  scheduler.join_workers();

  for (int i = 0; i < 3; ++i) EXPECT_EQ(log_.count("队列为空，线程" + std::to_string(i) + "退出"), 1) << i;
  EXPECT_EQ(log_.count("队列为空，线程3退出"), 0);
  const auto waits = time_.waits();
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_TRUE(std::all_of(waits.begin(), waits.end(), [](auto w) { return w == std::chrono::seconds(10); }));
}

TEST_F(CheckRunTest, WorkersJudgeEveryAddressAndSurviveAFailingCheck) {
  for (int i = 1; i <= 4; ++i) add_node_row(i, "192.0.2." + std::to_string(i));
  std::mutex mutex;
  std::vector<std::pair<std::string, std::int64_t>> checked;
  auto check = [&](const std::string& domain, std::int64_t num) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      checked.emplace_back(domain, num);
    }
    if (domain == "192.0.2.2") throw std::runtime_error("probe service exploded");
  };
  Settings settings = settings_for(db_);
  settings.thread_num = 1;
  settings.num = 7;
  Scheduler scheduler(settings, time_, check);

  ASSERT_TRUE(scheduler.check_run());
  scheduler.join_workers();

  ASSERT_EQ(checked.size(), 4u) << "the failure did not end the worker";
  for (const auto& [domain, num] : checked) {
    EXPECT_EQ(num, 7);
    EXPECT_EQ(log_.count("线程0, " + domain), 1) << domain;
  }
  EXPECT_TRUE(log_.contains("worker 0: check of 192.0.2.2 failed: probe service exploded"));
  EXPECT_EQ(log_.count("队列为空，线程0退出"), 1);
}

TEST_F(CheckRunTest, RefusedConnectionLogsLabelAndTraceAndStartsNoWorker) {
  Settings settings = settings_for(db_);
  settings.db_port = murvo::testing::unused_local_port();
  settings.thread_num = 2;
  settings.is_debug = true;
  Scheduler scheduler(settings, time_, no_check);

  EXPECT_FALSE(scheduler.put_task());
  scheduler.join_workers();

  const auto errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
  ASSERT_EQ(errors.size(), 1u) << log_.dump();
  EXPECT_EQ(errors[0].rfind("mysql_select failed: SELECT DISTINCT node_ip FROM channel_node\nconnect error 2002", 0), 0u)
      << errors[0];
  EXPECT_FALSE(log_.contains("队列为空"));
  EXPECT_EQ(log_.count("mysql建立连接成功"), 0);
}

TEST_F(CheckRunTest, FailedReadInScheduledModeKeepsTheSchedule) {
  Settings settings = settings_for(db_);
  settings.db_port = murvo::testing::unused_local_port();
  settings.check_time = "00";
  time_.stop_at(seconds(3600));
  Scheduler scheduler(settings, time_, no_check);
  EXPECT_TRUE(scheduler.put_task());
  EXPECT_EQ(time_.sleeps(), (std::vector<std::int64_t>{3000, 600}));
}

TEST_F(CheckRunTest, StopRequestEndsIdleWorkersWithoutTakingMore) {
  add_node_row(1, std::string("192.0.2.1"));
  Settings settings = settings_for(db_);
  settings.thread_num = 2;
  time_.request_stop();
  Scheduler scheduler(settings, time_, [](const std::string&, std::int64_t) { ADD_FAILURE() << "judged after stop"; });
  ASSERT_TRUE(scheduler.check_run());
  scheduler.join_workers();
  EXPECT_EQ(log_.count("worker 0 stopping: stop requested"), 1);
  EXPECT_EQ(log_.count("worker 1 stopping: stop requested"), 1);
  EXPECT_EQ(scheduler.queue().size(), 1u);
}

TEST(TaskQueueTest, TakesInOrderAndTimesOutThroughTheTimeSeam) {
  FakeTimeSource time;
  TaskQueue q(time);
  q.put("a");
  q.put("b");
  EXPECT_EQ(q.take(std::chrono::seconds(10)), "a");
  EXPECT_EQ(q.take(std::chrono::seconds(10)), "b");
  EXPECT_EQ(q.take(std::chrono::seconds(10)), std::nullopt);
  EXPECT_EQ(time.waits(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)}));
}

TEST(TaskQueueTest, HoldsAnAddressFromItsPutUntilItsCheckIsDone) {
  FakeTimeSource time;
  TaskQueue q(time);
  EXPECT_TRUE(q.put("a"));
  EXPECT_FALSE(q.put("a")) << "waiting";
  EXPECT_EQ(q.take(std::chrono::seconds(1)), "a");
  EXPECT_FALSE(q.put("a")) << "being checked";
  EXPECT_TRUE(q.put("b"));
  q.done("a");
  EXPECT_TRUE(q.put("a")) << "checked: may be queued again";
  EXPECT_EQ(q.size(), 2u);
}

TEST_F(CheckRunTest, RunOutlastingTheHourQueuesNoAddressTwice) {
  add_node_row(1, std::string("192.0.2.1"));
  add_node_row(2, std::string("192.0.2.2"));
  add_node_row(3, std::string("192.0.2.3"));
  Settings settings = settings_for(db_);
  settings.thread_num = 0;
  Scheduler scheduler(settings, time_, no_check);
  ASSERT_TRUE(scheduler.check_run());
  // One address is in a worker's hands, two still wait, when the next run reads the list.
  const auto taken = scheduler.queue().take(std::chrono::milliseconds(0));
  ASSERT_TRUE(taken);
  ASSERT_TRUE(scheduler.check_run());
  EXPECT_EQ(scheduler.queue().size(), 2u);
  EXPECT_EQ(log_.count("check run: 3 addresses still queued or being checked from an earlier run; not queued again"), 1)
      << log_.dump();
  scheduler.queue().done(*taken);
  ASSERT_TRUE(scheduler.check_run());
  EXPECT_EQ(scheduler.queue().size(), 3u) << "checked: queued again by the next run";
}

TEST(TaskQueueTest, RealWaitEndsEarlyOnStop) {
  murvo::RealTimeSource time;
  TaskQueue q(time);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    time.request_stop();
  });
  EXPECT_EQ(q.take(std::chrono::seconds(30)), std::nullopt);
  stopper.join();
  EXPECT_FALSE(time.sleep_seconds(30)) << "sleeps after a stop end at once";
}

TEST(TaskQueueTest, RealWaitWakesForAPut) {
  murvo::RealTimeSource time;
  TaskQueue q(time);
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.put("late");
  });
  EXPECT_EQ(q.take(std::chrono::seconds(30)), "late");
  producer.join();
}

}  // namespace
}  // namespace murvonode
