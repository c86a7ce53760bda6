// Faults injected by really stopping and starting the inventory database and Redis. The servers
// are the test's own (tests/support/private_servers.h), so the ones every other test shares stay
// up. After each fault every inventory row is compared with what it was, and once the servers
// are back every route hash is compared with what the rows call for.
#include <gtest/gtest.h>

#include "common/inventory.h"

#include <log4cplus/loglevel.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "watchdog/watchdog_program.h"
#include "common/server_names.h"
#include "murvonode/scheduler.h"
#include "murvonode/verdict.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/health_page.h"
#include "tests/support/http_stub.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_servers.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using murvo::db::Value;
using murvo::testing::HttpStub;
using murvo::testing::LogCapture;
using murvo::testing::PrivateMariadb;
using murvo::testing::PrivateRedis;
using murvo::testing::unique_loopback_address;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kProbeKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kBotToken = "1:fault-bot-token";
constexpr murvo::HttpTimeouts kProbeTimeouts{seconds(5), seconds(10)};
// Every probed node fails from these two locations, which reaches the threshold.
constexpr const char* kFailedLocations = R"([{"node_name":"北京","http_code":502},{"node_name":"上海","http_code":0}])";
constexpr std::int64_t kThreshold = 2;
constexpr int kWorkers = 3;

std::string text_of(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  return "";
}

std::int64_t number_of(const Value& v) {
  const auto* n = std::get_if<std::int64_t>(&v);
  return n != nullptr ? *n : -1;
}

std::string health_page(const std::string& ip) { return "http://" + ip + ":12000/check.html"; }

int errors_starting(const LogCapture& log, const std::string& prefix) {
  int n = 0;
  for (const std::string& m : log.messages(log4cplus::ERROR_LOG_LEVEL)) n += m.rfind(prefix, 0) == 0;
  return n;
}

// A node's health page that runs `hook` on every request before it answers `status`: the moment,
// inside a watchdog cycle, at which a test stops a server.
std::unique_ptr<HttpStub> hooked_health_page(const std::string& ip, int status, std::function<void()> hook) {
  auto page = std::make_unique<HttpStub>(ip, 12000);
  page->set_handler([status, hook = std::move(hook)](const HttpStub::Request& request) {
    hook();
    HttpStub::Answer answer;
    answer.status = request.path == "/check.html" ? status : 404;
    return answer;
  });
  return page;
}

// The probe service as the verdicts meet it: a task is done at its second fetch, so each verdict
// waits once on the fake clock before it judges, and every node fails from kThreshold locations.
class FailingProbeService {
 public:
  FailingProbeService() {
    stub_.set_handler([this](const HttpStub::Request& request) { return answer(request); });
  }
  std::string base_url() const { return stub_.base_url(); }

 private:
  HttpStub::Answer answer(const HttpStub::Request& request) {
    HttpStub::Answer a;
    a.content_type = "application/json";
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path == "/v3/task/create/curl") {
      a.body = R"({"error_code":0,"data":{"id":)" + std::to_string(++tasks_) + "}}";
    } else if (++fetches_[request.path] == 1) {
      a.body = R"({"done":false,"list":[]})";
    } else {
      a.body = std::string(R"({"done":true,"list":)") + kFailedLocations + "}";
    }
    return a;
  }

  std::mutex mutex_;
  int tasks_ = 0;                       // guarded by mutex_
  std::map<std::string, int> fetches_;  // guarded by mutex_, by result path
  HttpStub stub_;                       // last: its handler uses the members above
};

// Takes a lock in the private database on a connection of its own, so that the code under test
// halts where it reaches for the same lock. Once `reached` (asked on that connection) says the
// code got there, runs `stop`, so that a server goes away at that very point, and closes the
// connection, which gives the lock up and lets the code go on into the fault.
// (information_schema.PROCESSLIST would show the waiting session directly, but polling it while
// sessions come and go has crashed MariaDB 10.11 here.)
class StopWhileBlocked {
 public:
  struct Statement {
    std::string sql;
    std::vector<Value> values;
  };
  using Reached = std::function<bool(murvo::db::Connection& connection)>;

  StopWhileBlocked(PrivateMariadb& db, const std::vector<Statement>& take, Reached reached, std::function<void()> stop)
      : connection_(murvo::db::Connection::open(db.params())), reached_(std::move(reached)), stop_(std::move(stop)) {
    for (const Statement& statement : take) connection_->run(statement.sql, statement.values);
    thread_ = std::thread([this] { stop_when_reached(); });
  }
  ~StopWhileBlocked() {
    if (thread_.joinable()) thread_.join();
  }
  StopWhileBlocked(const StopWhileBlocked&) = delete;
  StopWhileBlocked& operator=(const StopWhileBlocked&) = delete;

  // Empty when `stop` ran while the code was held; else what went wrong.
  std::string outcome() {
    if (thread_.joinable()) thread_.join();
    return failure_;
  }

 private:
  void stop_when_reached() {
    try {
      const auto deadline = std::chrono::steady_clock::now() + seconds(30);
      while (!reached_(*connection_)) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the code never got to the lock");
        std::this_thread::sleep_for(milliseconds(5));
      }
      stop_();
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
    connection_.reset();
  }

  std::optional<murvo::db::Connection> connection_;
  const Reached reached_;
  const std::function<void()> stop_;
  std::string failure_;  // written by the thread, read after joining it
  std::thread thread_;
};

struct Route {
  std::int64_t channel_id = 0;
  std::string node_ip, port, project;
};

// Every row of `node` and of `channel_node`.
struct Inventory {
  std::map<std::string, std::int64_t> node_status;  // by ip
  std::map<std::int64_t, Route> routes;             // by channel_node id
};

template <typename Map>
std::set<typename Map::key_type> keys_of(const Map& map) {
  std::set<typename Map::key_type> keys;
  for (const auto& entry : map) keys.insert(entry.first);
  return keys;
}

class FaultServersTest : public ::testing::Test {
 protected:
  FaultServersTest() {
    telegram_.set_handler([this](const HttpStub::Request& request) { return take_alert(request); });
    dir_.write("config.conf", "[main]\nverify_spares = False\nchat_id = -100123\nbot_token = " + std::string(kBotToken) +
                                  "\nnode_num = 3\ntelegram_api = " + telegram_.base_url() + "\n" + db_.mysql_section() +
                                  redis_.redis_section());
    dir_.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
  }

  void TearDown() override {
    time_.on_sleep(nullptr);
    if (HasFailure()) std::cerr << "MariaDB log:\n" << db_.log_tail() << "\nRedis log:\n" << redis_.log_tail() << "\n";
    // No fault may carry a secret into a log record or an alert.
    for (const std::string& secret : {db_.params().password, std::string(kProbeKey), std::string(kBotToken)}) {
      EXPECT_FALSE(log_.contains(secret)) << secret;
      for (const std::string& alert : alerts()) EXPECT_EQ(alert.find(secret), std::string::npos) << alert;
    }
  }

  void add_node(const std::string& ip, std::int64_t status) {
    db_.run("INSERT INTO node (ip, status) VALUES (?, ?)", {ip, status});
  }
  void add_channel(std::int64_t id, std::int64_t status, const std::string& domain) {
    const std::string n = std::to_string(id);
    db_.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) "
            "VALUES (?, ?, 'proj', ?, 1, ?, ?)",
            {id, "c" + n, status, "KEY" + n, domain});
  }
  void add_route(std::int64_t channel, const std::string& node_ip, const std::string& port) {
    db_.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (?, ?, ?, ?)",
            {channel, node_ip, port, "p" + port});
  }
  void clear_inventory() {
    for (const char* table : {"channel_node", "channel_info", "node"}) db_.run(std::string("DELETE FROM ") + table);
  }

  Inventory inventory() {
    Inventory inv;
    for (const auto& row : db_.run("SELECT ip, status FROM node").rows) inv.node_status[text_of(row[0])] = number_of(row[1]);
    for (const auto& row : db_.run("SELECT id, channel_id, node_ip, port, project FROM channel_node").rows) {
      inv.routes[number_of(row[0])] = {number_of(row[1]), text_of(row[2]), text_of(row[3]), text_of(row[4])};
    }
    return inv;
  }

  // Compares every row with `before`: no row lost or added; the rows of each address in `swapped`
  // all moved to one node that was spare and is now in use, no spare taking two addresses' rows,
  // on unchanged channels, ports and projects; each swapped address retired; each address in
  // `returned` spare; every other row as it was.
  void expect_intact(const Inventory& before, const std::set<std::string>& swapped,
                     const std::set<std::string>& returned) {
    const Inventory now = inventory();
    EXPECT_EQ(keys_of(now.node_status), keys_of(before.node_status)) << "node rows lost or added";
    EXPECT_EQ(keys_of(now.routes), keys_of(before.routes)) << "channel_node rows lost or added";
    std::map<std::string, std::string> replacement;  // swapped address -> node now in its rows
    for (const auto& [id, was] : before.routes) {
      const auto found = now.routes.find(id);
      if (found == now.routes.end()) continue;
      const Route& is = found->second;
      SCOPED_TRACE("channel_node row " + std::to_string(id) + " of " + was.node_ip);
      EXPECT_EQ(is.channel_id, was.channel_id);
      EXPECT_EQ(is.port, was.port);
      EXPECT_EQ(is.project, was.project);
      if (swapped.count(was.node_ip) == 0) {
        EXPECT_EQ(is.node_ip, was.node_ip);
        continue;
      }
      if (is.node_ip == was.node_ip) {
        ADD_FAILURE() << "not moved";
        continue;
      }
      const auto [taken, first] = replacement.emplace(was.node_ip, is.node_ip);
      EXPECT_EQ(taken->second, is.node_ip) << "the rows of one address went to two nodes";
    }
    std::map<std::string, std::string> spare_of;  // replacing node -> the address it replaced
    for (const auto& [address, spare] : replacement) {
      const auto [taken, first] = spare_of.emplace(spare, address);
      EXPECT_TRUE(first) << spare << " took the place of both " << taken->second << " and " << address;
      const auto was = before.node_status.find(spare);
      EXPECT_TRUE(was != before.node_status.end() && was->second == 0) << spare << " was no spare";
    }
    for (const auto& [ip, was] : before.node_status) {
      std::int64_t expected = was;
      if (swapped.count(ip) != 0) expected = 6;
      if (spare_of.count(ip) != 0) expected = 1;
      if (returned.count(ip) != 0) expected = 0;
      const auto is = now.node_status.find(ip);
      EXPECT_EQ(is == now.node_status.end() ? -1 : is->second, expected) << "status of " << ip;
    }
  }

  // The route hashes the rows call for, worked out here: for every active channel with node rows,
  // one hash named by its id and one per domain, url1..urlN in the order of the rows.
  std::map<std::string, Fields> expected_route_hashes() {
    std::map<std::int64_t, std::pair<std::string, Strings>> channels;  // id -> domain, URLs
    for (const auto& row : db_.run("SELECT ci.channel_id, ci.domain, ci.channel_key, ci.channel_name, cn.node_ip, "
                                   "cn.port, cn.project FROM channel_info ci JOIN channel_node cn "
                                   "ON cn.channel_id = ci.channel_id WHERE ci.status = 1 ORDER BY ci.channel_id, cn.id")
                               .rows) {
      const std::string node = text_of(row[4]), name = text_of(row[3]);
      auto& channel = channels[number_of(row[0])];
      channel.first = text_of(row[1]);
      channel.second.push_back(node.rfind("http", 0) == 0 ? node + "/?channelCode=" + name
                                                          : "http://" + node + ":" + text_of(row[5]) + "/" +
                                                                text_of(row[6]) + ".html?k=" + text_of(row[2]) +
                                                                "&channelCode=" + name);
    }
    std::map<std::string, Fields> hashes;
    for (const auto& [id, channel] : channels) {
      Fields fields;
      for (std::size_t k = 0; k < channel.second.size(); ++k) {
        fields.emplace_back("url" + std::to_string(k + 1), channel.second[k]);
      }
      std::sort(fields.begin(), fields.end());
      Strings names;
      std::istringstream domains(channel.first);
      for (std::string domain; std::getline(domains, domain, ',');) names.push_back(domain);
      names.push_back(std::to_string(id));
      for (const std::string& name : names) hashes[name] = fields;
    }
    return hashes;
  }

  void expect_route_hashes_match_inventory() {
    const auto expected = expected_route_hashes();
    ASSERT_FALSE(expected.empty());
    murvo::RedisClient redis = redis_.client();
    for (const auto& [name, fields] : expected) {
      auto got = redis.hgetall(name);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, fields) << "route hash " << name;
    }
    for (const auto& row : db_.run("SELECT channel_id FROM channel_info WHERE status <> 1").rows) {
      EXPECT_TRUE(redis.hgetall(text_of(row[0])).empty()) << "inactive channel " << text_of(row[0]) << " published";
    }
  }

  Strings alerts() const {
    std::lock_guard<std::mutex> lock(alerts_mutex_);
    return alerts_;
  }
  // Runs `hook` with the text of every alert from now on, before the alert is answered.
  void on_alert(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(alerts_mutex_);
    alert_hook_ = std::move(hook);
  }

  channelnode::Options node_options() {
    channelnode::Options o;
    o.config_path = dir_.file("config.conf");
    o.db_connect_timeout = seconds(2);
    o.publication.redis_timeout = milliseconds(2000);
    o.publication.publication_lock_wait = seconds(30);
    // Only local pages answer here; the time-outs never pass, they only bound a fault of the test.
    o.watchdog.first_attempt_timeout = o.watchdog.retry_timeout = o.watchdog.recheck_timeout = milliseconds(10000);
    o.watchdog.up_output = &up_;
    o.alerts = murvo::testing::unpaced_alerts(time_);
    return o;
  }

  murvonode::Settings scheduler_settings() const {
    murvonode::Settings s;
    s.chat_id = -100123;
    s.num = kThreshold;
    s.http_codes = {"200"};
    s.bad_nodes = {""};
    s.db_host = db_.params().host;
    s.db_port = db_.params().port;
    s.db_user = db_.params().user;
    s.db_passwd = db_.params().password;
    s.db_name = db_.params().database;
    s.thread_num = kWorkers;
    s.key = kProbeKey;
    s.bot_token = kBotToken;
    s.probe_api = probe_.base_url();
    s.telegram_api = telegram_.base_url();
    return s;
  }

  PrivateMariadb db_;
  PrivateRedis redis_;
  murvo::testing::TempDir dir_;
  murvo::testing::FakeTimeSource time_;
  LogCapture log_;
  FailingProbeService probe_;
  std::ostringstream up_;
  std::ostringstream waiting_;

 private:
  HttpStub::Answer take_alert(const HttpStub::Request& request) {
    const std::string text = request.query_parameter("text").value_or("");
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(alerts_mutex_);
      alerts_.push_back(text);
      hook = alert_hook_;
    }
    if (hook) hook(text);
    HttpStub::Answer answer;
    answer.body = R"({"ok":true})";
    return answer;
  }

  mutable std::mutex alerts_mutex_;
  Strings alerts_;                                      // guarded by alerts_mutex_
  std::function<void(const std::string&)> alert_hook_;  // guarded by alerts_mutex_
  HttpStub telegram_;                                   // last: its handler uses the members above
};

TEST_F(FaultServersTest, CheckRunsCarryOnThroughADatabaseStopAndWorkAgainOnceItIsBack) {
  const Strings failing = {"203.0.113.1", "203.0.113.2", "203.0.113.3"};
  const std::string url_node = "http://url.example/landing";
  for (const std::string& ip : failing) add_node(ip, 1);
  for (int i = 1; i <= 4; ++i) add_node("198.51.100." + std::to_string(i), 0);
  add_channel(1, 1, "one.example");
  add_channel(2, 1, "");
  add_channel(3, 1, "three.example,3.example");
  add_channel(4, 0, "");
  add_route(1, failing[0], "12001");
  add_route(1, failing[1], "12002");
  add_route(2, failing[1], "12003");
  add_route(2, failing[2], "12004");
  add_route(3, failing[2], "12005");
  add_route(3, url_node, "12006");
  add_route(4, failing[0], "12007");
  const Inventory before = inventory();

  const murvonode::Settings settings = scheduler_settings();
  const murvonode::Verdict verdict(settings, time_, murvonode::node_manager_swap(time_, node_options()), kProbeTimeouts,
                                   waiting_);
  murvonode::Scheduler scheduler(settings, time_,
                                 [&verdict](const std::string& domain, std::int64_t num) { verdict.Check(domain, num); });
  // Every verdict sleeps once before it judges, so the first sleeper's stop comes before any swap:
  // the others wait for the lock until the server is gone.
  std::mutex stop_mutex;
  bool stop_armed = true;
  time_.on_sleep([&](std::int64_t) {
    std::lock_guard<std::mutex> lock(stop_mutex);
    if (stop_armed) db_.stop();
    stop_armed = false;
  });
  const auto judged_once_each = [&](const LogCapture& run) {
    for (const std::string& address : {failing[0], failing[1], failing[2], url_node}) {
      int taken = 0;
      for (int i = 0; i < kWorkers; ++i) taken += run.count("线程" + std::to_string(i) + ", " + address);
      EXPECT_EQ(taken, 1) << address << "\n" << run.dump();
    }
  };

  {
    SCOPED_TRACE("the database stops while the run's verdicts wait for their results");
    LogCapture run;
    ASSERT_TRUE(scheduler.check_run());
    scheduler.join_workers();
    EXPECT_FALSE(db_.running());
    judged_once_each(run);
    const Strings sent = alerts();
    for (const std::string& ip : failing) {
      EXPECT_EQ(std::count(sent.begin(), sent.end(), ip + "获取结果失败"), 1) << ip;
      EXPECT_EQ(errors_starting(run, "Check " + ip + " failed\n"), 1) << run.dump();
    }
    EXPECT_EQ(std::count(sent.begin(), sent.end(), url_node + "获取结果失败"), 0) << "a URL-form node is never swapped";
    for (int i = 0; i < kWorkers; ++i) {
      EXPECT_EQ(run.count("队列为空，线程" + std::to_string(i) + "退出"), 1) << "worker " << i << " ended early";
    }
    EXPECT_FALSE(run.contains(": check of ")) << "a failure escaped a verdict\n" << run.dump();
  }
  {
    SCOPED_TRACE("a run that starts while the database is down");
    LogCapture run;
    EXPECT_FALSE(scheduler.check_run());
    scheduler.join_workers();
    const Strings errors = run.messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(errors.size(), 1u) << run.dump();
    EXPECT_EQ(errors[0].rfind("mysql_select failed: SELECT DISTINCT node_ip FROM channel_node\n" +
                                  murvo::inventory_database_name(settings.db_host, settings.db_port) + ": connect error 2002",
                              0),
              0u)
        << errors[0];
    EXPECT_FALSE(run.contains("队列为空")) << "no worker starts";
    EXPECT_EQ(scheduler.queue().size(), 0u);
  }

  db_.start();
  expect_intact(before, {}, {});

  {
    SCOPED_TRACE("the next run, with the database back");
    LogCapture run;
    const std::size_t alerts_before = alerts().size();
    ASSERT_TRUE(scheduler.check_run());
    scheduler.join_workers();
    judged_once_each(run);
    EXPECT_TRUE(run.messages(log4cplus::ERROR_LOG_LEVEL).empty()) << run.dump();
    const Strings sent = alerts();
    EXPECT_TRUE(std::none_of(sent.begin() + static_cast<std::ptrdiff_t>(alerts_before), sent.end(),
                             [](const std::string& a) { return a.find("获取结果失败") != std::string::npos; }));
  }
  expect_intact(before, {failing.begin(), failing.end()}, {});
  expect_route_hashes_match_inventory();
}

TEST_F(FaultServersTest, WatchdogCycleSurvivesTheDatabaseStoppingMidCycleAndRecoversOnItsOwn) {
  enum class Stop { kInUseCheck, kSwapWrite, kRecheck };
  struct Case {
    const char* label;
    Stop stop;
  } cases[] = {
      {"stopped during the in-use check, before its first swap", Stop::kInUseCheck},
      {"stopped while a swap's move of the rows waits for a row lock", Stop::kSwapWrite},
      {"stopped during the recheck, while its block holds a pooled connection", Stop::kRecheck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clear_inventory();
    up_.str("");
    const std::int64_t base = 10 * (&c - cases + 1);
    const std::string up = unique_loopback_address(), failing = unique_loopback_address(),
                      gone = unique_loopback_address(), back1 = unique_loopback_address(),
                      back2 = unique_loopback_address();
    // Spares answer as healthy nodes do, so one that ends up in use without rows stays in use.
    std::vector<std::unique_ptr<murvo::testing::HealthPage>> spare_pages;
    for (int i = 0; i < 4; ++i) {
      const std::string ip = unique_loopback_address();
      spare_pages.push_back(std::make_unique<murvo::testing::HealthPage>(ip));
      add_node(ip, 0);
    }
    for (const std::string& ip : {up, failing, gone}) add_node(ip, 1);
    for (const std::string& ip : {back1, back2}) add_node(ip, 2);
    add_channel(base + 1, 1, "w" + std::to_string(base) + ".example");
    add_channel(base + 2, 1, "");
    add_route(base + 1, up, "12001");
    add_route(base + 1, failing, "12002");
    add_route(base + 2, gone, "12003");
    const Inventory before = inventory();

    std::mutex stop_mutex;
    bool stop_armed = true;
    const auto stop_once = [&] {
      std::lock_guard<std::mutex> lock(stop_mutex);
      if (stop_armed) db_.stop();
      stop_armed = false;
    };
    // Every swap of the in-use check follows either a page's answer or the retry's wait, so a
    // stop at the first of them comes before any swap, whatever the order of the nodes.
    const auto in_use_hook = [&] {
      if (c.stop == Stop::kInUseCheck) stop_once();
    };
    const auto recheck_hook = [&] {
      if (c.stop == Stop::kRecheck) stop_once();
    };
    const auto up_page = hooked_health_page(up, 200, in_use_hook);
    const auto failing_page = hooked_health_page(failing, 500, in_use_hook);
    const auto back1_page = hooked_health_page(back1, 200, recheck_hook);
    const auto back2_page = hooked_health_page(back2, 200, recheck_hook);
    time_.on_sleep([&](std::int64_t) { in_use_hook(); });  // `gone` refuses: its retry waits
    // Whichever of the two failing nodes is swapped first halts at the locking read of its rows,
    // inside its transaction.
    // The statement's debug record comes just before it is sent; the pause lets it reach the lock.
    LogCapture swap_watch;
    std::optional<StopWhileBlocked> stopper;
    if (c.stop == Stop::kSwapWrite) {
      stopper.emplace(
          db_,
          std::vector<StopWhileBlocked::Statement>{
              {"START TRANSACTION", {}},
              {"SELECT id FROM channel_node WHERE node_ip IN (?, ?) FOR UPDATE", {failing, gone}}},
          [&swap_watch](murvo::db::Connection&) {
            if (!swap_watch.contains(std::string("开始查询") + std::string(murvo::inventory::kLockChannelsOfNode))) return false;
            std::this_thread::sleep_for(milliseconds(300));
            return true;
          },
          stop_once);
    }
    auto node = std::make_unique<channelnode::ChannelNode>(time_, node_options());

    {
      LogCapture cycle;
      channelnode::watchdog_cycle(*node);
      if (stopper) {
        EXPECT_EQ(stopper->outcome(), "");
      }
      EXPECT_FALSE(db_.running());
      EXPECT_EQ(cycle.count("检查完毕"), 1);
      EXPECT_NE(up_.str().find(up + "\n"), std::string::npos);
      if (c.stop == Stop::kRecheck) {
        EXPECT_EQ(errors_starting(cycle, "checkbadip failed\nconnect error 2002"), 1)
            << "the returns are written after the probes, in a block that cannot open\n" << cycle.dump();
        EXPECT_EQ(errors_starting(cycle, "swap of "), 0) << cycle.dump();
      } else {
        // Each swap is rolled back whole and told, the node left in use for the next cycle.
        for (const std::string& ip : {failing, gone}) {
          EXPECT_EQ(errors_starting(cycle, "swap of " + ip + " rolled back, nothing changed: "), 1) << cycle.dump();
          EXPECT_EQ(errors_starting(cycle, ip + "更换失败："), 1) << cycle.dump();
        }
        EXPECT_EQ(errors_starting(cycle, "checkbadip failed\nconnect error 2002"), 1) << cycle.dump();
        const Strings sent = alerts();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), health_page(failing) + "  访问不通"), 1);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), health_page(gone) + ": connection refused"), 1);
        for (const std::string& ip : {failing, gone}) {
          EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const std::string& a) { return a.rfind(ip + "更换失败：", 0) == 0; }), 1);
        }
      }
    }
    stopper.reset();
    db_.start();
    expect_intact(before, c.stop == Stop::kRecheck ? std::set<std::string>{failing, gone} : std::set<std::string>{}, {});

    {
      LogCapture cycle;
      channelnode::watchdog_cycle(*node);
      // At most the record that goes with the swap of the refusing node, when that swap is due now.
      const Strings due = c.stop == Stop::kRecheck ? Strings{} : Strings{health_page(gone) + ": connection refused"};
      EXPECT_EQ(cycle.messages(log4cplus::ERROR_LOG_LEVEL), due) << cycle.dump();
    }
    expect_intact(before, {failing, gone}, {back1, back2});
    expect_route_hashes_match_inventory();
  }
}

TEST_F(FaultServersTest, RedisStoppingDuringASwapLeavesTheSwapStandingAndPublishRestoresEveryHash) {
  enum class Caller { kWatchdog, kVerdict };
  enum class Stop { kAtTheAlert, kBetweenTwoChannels };
  enum class Restore { kChannelctlPublish, kRsyncChannel };
  struct Case {
    const char* label;
    Caller caller;
    Stop stop;
    Restore restore;
  } cases[] = {
      {"watchdog, Redis gone when the swap publishes", Caller::kWatchdog, Stop::kAtTheAlert, Restore::kChannelctlPublish},
      {"watchdog, Redis gone between two channels", Caller::kWatchdog, Stop::kBetweenTwoChannels, Restore::kRsyncChannel},
      {"verdict, Redis gone when the swap publishes", Caller::kVerdict, Stop::kAtTheAlert, Restore::kRsyncChannel},
      {"verdict, Redis gone between two channels", Caller::kVerdict, Stop::kBetweenTwoChannels,
       Restore::kChannelctlPublish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clear_inventory();
    const std::int64_t base = 100 * (&c - cases + 1);
    const std::string failing = unique_loopback_address(), steady = unique_loopback_address();
    for (int i = 1; i <= 6; ++i) add_node("198.51.100." + std::to_string(i), 0);
    add_node(failing, 1);
    add_node(steady, 1);
    add_channel(base + 1, 1, "a" + std::to_string(base) + ".example,b" + std::to_string(base) + ".example");
    add_channel(base + 2, 1, "");
    add_channel(base + 3, 1, "c" + std::to_string(base) + ".example");
    add_channel(base + 4, 0, "");
    add_route(base + 1, failing, "12001");
    add_route(base + 2, failing, "12002");
    add_route(base + 2, steady, "12003");
    add_route(base + 3, steady, "12004");
    add_route(base + 3, "http://url.example/landing", "12005");
    add_route(base + 4, steady, "12006");
    const Inventory before = inventory();
    murvo::testing::HealthPage failing_page(failing), steady_page(steady);
    failing_page.set_status(500);

    std::mutex stop_mutex;
    bool stop_armed = c.stop == Stop::kAtTheAlert;
    // The alert goes out just before the swap, in both callers.
    on_alert([&](const std::string&) {
      std::lock_guard<std::mutex> lock(stop_mutex);
      if (stop_armed) redis_.stop();
      stop_armed = false;
    });
    // The publication lock of the second channel halts the swap's republication right before it;
    // the first channel's hash shows that the swap got there.
    std::optional<StopWhileBlocked> stopper;
    if (c.stop == Stop::kBetweenTwoChannels) {
      stopper.emplace(
          db_,
          std::vector<StopWhileBlocked::Statement>{
              {"SELECT GET_LOCK(?, 0)", {"murvo.publish." + std::to_string(base + 2)}}},
          [&](murvo::db::Connection&) { return !redis_.client().hgetall(std::to_string(base + 1)).empty(); },
          [this] { redis_.stop(); });
    }

    LogCapture fault;
    const std::size_t alerts_before = alerts().size();
    if (c.caller == Caller::kWatchdog) {
      auto node = std::make_unique<channelnode::ChannelNode>(time_, node_options());
      channelnode::watchdog_cycle(*node);
    } else {
      const murvonode::Settings settings = scheduler_settings();
      const murvonode::Verdict verdict(settings, time_, murvonode::node_manager_swap(time_, node_options()),
                                       kProbeTimeouts, waiting_);
      verdict.Check(failing, kThreshold);
    }
    if (stopper) {
      EXPECT_EQ(stopper->outcome(), "");
    }
    on_alert(nullptr);
    EXPECT_FALSE(redis_.running());

    expect_intact(before, {failing}, {});
    if (c.caller == Caller::kWatchdog) {
      // The inventory change stands; the channels whose hashes were left are told, with Redis's failure.
      EXPECT_EQ(errors_starting(fault, "渠道路由未能更新："), 1) << fault.dump();
      const Strings sent = alerts();
      EXPECT_EQ(std::count_if(sent.begin() + static_cast<std::ptrdiff_t>(alerts_before), sent.end(),
                              [](const std::string& a) {
                                return a.rfind("渠道路由未能更新：", 0) == 0 &&
                                       (a.find(" redis ") != std::string::npos || a.find(" Redis ") != std::string::npos);
                              }),
                1);
      EXPECT_EQ(errors_starting(fault, "Checknode failed"), 0) << "the in-use check went on\n" << fault.dump();
      EXPECT_EQ(fault.count("检查完毕"), 1);
    } else {
      const Strings sent = alerts();
      EXPECT_EQ(std::count(sent.begin() + static_cast<std::ptrdiff_t>(alerts_before), sent.end(), failing + "获取结果失败"), 1);
      EXPECT_EQ(errors_starting(fault, "Check " + failing + " failed\nredis ") +
                    errors_starting(fault, "Check " + failing + " failed\nRedis "),
                1)
          << fault.dump();
    }

    redis_.start();
    EXPECT_TRUE(redis_.client().hgetall(std::to_string(base + 1)).empty()) << "a restarted Redis starts empty";
    if (c.restore == Restore::kChannelctlPublish) {
      const auto r = murvo::testing::run_process(MURVO_CHANNELCTL_BIN, {"publish"}, dir_.path(), seconds(60));
      EXPECT_EQ(r.exit_status, 0) << r.err;
    } else {
      auto node = std::make_unique<channelnode::ChannelNode>(time_, node_options());
      node->RsyncChannel();
      EXPECT_EQ(node->failed_statements(), 0u);
    }
    expect_route_hashes_match_inventory();
  }
}

}  // namespace
