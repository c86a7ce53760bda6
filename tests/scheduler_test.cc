#include "murvonode/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <log4cplus/loglevel.h>

#include "inventory/lease.h"
#include "common/metrics.h"
#include "common/metrics_server.h"
#include "common/text_render.h"
#include "murvonode/swap_cap.h"
#include "murvonode/verdict.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/health_page.h"
#include "tests/support/http_stub.h"
#include "tests/support/log_capture.h"
#include "tests/support/net.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/test_services.h"

namespace murvonode {
namespace {

using murvo::testing::FakeTimeSource;
using murvo::testing::HttpStub;
using murvo::testing::LogCapture;
using murvo::testing::TestDatabase;
using std::chrono::hours;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// The scheduler connects by itself from these fields, so they must name the same server and
// database that the test fills through db. Fields not set here keep the defaults of Settings, and
// a test changes what it needs afterwards.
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
    // The time is recorded before s is added, because the run comes before its sleep and takes no
    // fake time itself. Sleeps of 3000, 600 and 3000 therefore give runs at 0 and 3600.
    if (s == kSleepAfterRunSeconds) runs.push_back(t);
    t += s;
  }
  return runs;
}

// The cases expect hours to be compared as text: "8" does not match the two-digit 08, and the
// blank in " 20" is part of the entry. A run is followed by 3000 s and then a 600 s wait, so one
// started at 13:05 resumes at 14:05, past the hour it served. The 24 h case for "13,14" ends
// exactly when a third run would be due, and expects the stop to win.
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
  // One database serves all cases: it holds no node rows and no case adds any, so a run has an
  // empty list to read and only the timing differs.
  TestDatabase db;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    FakeTimeSource time(c.start_hour, c.start_minute);
    // In scheduled mode put_task returns on a stop request, so the simulated span must be set
    // before the call.
    time.stop_at(c.simulated);
    Settings settings = settings_for(db);
    settings.check_time = c.check_time;
    Scheduler scheduler(settings, time, no_check);

    EXPECT_TRUE(scheduler.put_task());

    const auto sleeps = time.sleeps();
    EXPECT_EQ(run_times(sleeps), c.runs);
    // With only these two lengths allowed, run_times can tell a run from a poll by the sleep
    // alone, and the 600 s sleeps can be matched one to one with the waiting text below.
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

  // Taking only INFO messages keeps records of other levels from shifting the three positions.
  // Starting at 09:00, the hour of the run, puts the start text first instead of a waiting text.
  std::vector<std::string> info = log.messages(log4cplus::INFO_LOG_LEVEL);
  // An assertion rather than an expectation, since the lines below index into the vector and would
  // read past its end if fewer messages had arrived.
  ASSERT_GE(info.size(), 3u) << log.dump();
  EXPECT_EQ(info[0], "开始检测");
  EXPECT_EQ(info[1], "等待下一次检测");
  EXPECT_EQ(info[2], "等待计划时间");
}

TEST(ScheduleLoopTest, DebugModeMakesOneRunWithoutScheduleTexts) {
  TestDatabase db;
  db.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (1, '192.0.2.1', '12001', 'p')");
  LogCapture log;
  // The clock stands inside the listed hour, so a scheduled loop would also run here; the missing
  // sleeps and texts are what tell debug mode apart. No stop time is set, so put_task has to
  // return by itself.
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
  // Hour 05 is 18000 s away, so the loop is still polling when the stop falls due at 1800 s, after
  // the third 600 s sleep. A stop counts as a normal end, hence the true result.
  time.stop_at(seconds(1800));
  Settings settings = settings_for(db);
  settings.check_time = "05";
  Scheduler scheduler(settings, time, no_check);
  EXPECT_TRUE(scheduler.put_task());
  EXPECT_EQ(time.sleeps(), (std::vector<std::int64_t>{600, 600, 600}));
}

// Gives each test a fresh database, log capture and fake clock. Schedulers are locals of the test
// bodies and hold on to the clock, so they are destroyed before these members.
class CheckRunTest : public ::testing::Test {
 protected:
  // The address is a database value rather than a string so that a test can store NULL as well as
  // an empty text, which the run has to treat alike.
  void add_node_row(std::int64_t channel, murvo::db::Value address) {
    db_.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (?, ?, '12001', 'p')",
            {channel, std::move(address)});
  }
  // The zero timeout ends the loop as soon as the queue is empty. Nothing calls done for the
  // drained addresses, so the queue goes on treating them as being checked and would refuse them
  // in a later run.
  std::vector<std::string> drain(Scheduler& s) {
    std::vector<std::string> out;
    while (auto a = s.queue().take(std::chrono::milliseconds(0))) out.push_back(*a);
    return out;
  }

  TestDatabase db_;
  LogCapture log_;
  // Default-constructed, the clock has to start within hour 00: the test that sets check_time to
  // "00" expects its run before the first sleep.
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
  // A multiset ignores the order, which the query does not fix, yet still shows an address queued
  // twice.
  EXPECT_EQ(std::multiset<std::string>(queued.begin(), queued.end()),
            (std::multiset<std::string>{"192.0.2.1", "192.0.2.2", "http://node.example/x?a=1&b=2"}));
  // One error for the NULL row and one for the empty text: SELECT DISTINCT keeps the two apart, so
  // both reach the run as separate rows.
  EXPECT_EQ(log_.messages(log4cplus::ERROR_LOG_LEVEL).size(), 2u) << log_.dump();
  EXPECT_EQ(log_.count("mysql建立连接成功"), 1);
  EXPECT_EQ(log_.count("开始查询SELECT DISTINCT node_ip FROM channel_node"), 1);
}

// MariaDB's DISTINCT treats "192.0.2.5 " and "192.0.2.5" as one and may give either: the blank
// one, probed and swapped, would retire the healthy node "192.0.2.5" (the swap matches it too).
TEST_F(CheckRunTest, TrailingBlanksAreDroppedAndAddressesWithOtherBlanksSkipped) {
  add_node_row(1, std::string("192.0.2.5 "));
  add_node_row(2, std::string("192.0.2.5"));
  add_node_row(3, std::string("192.0.2.6  "));
  add_node_row(4, std::string(" 192.0.2.7"));
  add_node_row(5, std::string("192.0.2.8\t"));
  add_node_row(6, std::string("192.0.2.9\n"));
  add_node_row(7, std::string("http://x y/"));
  add_node_row(8, std::string("   "));
  Settings settings = settings_for(db_);
  Scheduler scheduler(settings, time_, no_check);

  ASSERT_TRUE(scheduler.check_run());

  const auto queued = drain(scheduler);
  EXPECT_EQ(std::multiset<std::string>(queued.begin(), queued.end()),
            (std::multiset<std::string>{"192.0.2.5", "192.0.2.6"}));
  const Strings errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
  EXPECT_EQ(std::set<std::string>(errors.begin(), errors.end()),
            (std::set<std::string>{
                "channel_node node_ip ' 192.0.2.7' skipped: an address with a blank or a control character",
                "channel_node node_ip '192.0.2.8\\x09' skipped: an address with a blank or a control character",
                "channel_node node_ip '192.0.2.9\\x0a' skipped: an address with a blank or a control character",
                "channel_node node_ip 'http://x y/' skipped: an address with a blank or a control character",
                "channel_node row with an empty or NULL node_ip skipped",
            }))
      << log_.dump();
}

TEST_F(CheckRunTest, EmptyNodeListStartsWorkersThatEachReportTheEmptyQueue) {
  Settings settings = settings_for(db_);
  settings.thread_num = 3;
  Scheduler scheduler(settings, time_, no_check);

  ASSERT_TRUE(scheduler.check_run());
  // The exit records come from the worker threads, so they are complete only after the join.
  // Joining is quick because the fake clock does not sit out the 10 s waits.
  scheduler.join_workers();

  for (int i = 0; i < 3; ++i) EXPECT_EQ(log_.count("队列为空，线程" + std::to_string(i) + "退出"), 1) << i;
  // Workers are numbered from 0, so three of them end at 2. Exactly three waits then mean that a
  // worker gives up after its first empty wait instead of trying again.
  EXPECT_EQ(log_.count("队列为空，线程3退出"), 0);
  const auto waits = time_.waits();
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_TRUE(std::all_of(waits.begin(), waits.end(), [](auto w) { return w == std::chrono::seconds(10); }));
}

TEST_F(CheckRunTest, WorkersJudgeEveryAddressAndSurviveAFailingCheck) {
  for (int i = 1; i <= 4; ++i) add_node_row(i, "192.0.2." + std::to_string(i));
  std::mutex mutex;
  std::vector<std::pair<std::string, std::int64_t>> checked;
  // The address is recorded before the throw, so the failing check counts among the four. The lock
  // is released first and is not held while the exception travels into the worker.
  auto check = [&](const std::string& domain, std::int64_t num) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      checked.emplace_back(domain, num);
    }
    if (domain == "192.0.2.2") throw std::runtime_error("probe service exploded");
  };
  Settings settings = settings_for(db_);
  // With a single worker, the addresses after the failing one can only be checked if that same
  // thread survives the exception.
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
  // The read's record, the run's alert, and that alert unsent: this test has no Telegram API.
  ASSERT_EQ(errors.size(), 3u) << log_.dump();
  const std::string failure =
      "inventory database " + settings.db_host + ":" + std::to_string(settings.db_port) + ": connect error 2002";
  EXPECT_EQ(errors[0].rfind("mysql_select failed: SELECT DISTINCT node_ip FROM channel_node\n" + failure, 0), 0u)
      << errors[0];
  EXPECT_EQ(errors[1].rfind(run_not_started_alert(failure), 0), 0u) << errors[1];
  EXPECT_EQ(errors[2].rfind("send_telegram failed: ", 0), 0u) << errors[2];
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
  // A failed read still counts as the run of its hour: the long sleep follows and there is no
  // early retry. 3000 + 600 reaches the stop at 3600 s.
  EXPECT_EQ(time_.sleeps(), (std::vector<std::int64_t>{3000, 600}));
}

// A check run whose database is cut off (through a proxy, so the shared server stays up): the
// chat hears it, and /healthz fails until a run starts.
class RunStartFailureTest : public ::testing::Test {
 protected:
  RunStartFailureTest() : proxy_(db_.params().host, static_cast<int>(db_.params().port)), server_(metrics_, health_, {"127.0.0.1", 0}) {
    proxy_.cut();
    telegram_.set_handler([](const HttpStub::Request&) {
      HttpStub::Answer answer;
      answer.body = R"({"ok":true})";
      return answer;
    });
    settings_ = settings_for(db_);
    settings_.db_port = proxy_.port();
    settings_.thread_num = 0;
    settings_.chat_id = -100123;
    settings_.bot_token = "1:bot-secret";
    settings_.telegram_api = telegram_.base_url();
  }

  // /healthz as a scrape sees it: the status and the body.
  std::pair<int, std::string> healthz() {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_connection_timeout(seconds(5));
    client.set_read_timeout(seconds(5));
    const auto answer = client.Get("/healthz");
    if (!answer) return {0, "no answer"};
    return {answer->status, answer->body};
  }

  Strings alerts() const {
    Strings texts;
    for (const auto& r : telegram_.requests()) texts.push_back(r.query_parameter("text").value_or("<absent>"));
    return texts;
  }

  // The one alert, and the failure it names, which begins with the server's role and address.
  std::string failure_of_the_one_alert() {
    const Strings sent = alerts();
    EXPECT_EQ(sent.size(), 1u) << log_.dump();
    if (sent.empty()) return "";
    const std::string prefix = run_not_started_alert("");
    const std::string server = "inventory database 127.0.0.1:" + std::to_string(proxy_.port()) + ": connect error 2002 ";
    EXPECT_EQ(sent[0].rfind(prefix + server, 0), 0u) << sent[0];
    const Strings errors = log_.messages(log4cplus::ERROR_LOG_LEVEL);
    EXPECT_EQ(errors, (Strings{"mysql_select failed: SELECT DISTINCT node_ip FROM channel_node\n" + sent[0].substr(prefix.size()),
                               sent[0]}));
    return sent[0].substr(prefix.size());
  }

  TestDatabase db_;
  murvo::testing::TcpProxy proxy_;
  HttpStub telegram_;
  LogCapture log_;
  Settings settings_;
  FakeTimeSource time_{5, 0};
  murvo::Metrics metrics_;
  murvo::LoopHealth health_{time_};
  murvo::MetricsServer server_;
};

TEST_F(RunStartFailureTest, ScheduledRunAlertsOnceAndHealthFailsUntilTheNextRunStarts) {
  settings_.check_time = "05,06";
  // The runs at 05:00 and 06:00, each followed by its two sleeps; the inventory is reachable again
  // from 05:50, before the run at 06.
  std::vector<std::pair<std::int64_t, std::pair<int, std::string>>> seen;
  time_.on_sleep([&](std::int64_t length) {
    seen.emplace_back(length, healthz());
    if (time_.elapsed() == seconds(kSleepAfterRunSeconds)) proxy_.restore();
  });
  time_.stop_at(hours(2));
  Scheduler scheduler(settings_, time_, no_check, nullptr, &health_);

  EXPECT_TRUE(scheduler.put_task());

  const std::string failure = failure_of_the_one_alert();
  const std::pair<int, std::string> failing{503, "failing: check run at 05 could not start: " + failure + "\n"};
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(kSleepAfterRunSeconds, failing)) << "after the run that could not start";
  EXPECT_EQ(seen[1], std::make_pair(kSleepBetweenTestsSeconds, failing)) << "still, while no run has started";
  EXPECT_EQ(seen[2].second.first, 200) << "after the run at 06 started: " << seen[2].second.second;
  EXPECT_EQ(seen[3].second.first, 200) << seen[3].second.second;
  EXPECT_EQ(log_.count("mysql建立连接成功"), 1) << "the run at 06 read the inventory";
}

TEST_F(RunStartFailureTest, HourLeftToTheLeaseHolderEndsTheFailure) {
  settings_.check_time = "05,06";
  // Held from 05:00 for an hour by the fake clock, so the run of 06 is another copy's.
  channelnode::Lease lease("murvonode", db_.params(), hours(1), time_, "a:1:x");
  ASSERT_TRUE(lease.take_or_renew().taken);
  std::vector<std::pair<int, std::string>> seen;
  time_.on_sleep([&](std::int64_t) { seen.push_back(healthz()); });
  time_.stop_at(hours(1) + seconds(kSleepBetweenTestsSeconds));
  Scheduler scheduler(settings_, time_, no_check, nullptr, &health_);
  scheduler.use_lease(&lease);

  EXPECT_TRUE(scheduler.put_task());

  const std::string failure = failure_of_the_one_alert();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 503) << seen[0].second;
  EXPECT_EQ(seen[1].first, 503) << seen[1].second;
  EXPECT_EQ(seen[2].first, 200) << "a standby has no run of its own to fail: " << seen[2].second;
  // That it stands by is the lease keeper's to tell (see lease_keeper_test), whatever the step.
  EXPECT_EQ(seen[2].second, "ok: sleep\n");
  EXPECT_TRUE(log_.contains("check run of hour 06 left to the holder of the murvonode lease")) << log_.dump();
}

TEST_F(RunStartFailureTest, DebugRunNamesTheLocalHour) {
  settings_.is_debug = true;
  FakeTimeSource afternoon(13, 30);
  afternoon.on_sleep([](std::int64_t) { ADD_FAILURE() << "a debug run does not sleep"; });
  murvo::LoopHealth health(afternoon);
  Scheduler scheduler(settings_, afternoon, no_check, nullptr, &health);

  EXPECT_FALSE(scheduler.put_task());

  const std::string failure = failure_of_the_one_alert();
  const murvo::LoopHealth::Status status = health.status();
  EXPECT_FALSE(status.alive);
  EXPECT_EQ(status.text, "failing: check run at 13 could not start: " + failure + "\n");
}

TEST_F(CheckRunTest, StopRequestEndsIdleWorkersWithoutTakingMore) {
  add_node_row(1, std::string("192.0.2.1"));
  Settings settings = settings_for(db_);
  settings.thread_num = 2;
  // The stop is requested before the run begins. check_run still reads the list and queues the
  // address, but both workers must leave before taking it, which is why one entry remains at the
  // end.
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
  // One recorded wait for three takes: a take that finds an entry returns without touching the
  // clock, and only the one on the empty queue waits its full timeout.
  EXPECT_EQ(time.waits(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)}));
}

// An address passes through waiting, being checked and done, and put refuses it during the first
// two. Taking it is therefore not enough to free it; a caller that never reports done keeps it out
// of the queue for good.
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
  // "b" was queued while "a" was being checked, and "a" came back after done, so both are waiting
  // now.
  EXPECT_EQ(q.size(), 2u);
}

TEST_F(CheckRunTest, RunOutlastingTheHourQueuesNoAddressTwice) {
  add_node_row(1, std::string("192.0.2.1"));
  add_node_row(2, std::string("192.0.2.2"));
  add_node_row(3, std::string("192.0.2.3"));
  Settings settings = settings_for(db_);
  // Without workers the test itself plays that part, taking and finishing an address at chosen
  // moments between the runs.
  settings.thread_num = 0;
  Scheduler scheduler(settings, time_, no_check);
  ASSERT_TRUE(scheduler.check_run());
  // One address is in a worker's hands, two still wait, when the next run reads the list.
  const auto taken = scheduler.queue().take(std::chrono::milliseconds(0));
  ASSERT_TRUE(taken);
  ASSERT_TRUE(scheduler.check_run());
  // The second run finds all three addresses held, two waiting and one taken, so the queue stays
  // at 2 and the record counts 3. Once the taken one is done, the next run adds only that one,
  // giving 3 again.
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
  // The 50 ms pause normally lets take below begin its wait before the stop arrives from this
  // thread. The thread refers to the local clock, so it has to be joined before the test returns.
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
  // The wait begins on an empty queue and must pick up what another thread puts in meanwhile,
  // which the fake clock cannot show because its waits do not block.
  EXPECT_EQ(q.take(std::chrono::seconds(30)), "late");
  producer.join();
}

// Plain addresses come first, then URL-form ones, both numbered from 1. Counts above 255 give
// texts that are no valid addresses, which does no harm where they are merely counted.
Strings node_addresses(std::size_t plain, std::size_t urls = 0) {
  Strings addresses;
  for (std::size_t i = 1; i <= plain; ++i) addresses.push_back("192.0.2." + std::to_string(i));
  for (std::size_t i = 1; i <= urls; ++i) addresses.push_back("http://url.example/landing" + std::to_string(i));
  return addresses;
}

// The limit is the share of the plain addresses, rounded down and raised to at least 3: 25 percent
// of 23 is 5.75, so 5, while half of 7 is 3.5, so 3. A share of 100 yields no limit at all rather
// than one equal to the count.
TEST(SwapCapTest, LimitIsAShareOfTheRunsNodeAddressesAndNeverBelowThree) {
  struct Case {
    const char* label;
    std::int64_t share;
    std::size_t plain, urls;
    std::optional<std::size_t> limit;  // nothing: no cap
  } cases[] = {
      {"no addresses", 50, 0, 0, 3},
      {"half of 7 is below 3", 50, 7, 0, 3},
      {"half of 8", 50, 8, 0, 4},
      {"a quarter of 20", 25, 20, 0, 5},
      {"a quarter of 23 rounds down", 25, 23, 0, 5},
      {"1 percent of 1000", 1, 1000, 0, 10},
      {"99 percent of 10 rounds down", 99, 10, 0, 9},
      {"URL-form addresses count for nothing", 50, 10, 30, 5},
      {"100 caps nothing", 100, 20, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SwapCap cap(c.share);
    cap.start_run(node_addresses(c.plain, c.urls));
    EXPECT_EQ(cap.limit(), c.limit);
    // Asking five times more than there are plain addresses goes past the limit in the capped
    // cases, even with no addresses, where 5 requests get 3 grants. Without a cap, every request
    // has to be granted.
    const std::size_t asked = c.plain + 5;
    std::size_t granted = 0;
    for (std::size_t i = 0; i < asked; ++i) granted += cap.take().granted ? 1 : 0;
    EXPECT_EQ(granted, c.limit.value_or(asked));
  }
  EXPECT_EQ(SwapCap(50).limit(), 3u) << "before the first run";
}

TEST(SwapCapTest, EachRunCountsAfreshAndTellsOfItsFirstWithheldSwapOnce) {
  SwapCap cap(50);
  for (const std::size_t plain : {4u, 10u}) {
    SCOPED_TRACE(plain);
    cap.start_run(node_addresses(plain));
    // 4 addresses give 2, raised to 3, and 10 give 5. Going from the smaller to the larger run on
    // one SwapCap shows that start_run resets the count, the limit and the first-withheld mark.
    const std::size_t limit = std::max<std::size_t>(3, plain / 2);
    for (std::size_t i = 1; i <= limit; ++i) {
      const SwapCap::Ticket t = cap.take();
      EXPECT_TRUE(t.granted);
      EXPECT_FALSE(t.first_withheld);
      // On a granted ticket, swapped is the ticket's own number, counted from 1. On a refused one
      // it is the total already granted, so it stays at the limit however often one asks.
      EXPECT_EQ(t.swapped, i);
    }
    const SwapCap::Ticket first = cap.take();
    const SwapCap::Ticket second = cap.take();
    EXPECT_FALSE(first.granted);
    EXPECT_TRUE(first.first_withheld);
    EXPECT_EQ(first.swapped, limit);
    EXPECT_FALSE(second.granted);
    EXPECT_FALSE(second.first_withheld);
    EXPECT_EQ(second.swapped, limit);
  }
}

TEST(SwapCapTest, WorkersTakingAtOnceAreGrantedExactlyTheLimit) {
  SwapCap cap(10);
  cap.start_run(node_addresses(100));
  std::mutex mutex;
  std::set<std::size_t> numbers;
  std::size_t first_withheld = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // take runs outside the test's mutex so that the eight threads really compete inside
        // SwapCap; the lock only guards the set and the counter. 400 requests meet a limit of 10
        // percent of 100, so the numbers 1 to 10 must each come out once.
        const SwapCap::Ticket t = cap.take();
        std::lock_guard<std::mutex> lock(mutex);
        if (t.granted) EXPECT_TRUE(numbers.insert(t.swapped).second) << t.swapped;
        if (t.first_withheld) ++first_withheld;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(numbers, (std::set<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(first_withheld, 1u);
}

HttpStub::Answer json(std::string body) {
  HttpStub::Answer answer;
  answer.body = std::move(body);
  answer.content_type = "application/json";
  return answer;
}

// The inventory's nodes all failing from one probe location: a stand-in probe service, a
// stand-in Telegram API, and the settings of a debug run with four workers, on `base`'s database.
struct FailingFleet {
  explicit FailingFleet(Settings base = {}) : settings(std::move(base)) {
    // The creation request is answered with a task id and any other request with a finished
    // result, so a check needs just one poll. The 502 is not among the accepted codes set below,
    // and num = 1 makes that one location enough for an alert and a swap.
    probe.set_handler([](const HttpStub::Request& r) {
      if (r.path == "/v3/task/create/curl") return json(R"({"error_code":0,"data":{"id":1}})");
      return json(R"({"done":true,"list":[{"node_name":"北京","http_code":502}]})");
    });
    telegram.set_handler([](const HttpStub::Request&) { return json(R"({"ok":true})"); });
    settings.is_debug = true;
    settings.thread_num = 4;
    settings.num = 1;
    settings.chat_id = -100123;
    settings.http_codes = {"200"};
    settings.bad_nodes = {""};
    settings.key = "0123456789abcdef0123456789abcdef";
    settings.bot_token = "1:bot-secret";
    settings.probe_api = probe.base_url();
    settings.telegram_api = telegram.base_url();
  }

  // One debug run as the program wires it, with `swap` as the verdict's swap and `cap` told of
  // the run.
  void debug_run(FakeTimeSource& time, SwapCap& cap, const SwapFunction& swap) {
    // The scheduler's callback refers to this local, so verdict is declared first and the workers
    // are joined before the function returns. Otherwise a thread could call into a destroyed
    // object.
    const Verdict verdict(settings, time, swap, murvo::HttpTimeouts{seconds(2), seconds(5)}, waiting);
    Scheduler scheduler(
        settings, time, [&verdict](const std::string& domain, std::int64_t num) { verdict.Check(domain, num); },
        &cap);
    EXPECT_TRUE(scheduler.put_task());
    scheduler.join_workers();
  }

  Strings alerts() const {
    Strings texts;
    // A request without a text shows up as a visible placeholder instead of being dropped, so it
    // breaks the comparison with the expected alerts.
    for (const auto& r : telegram.requests()) texts.push_back(r.query_parameter("text").value_or("<absent>"));
    return texts;
  }

  HttpStub probe;
  HttpStub telegram;
  Settings settings;
  std::ostringstream waiting;
};

// The count and the location name mirror the single failing entry that the probe stub of
// FailingFleet returns.
std::string threshold_alert(const std::string& address) {
  return address + " 不通节点数量：1 \n 不通区域:['北京']";
}

std::string withheld_record(const std::string& ip, std::size_t swapped) {
  return "swap of " + ip + " withheld: " + std::to_string(swapped) +
         " nodes already swapped in this check run, the most it may swap";
}

std::string cap_alert(std::size_t swapped) {
  return "检测异常：本轮已更换" + std::to_string(swapped) + "个节点，达到上限，其余不通节点未更换";
}

TEST(CappedSwapTest, WithholdsSwapsPastTheRunsLimitAndAlertsOncePerRun) {
  struct Case {
    const char* label;
    bool dry_run;
    std::string mark;
  } cases[] = {
      {"a run that writes", false, ""},
      {"a dry run", true, "[dry-run] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    FakeTimeSource time;
    FailingFleet fleet;
    fleet.settings.dry_run = c.dry_run;
    SwapCap cap(50);
    Strings passed;
    // The inner swap only records its calls, so passed lists exactly what the cap let through. No
    // scheduler is involved here, which is why the test calls start_run itself.
    const SwapFunction swap = capped_swap(cap, fleet.settings, time,
                                          [&](const std::string& ip, const std::string& reason) {
                                            passed.push_back(ip + ": " + reason);
                                          });

    // Half of 5 addresses is 2; a run may always swap 3.
    cap.start_run({"a", "b", "c", "d", "e"});
    for (const std::string ip : {"a", "b", "c", "d", "e"}) swap(ip, "why " + ip);
    EXPECT_EQ(passed, (Strings{"a: why a", "b: why b", "c: why c"}));
    // Only the first withheld swap is followed by the alert text; the one for "e" is logged
    // without it. The dry-run mark goes on the Telegram message and not on the log record.
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL), (Strings{withheld_record("d", 3), cap_alert(3), withheld_record("e", 3)}));
    EXPECT_EQ(fleet.alerts(), Strings{c.mark + cap_alert(3)});

    // The next run counts afresh, and tells of its own limit.
    cap.start_run({"a", "b", "c", "d", "e", "f", "g", "h"});
    // Half of 8 is 4, so f, g, h and a pass and b is withheld. Together with the 3 from the first
    // run that makes 7, and the log and alerts compared below likewise cover both runs.
    for (const std::string ip : {"f", "g", "h", "a", "b"}) swap(ip, "again");
    EXPECT_EQ(passed.size(), 7u);
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL),
              (Strings{withheld_record("d", 3), cap_alert(3), withheld_record("e", 3), withheld_record("b", 4), cap_alert(4)}));
    EXPECT_EQ(fleet.alerts(), (Strings{c.mark + cap_alert(3), c.mark + cap_alert(4)}));
  }
}

TEST(DebugRunSwapCapTest, RunSwapsNoMoreThanItsShareAndAlertsEveryFailingNode) {
  struct Case {
    const char* label;
    std::int64_t share;
    Strings addresses;
    std::size_t swapped;
  } cases[] = {
      {"a quarter of 20", 25, node_addresses(20), 5},
      {"100 caps nothing", 100, node_addresses(20), 20},
      {"a small run swaps 3", 10, node_addresses(5), 3},
      {"URL-form addresses are neither swapped nor counted", 50, node_addresses(3, 3), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestDatabase db;
    for (std::size_t i = 0; i < c.addresses.size(); ++i) {
      db.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (?, ?, '12001', 'p')",
             {static_cast<std::int64_t>(i + 1), c.addresses[i]});
    }
    LogCapture log;
    FakeTimeSource time;
    FailingFleet fleet(settings_for(db));
    fleet.settings.max_swap_share = c.share;
    SwapCap cap(c.share);
    std::mutex mutex;
    std::set<std::string> swapped;
    // Four workers may swap at the same time, so the set needs a lock; it is read without one
    // after debug_run has joined them.
    fleet.debug_run(time, cap, capped_swap(cap, fleet.settings, time, [&](const std::string& ip, const std::string&) {
                      std::lock_guard<std::mutex> lock(mutex);
                      swapped.insert(ip);
                    }));

    EXPECT_EQ(swapped.size(), c.swapped);
    // Which addresses win a swap depends on thread timing, so the expected records are built from
    // the set actually swapped. The threshold alert is expected for every address, because a
    // withheld swap must not silence the report of a failing node.
    Strings expected_errors;
    std::multiset<std::string> expected_alerts;
    for (const std::string& address : c.addresses) {
      expected_alerts.insert(threshold_alert(address));
      if (is_url_address(address)) {
        EXPECT_EQ(swapped.count(address), 0u) << address;
      } else if (swapped.count(address) == 0) {
        expected_errors.push_back(withheld_record(address, c.swapped));
      }
    }
    if (!expected_errors.empty()) {
      expected_errors.push_back(cap_alert(c.swapped));
      expected_alerts.insert(cap_alert(c.swapped));
    }
    // Workers log in no fixed order, so both lists are sorted before they are compared; duplicates
    // still count.
    Strings errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    std::sort(errors.begin(), errors.end());
    std::sort(expected_errors.begin(), expected_errors.end());
    EXPECT_EQ(errors, expected_errors) << log.dump();
    const Strings alerts = fleet.alerts();
    EXPECT_EQ(std::multiset<std::string>(alerts.begin(), alerts.end()), expected_alerts);
  }
}

// A dry run reads, probes, judges, logs and alerts, and leaves the inventory and the route hashes
// as they were.
class DryDebugRunTest : public murvo::testing::NodeManagerTest {
 protected:
  // Everything a swap writes.
  std::string dump() {
    // Rows are read in a fixed order so that two dumps of the same state are equal as text. Of the
    // events only the number matters, since a swap that wrote one would raise it.
    std::ostringstream out;
    for (const char* sql : {"SELECT ip, status FROM node ORDER BY ip",
                            "SELECT channel_id, node_ip, port, project FROM channel_node ORDER BY channel_id, node_ip",
                            "SELECT COUNT(*) FROM node_event"}) {
      for (const auto& row : db_.run(sql).rows) {
        for (const auto& value : row) out << murvo::render(value) << ' ';
        out << '\n';
      }
    }
    // The routes live in Redis under each channel id and, for c1, under its domain too, so all
    // three keys belong to the state that has to stay unchanged.
    for (const std::string& key : {std::to_string(cid(1)), std::to_string(cid(2)), domain("c1")}) {
      out << key << ':';
      for (const auto& [field, url] : hash(key)) out << ' ' << field << '=' << url;
      out << '\n';
    }
    return out.str();
  }
};

TEST_F(DryDebugRunTest, FailingNodesAreAlertedAndWouldBeSwappedButNothingIsWritten) {
  add_node("203.0.113.7", 1);
  add_node("203.0.113.8", 1);
  add_channel(cid(1), "c1", 1, domain("c1"));
  add_channel(cid(2), "c2");
  add_route(cid(1), std::string("203.0.113.7"));
  add_route(cid(2), std::string("203.0.113.8"));
  set_hash(std::to_string(cid(1)), {{"url1", "http://203.0.113.7:12345/proj.html?k=KEY&channelCode=c1"}});
  set_hash(domain("c1"), {{"url1", "http://203.0.113.7:12345/proj.html?k=KEY&channelCode=c1"}});
  set_hash(std::to_string(cid(2)), {{"url1", "http://203.0.113.8:12345/proj.html?k=KEY&channelCode=c2"}});
  struct Case {
    const char* label;
    bool spare;
    Strings records;
    Strings follow_ups;  // after the threshold alerts; each also an error record
  } cases[] = {
      {"a spare is left",
       true,
       {"dry run: would swap 203.0.113.7 for 198.51.100.1 in channels " + std::to_string(cid(1)),
        "dry run: would swap 203.0.113.8 for 198.51.100.1 in channels " + std::to_string(cid(2))},
       {}},
      {"no spare left",
       false,
       {"dry run: would retire 203.0.113.7 (no spare left)", "dry run: would retire 203.0.113.8 (no spare left)"},
       {"203.0.113.7无备用节点，渠道" + std::to_string(cid(1)) + "仍指向该节点",
        "203.0.113.8无备用节点，渠道" + std::to_string(cid(2)) + "仍指向该节点"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    db_.run("DELETE FROM node WHERE status = 0");
    if (c.spare) add_node("198.51.100.1", 0);
    const std::string before = dump();
    LogCapture log;
    FailingFleet fleet(settings_for(db_));
    fleet.settings.dry_run = true;
    SwapCap cap(fleet.settings.max_swap_share);
    channelnode::Options options;
    options.config_path = dir_.file("config.conf");

    fleet.debug_run(time_, cap, scheduler_swap(cap, fleet.settings, time_, options));

    EXPECT_EQ(dump(), before);
    for (const std::string& record : c.records) EXPECT_EQ(log.count(record), 1) << record << '\n' << log.dump();
    const Strings alerts = fleet.alerts();
    std::multiset<std::string> expected{"[dry-run] " + threshold_alert("203.0.113.7"),
                                        "[dry-run] " + threshold_alert("203.0.113.8")};
    for (const std::string& follow_up : c.follow_ups) expected.insert("[dry-run] " + follow_up);
    EXPECT_EQ(std::multiset<std::string>(alerts.begin(), alerts.end()), expected);
    Strings errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, c.follow_ups) << log.dump();
  }
  for (const std::string& key : {std::to_string(cid(1)), std::to_string(cid(2)), domain("c1")}) redis_.del(key);
}

// What follows the threshold alert when the program's swap commits but leaves channels on the
// failed address: the alert names at most fifty channels, its error record every one.
class ReportedSwapTest : public murvo::testing::NodeManagerTest {
 protected:
  void clear_inventory() {
    for (const char* table : {"node", "channel_node", "channel_info", "node_event"}) {
      db_.run(std::string("DELETE FROM ") + table);
    }
  }
  // One channel_node row of the failing node for each entry, in order; each channel active.
  void serve(const std::vector<int>& channels) {
    for (const int n : std::set<int>(channels.begin(), channels.end())) add_channel(cid(n), "c" + std::to_string(n));
    for (const int n : channels) add_route(cid(n), std::string(kFailing));
  }
  // One debug run of the scheduler over the failing node, its swap the program's own with the
  // settings in config.conf; returns the alerts sent.
  Strings run_scheduler() {
    FailingFleet fleet(settings_for(db_));
    fleet.settings.thread_num = 1;
    SwapCap cap(fleet.settings.max_swap_share);
    channelnode::Options options;
    options.config_path = dir_.file("config.conf");
    fleet.debug_run(time_, cap, scheduler_swap(cap, fleet.settings, time_, options));
    return fleet.alerts();
  }
  std::string ids(int first, int last) const {
    std::string text;
    for (int n = first; n <= last; ++n) text += (text.empty() ? "" : ",") + std::to_string(cid(n));
    return text;
  }

  static constexpr const char* kFailing = "203.0.113.7";
};

TEST_F(ReportedSwapTest, SwapThatLeavesChannelsOnTheNodeSaysSoAfterTheThresholdAlert) {
  const std::string closed_redis = std::to_string(murvo::testing::unused_local_port());
  const std::string no_spare = std::string(kFailing) + "无备用节点，渠道";
  const std::string still = "仍指向该节点";
  struct Case {
    const char* label;
    bool spare;
    bool redis_reachable;
    std::vector<int> channels;  // one channel_node row each, in this order
    Strings follow_ups;         // alert texts; for a republication failure, what they begin with
    Strings records;            // the error records beside them, likewise
  } cases[] = {
      {"a spare is left: swapped, nothing more to say", true, true, {1}, {}, {}},
      {"no spare: the channels, once each and ascending", false, true, {2, 1, 2},
       {no_spare + ids(1, 2) + still}, {no_spare + ids(1, 2) + still}},
      {"no spare, sixty channels: the alert names fifty", false, true, [] {
         std::vector<int> channels;
         for (int n = 60; n >= 1; --n) channels.push_back(n);
         return channels;
       }(),
       {no_spare + ids(1, 50) + " 等60个" + still}, {no_spare + ids(1, 60) + still}},
      {"Redis unreachable: the republication failed", true, false, {2, 1},
       {"渠道路由未能更新：" + ids(1, 2) + " "}, {"渠道路由未能更新：" + ids(1, 2) + " "}},
      {"no spare and Redis unreachable: both", false, false, {1},
       {no_spare + ids(1, 1) + still, "渠道路由未能更新：" + ids(1, 1) + " "},
       {no_spare + ids(1, 1) + still, "渠道路由未能更新：" + ids(1, 1) + " "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clear_inventory();
    add_node(kFailing, 1);
    if (c.spare) add_node("198.51.100.1", 0);
    serve(c.channels);
    write_config(3, c.redis_reachable ? "" : closed_redis);
    LogCapture log;
    const Strings alerts = run_scheduler();

    EXPECT_EQ(node_status(kFailing), 6) << "the swap committed";
    ASSERT_EQ(alerts.size(), 1 + c.follow_ups.size()) << log.dump();
    EXPECT_EQ(alerts[0], threshold_alert(kFailing));
    const Strings errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    for (std::size_t i = 0; i < c.follow_ups.size(); ++i) {
      const bool whole = c.redis_reachable || c.follow_ups[i].find("渠道路由未能更新") == std::string::npos;
      EXPECT_EQ(whole ? alerts[1 + i] : alerts[1 + i].substr(0, c.follow_ups[i].size()), c.follow_ups[i]);
      // The record is the alert with every channel named.
      const std::string record =
          whole ? c.records[i] : c.records[i] + alerts[1 + i].substr(c.follow_ups[i].size());
      EXPECT_EQ(std::count(errors.begin(), errors.end(), record), 1) << record << '\n' << log.dump();
      if (!whole) {
        EXPECT_NE(alerts[1 + i].find("Redis 127.0.0.1:" + closed_redis), std::string::npos) << alerts[1 + i];
      }
    }
    if (c.follow_ups.empty()) {
      EXPECT_TRUE(errors.empty()) << log.dump();
    }
    EXPECT_EQ(log.count("Check " + std::string(kFailing) + " failed"), 0) << "a committed swap is no failed check";
    for (const int n : c.channels) redis_.del(std::to_string(cid(n)));
  }
}


// The scheduler's swap checks the spares it is offered, as every swap does: a dead first spare
// is set aside for recheck and the live second takes the node's place.
TEST_F(ReportedSwapTest, SchedulerSwapSetsADeadFirstSpareAsideAndTakesTheLiveSecond) {
  std::vector<std::string> spares{murvo::testing::unique_loopback_address(), murvo::testing::unique_loopback_address()};
  std::sort(spares.begin(), spares.end());  // the order the inventory offers them
  const std::string dead = spares[0], live = spares[1];  // nothing listens on the dead one: refused
  clear_inventory();
  add_node(kFailing, 1);
  add_node(dead, 0);
  add_node(live, 0);
  serve({1});
  write_config(3, "", true);
  murvo::testing::HealthPage live_page(live);
  LogCapture log;
  const Strings alerts = run_scheduler();

  EXPECT_EQ(node_status(kFailing), 6) << "the swap committed";
  EXPECT_EQ(node_status(live), 1);
  EXPECT_EQ(node_status(dead), 2) << "awaiting recheck";
  EXPECT_EQ(live_page.hits(), 1) << "one HEAD before it serves";
  EXPECT_EQ(db_.run("SELECT node_ip FROM channel_node WHERE channel_id = ?", {cid(1)}).rows,
            (std::vector<std::vector<murvo::db::Value>>{{live}}));
  const auto set_aside = db_.run("SELECT node_ip, reason FROM node_event WHERE event = 'spare_failed'").rows;
  ASSERT_EQ(set_aside.size(), 1u) << log.dump();
  EXPECT_EQ(set_aside[0][0], murvo::db::Value{dead});
  EXPECT_NE(std::get<std::string>(set_aside[0][1]).find("connection refused"), std::string::npos)
      << std::get<std::string>(set_aside[0][1]);
  EXPECT_EQ(alerts, Strings{threshold_alert(kFailing)}) << "no follow-up: the channel moved";
  EXPECT_TRUE(log.messages(log4cplus::ERROR_LOG_LEVEL).empty()) << log.dump();
  redis_.del(std::to_string(cid(1)));
}

}  // namespace
}  // namespace murvonode
