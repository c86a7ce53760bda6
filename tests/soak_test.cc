// Both daemons' loops run far longer than any other test runs them, against the real servers:
// the watchdog for 2,000 cycles and the scheduler for 200 check runs over simulated days, with
// nodes failing and recovering on the way. Open descriptors must not grow; resident memory is
// sampled and printed ("soak:" lines) but not judged, since ASan's quarantine grows it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "inventory/channel_node.h"
#include "watchdog/watchdog_program.h"
#include "common/logging_setup.h"
#include "common/redis_client.h"
#include "murvonode/scheduler.h"
#include "murvonode/verdict.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/health_page.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_services.h"
#include "tools/probe_standin/probe_standin.h"
#include "tools/telegram_standin/telegram_standin.h"

namespace {

using murvo::db::Value;
using murvo::testing::test_env;

constexpr const char* kToken = "1:soak-token";
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct Endpoint {
  in_addr_t address;  // network byte order
  std::uint16_t port;  // network byte order
};

Endpoint endpoint(const std::string& ip, int port) {
  in_addr parsed{};
  ::inet_pton(AF_INET, ip.c_str(), &parsed);
  return {parsed.s_addr, htons(static_cast<std::uint16_t>(port))};
}

// Open descriptors of this process, less the server ends of the test's own stand-ins (their
// listening and accepted sockets, found by local address): those come and go on the stand-ins'
// threads, a moment after the client hangs up, and belong to no daemon.
long descriptors(const std::vector<Endpoint>& stand_ins) {
  long count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;
    const auto target = std::filesystem::read_symlink(entry.path(), gone);
    if (gone) continue;  // closed while the folder was read
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (target.string().rfind("socket:", 0) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
        std::any_of(stand_ins.begin(), stand_ins.end(), [&](const Endpoint& e) {
          return e.address == local.sin_addr.s_addr && e.port == local.sin_port;
        })) {
      continue;
    }
    ++count;
  }
  return count;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Sample {
  int at;  // cycles or runs done
  long fds;
  long rss_kib;
};

// One "soak:" line for the lead's notes, and the descriptor verdict: the last sample must equal
// the first one after the warm-up (`samples[1]`), by when every lazily opened connection and
// library file is open.
void report(const std::string& what, const std::vector<Sample>& samples) {
  ASSERT_GE(samples.size(), 3u);
  const auto max_fds = std::max_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.fds < b.fds; });
  const auto max_rss =
      std::max_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.rss_kib < b.rss_kib; });
  std::ostringstream line;
  line << "soak: " << what << " " << samples.back().at << ": fds first " << samples.front().fds << " warm "
       << samples[1].fds << " last " << samples.back().fds << " max " << max_fds->fds << "; rss KiB first "
       << samples.front().rss_kib << " warm " << samples[1].rss_kib << " last " << samples.back().rss_kib << " max "
       << max_rss->rss_kib << "\n";
  std::cout << line.str() << std::flush;
  std::string all;
  for (const Sample& s : samples) all += std::to_string(s.at) + ":" + std::to_string(s.fds) + " ";
  EXPECT_EQ(samples.back().fds, samples[1].fds) << what << ", descriptors by sample: " << all;
}

// Counts the error records while it lives and keeps the first few, so a soak that went wrong says
// how without holding thousands of records in memory.
class ErrorTally {
 public:
  ErrorTally() : appender_(new Recorder) { murvo::main_logger().addAppender(appender_); }
  ~ErrorTally() { murvo::main_logger().removeAppender(appender_); }
  ErrorTally(const ErrorTally&) = delete;
  ErrorTally& operator=(const ErrorTally&) = delete;

  int count() const { return recorder().count(); }
  std::string first() const { return recorder().first(); }

 private:
  class Recorder final : public log4cplus::Appender {
   public:
    ~Recorder() override { destructorImpl(); }
    void close() override {}
    int count() {
      std::lock_guard<std::mutex> lock(mutex_);
      return count_;
    }
    std::string first() {
      std::lock_guard<std::mutex> lock(mutex_);
      return first_;
    }

   protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
      if (event.getLogLevel() < log4cplus::ERROR_LOG_LEVEL) return;
      std::lock_guard<std::mutex> lock(mutex_);
      if (++count_ <= 3) first_ += event.getMessage() + "\n";
    }

   private:
    std::mutex mutex_;
    int count_ = 0;      // guarded by mutex_
    std::string first_;  // guarded by mutex_
  };
  Recorder& recorder() const { return static_cast<Recorder&>(*appender_); }

  log4cplus::SharedAppenderPtr appender_;
};

// A node's health page that records nothing and closes every connection after its answer, so
// neither its memory nor kept-alive connections to it blur what the soak measures.
class QuietHealthPage {
 public:
  explicit QuietHealthPage(const std::string& ip) : ip_(ip), server_(2) {
    server_.http().set_keep_alive_max_count(1);
    server_.http().Get("/check.html", [this](const httplib::Request&, httplib::Response& response) {
      response.status = status_.load();
    });
    server_.start({ip, 12000});
  }
  void set_status(int status) { status_.store(status); }
  const std::string& ip() const { return ip_; }

 private:
  const std::string ip_;
  std::atomic<int> status_{200};
  murvo::standin::StandinServer server_;
};

// The inventory, Redis and Telegram of one soak: a database of its own, a config.conf pointing at
// it, channels whose ids no other test process uses, and a Telegram stand-in that keeps a count
// of the alerts it printed, not the alerts themselves.
class SoakTest : public ::testing::Test {
 protected:
  SoakTest()
      : redis_(test_env("MURVO_TEST_REDIS_HOST"), test_env("MURVO_TEST_REDIS_PORT"), std::chrono::seconds(5)),
        telegram_({kToken, false, 2}, [this](std::string_view text) { count_alert(text); }, [](std::string_view) {}),
        id_base_(static_cast<std::int64_t>(::getpid()) * 1000 + 900) {
    telegram_port_ = telegram_.server().start({"127.0.0.1", 0});
    stand_ins_.push_back(endpoint("127.0.0.1", telegram_port_));
    dir_.write("config.conf", "[main]\nverify_spares = False\nchat_id = -100123\nbot_token = " + std::string(kToken) +
                                  "\nnode_num = 1\ntelegram_api = " + telegram_api() + "\n" + db_.mysql_section() +
                                  "[redis]\nhost = " + test_env("MURVO_TEST_REDIS_HOST") +
                                  "\nport = " + test_env("MURVO_TEST_REDIS_PORT") + "\n");
  }
  ~SoakTest() override {
    for (std::size_t i = 0; i < pages_.size(); ++i) redis_.del(std::to_string(id_base_ + static_cast<std::int64_t>(i)));
  }

  std::string telegram_api() const { return "http://127.0.0.1:" + std::to_string(telegram_port_); }

  // `in_use` nodes, each serving an active channel of its own, and `spares` spare ones, every one
  // with a health page answering 200.
  void fleet(int in_use, int spares) {
    for (int i = 0; i < in_use + spares; ++i) {
      auto& page = *pages_.emplace_back(std::make_unique<QuietHealthPage>(murvo::testing::unique_loopback_address()));
      stand_ins_.push_back(endpoint(page.ip(), 12000));
      db_.run("INSERT INTO node (ip, status) VALUES (?, ?)", {page.ip(), std::int64_t{i < in_use ? 1 : 0}});
      if (i >= in_use) continue;
      const std::int64_t channel = id_base_ + i;
      db_.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) "
              "VALUES (?, ?, 'p', 1, 1, 'KEY', '')",
              {channel, "c" + std::to_string(i)});
      db_.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (?, ?, '12001', 'p')",
              {channel, page.ip()});
    }
  }
  QuietHealthPage& page(const std::string& ip) {
    return **std::find_if(pages_.begin(), pages_.end(), [&](auto& p) { return p->ip() == ip; });
  }
  std::string first_node_with_status(std::int64_t status) {
    const auto rows = db_.run("SELECT ip FROM node WHERE status = ? ORDER BY ip LIMIT 1", {status}).rows;
    return rows.empty() ? "" : std::get<std::string>(rows[0][0]);
  }
  std::int64_t nodes_with_status(std::int64_t status) {
    return std::get<std::int64_t>(db_.run("SELECT COUNT(*) FROM node WHERE status = ?", {status}).rows[0][0]);
  }
  // Every channel is served by exactly one node in use, and its route hash names that node.
  void expect_consistent_inventory() {
    for (std::size_t i = 0; i < pages_.size(); ++i) {
      const std::int64_t channel = id_base_ + static_cast<std::int64_t>(i);
      const auto rows = db_.run("SELECT cn.node_ip, n.status FROM channel_node cn JOIN node n ON n.ip = cn.node_ip "
                                "WHERE cn.channel_id = ?",
                                {channel})
                            .rows;
      if (rows.empty()) continue;
      SCOPED_TRACE(channel);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0][1], Value{std::int64_t{1}});
      const auto route = redis_.hgetall(std::to_string(channel));
      if (route.empty()) continue;  // never swapped, so never published
      ASSERT_EQ(route.size(), 1u);
      EXPECT_NE(route[0].second.find(std::get<std::string>(rows[0][0]) + ":12001/"), std::string::npos) << route[0].second;
    }
  }
  Sample sample(int at) const { return {at, descriptors(stand_ins_), resident_kib()}; }

  // A message may carry several alerts that waited for the pace, an empty line between each two.
  void count_alert(std::string_view message) {
    std::lock_guard<std::mutex> lock(alerts_mutex_);
    for (std::size_t from = 0;;) {
      const std::size_t gap = message.find("\n\n", from);
      const std::string_view text = message.substr(from, gap == std::string_view::npos ? gap : gap - from);
      ++alerts_;
      if (text.find("访问不通") != std::string_view::npos || text.find("不通节点数量") != std::string_view::npos) ++node_alerts_;
      if (gap == std::string_view::npos) break;
      from = gap + 2;
    }
  }
  int alerts() {
    std::lock_guard<std::mutex> lock(alerts_mutex_);
    return alerts_;
  }
  int node_alerts() {
    std::lock_guard<std::mutex> lock(alerts_mutex_);
    return node_alerts_;
  }

  murvo::testing::TestDatabase db_;
  murvo::testing::TempDir dir_;
  murvo::testing::FakeTimeSource time_;
  murvo::RedisClient redis_;
  ErrorTally errors_;
  std::mutex alerts_mutex_;
  int alerts_ = 0;       // guarded by alerts_mutex_
  int node_alerts_ = 0;  // guarded by alerts_mutex_
  murvo::standin::TelegramStandin telegram_;
  int telegram_port_ = 0;
  std::vector<Endpoint> stand_ins_;
  std::vector<std::unique_ptr<QuietHealthPage>> pages_;
  const std::int64_t id_base_;
};

TEST_F(SoakTest, WatchdogThroughTwoThousandCycles) {
  constexpr int kCycles = 2000;
  fleet(2, 2);
  std::ostringstream up;
  channelnode::Options options;
  options.config_path = dir_.file("config.conf");
  options.watchdog.first_attempt_timeout = std::chrono::milliseconds(500);
  options.watchdog.retry_timeout = std::chrono::milliseconds(500);
  options.watchdog.recheck_timeout = std::chrono::milliseconds(500);
  options.watchdog.up_output = &up;
  channelnode::ChannelNode node(time_, options);

  // Every 20 cycles one node in use starts failing and is swapped; the operator repairs it and
  // marks it awaiting recheck; it answers 404 at first, so the recheck keeps it, then 200, and it
  // is a spare again.
  std::string failing;
  std::vector<Sample> samples{sample(0)};
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    switch (cycle % 20) {
      case 3:
        failing = first_node_with_status(1);
        page(failing).set_status(503);
        break;
      case 4:
        ASSERT_EQ(nodes_with_status(6), 1) << "cycle " << cycle << ": the failing node was not retired";
        page(failing).set_status(404);
        db_.run("UPDATE node SET status = 2 WHERE ip = ?", {failing});
        break;
      case 9:
        ASSERT_EQ(nodes_with_status(2), 1) << "cycle " << cycle << ": a node answering 404 left the recheck";
        page(failing).set_status(200);
        break;
      default:
        break;
    }
    channelnode::watchdog_cycle(node);
    up.str("");
    if (cycle % 100 == 0) samples.push_back(sample(cycle));
  }

  report("watchdog cycles", samples);
  EXPECT_EQ(errors_.count(), 0) << errors_.first();
  EXPECT_EQ(nodes_with_status(1), 2);
  EXPECT_EQ(nodes_with_status(0), 2) << "every repaired node came back as a spare";
  EXPECT_EQ(node_alerts(), kCycles / 20);
  EXPECT_EQ(alerts(), kCycles + kCycles / 20) << "one low-spare warning per cycle, one alert per failing node";
  expect_consistent_inventory();
}

TEST_F(SoakTest, SchedulerThroughTwoHundredCheckRuns) {
  constexpr int kRuns = 200;
  fleet(3, 1);
  murvo::RealTimeSource standin_time;
  murvo::standin::ProbeOptions probe_options;
  probe_options.key = kKey;
  probe_options.locations = 3;
  probe_options.fetch_timeout = std::chrono::milliseconds(500);
  probe_options.threads = 4;
  probe_options.fetchers = 4;
  probe_options.max_tasks = 16;
  murvo::standin::ProbeStandin probe(probe_options, standin_time, [](std::string_view) {});
  const int probe_port = probe.server().start({"127.0.0.1", 0});
  stand_ins_.push_back(endpoint("127.0.0.1", probe_port));

  murvonode::Settings settings;
  settings.chat_id = -100123;
  settings.num = 2;
  settings.http_codes = {"200"};
  for (int hour = 0; hour < 24; ++hour) settings.check_time += (hour ? "," : "") + std::string(hour < 10 ? "0" : "") + std::to_string(hour);
  settings.bad_nodes = {""};
  const auto& db = db_.params();
  settings.db_host = db.host;
  settings.db_port = db.port;
  settings.db_user = db.user;
  settings.db_passwd = db.password;
  settings.db_name = db.database;
  settings.thread_num = 2;
  settings.key = kKey;
  settings.bot_token = kToken;
  settings.probe_api = "http://127.0.0.1:" + std::to_string(probe_port);
  settings.telegram_api = telegram_api();

  channelnode::Options swap_options;
  swap_options.config_path = dir_.file("config.conf");
  std::ostream no_waiting_lines(nullptr);
  const murvonode::Verdict verdict(settings, time_, murvonode::node_manager_swap(time_, swap_options),
                                   murvonode::kProbeTimeouts, no_waiting_lines);
  murvonode::Scheduler scheduler(settings, time_, [&verdict](const std::string& domain, std::int64_t num) {
    verdict.Check(domain, num);
  });

  // Every hour is listed, so each hour of the simulated days makes one run. The hook runs on the
  // main thread at the sleep after each run: it waits for that run's workers, so samples see no
  // request in flight, then sets the fleet for the next run. Every fifth run has a node failing
  // from every location; the operator returns it to the spares afterwards.
  int runs = 0;
  std::string failing;
  std::vector<Sample> samples{sample(0)};
  time_.on_sleep([&](std::int64_t seconds) {
    // A worker's poll of a result that its locations have not fetched yet: the fake clock makes
    // the 10 s wait instant, so the fetches get a moment of real time instead.
    if (seconds == murvonode::kPollIntervalSeconds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (seconds != murvonode::kSleepAfterRunSeconds) return;
    scheduler.join_workers();
    ++runs;
    if (!failing.empty()) {
      EXPECT_EQ(nodes_with_status(6), 1) << "run " << runs << ": the failing node was not retired";
      db_.run("UPDATE node SET status = 0 WHERE ip = ?", {failing});
      page(failing).set_status(200);
      failing.clear();
    }
    if (runs % 5 == 4) {
      failing = first_node_with_status(1);
      page(failing).set_status(500);
    }
    if (runs % 20 == 0) samples.push_back(sample(runs));
    if (runs == kRuns) time_.request_stop();
  });
  EXPECT_TRUE(scheduler.put_task());
  scheduler.join_workers();
  time_.on_sleep(nullptr);

  ASSERT_EQ(runs, kRuns);
  EXPECT_GE(time_.elapsed(), std::chrono::hours(kRuns - 1)) << "one run an hour, over eight simulated days";
  report("scheduler check runs", samples);
  EXPECT_EQ(errors_.count(), 0) << errors_.first();
  EXPECT_EQ(node_alerts(), kRuns / 5);
  EXPECT_EQ(nodes_with_status(1), 3);
  expect_consistent_inventory();
}

}  // namespace
