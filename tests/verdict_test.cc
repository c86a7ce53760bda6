#include "murvonode/verdict.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <log4cplus/loglevel.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/redis_client.h"
#include "common/text_render.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/http_stub.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_services.h"

namespace murvonode {
namespace {

using murvo::testing::FakeTimeSource;
using murvo::testing::HttpStub;
using murvo::testing::LogCapture;
using Answer = HttpStub::Answer;
using Strings = std::vector<std::string>;

// The same 32 characters are spelled out again in kResultTarget, so the two constants must change
// together. ScriptedServices also searches the log for this value after each use.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kNode = "203.0.113.7";
// What a check of the bare address kNode is expected to ask the probe service to fetch: scheme,
// port 12000 and /check.html are added around the address.
constexpr const char* kHealthPage = "http://203.0.113.7:12000/check.html";
// The id 123 is what a check must carry over into the path of kResultTarget.
constexpr const char* kCreated = R"({"error_code":0,"data":{"id":123}})";
constexpr const char* kResultTarget = "/v3/task/curl/123?key=0123456789abcdef0123456789abcdef";
constexpr const char* kWaitingLine = "检测中，请等待\n";
constexpr murvo::HttpTimeouts kShortTimeouts{std::chrono::seconds(2), std::chrono::seconds(5)};

// A parameter that was not sent yields a visible text instead of an exception, so the comparison
// in the test fails with a readable difference.
std::string query_value(const HttpStub::Request& request, const std::string& name) {
  return request.query_parameter(name).value_or("<absent>");
}

Answer reply(int status, std::string body) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// One location of a result; `code` is JSON text, so it can be a number, a text or null.
std::string location(const std::string& name, const std::string& code) {
  return R"({"node_name":")" + name + R"(","http_code":)" + code + "}";
}

// Joins ready-made JSON entries with commas and does not check them, which lets a test pass a
// broken entry. For example result(true, {"5"}) gives {"done":true,"list":[5]}.
Answer result(bool done, const Strings& locations = {}) {
  std::string list;
  for (const std::string& l : locations) list += (list.empty() ? "" : ",") + l;
  return reply(200, std::string(R"({"done":)") + (done ? "true" : "false") + R"(,"list":[)" + list + "]}");
}

// The text expected on the waiting stream after n waits, one whole line per wait.
std::string waiting_lines(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += kWaitingLine;
  return lines;
}

// The texts are compared for equality, so the spaces on both sides of the line break count. The
// number is passed apart from the list because the list arrives already rendered.
std::string threshold_alert(const std::string& domain, std::size_t count, const std::string& rendered) {
  return domain + " 不通节点数量：" + std::to_string(count) + " \n 不通区域:" + rendered;
}

// A scripted probe service and a Telegram API that takes alerts, with a verdict wired to both and
// to a swap that records (or fails). The probe service answers the creation with one scripted
// body and successive result fetches with scripted answers, the last one repeating.
class ScriptedServices {
 public:
  // Both stubs must exist before their base URLs go into the settings. The probe handler captures
  // this, so the object has to stay where it was built.
  explicit ScriptedServices(std::string creation = kCreated, std::vector<Answer> results = {})
      : creation_(std::move(creation)), results_(std::move(results)) {
    settings.chat_id = -100123;
    // Codes accepted by default; a test may replace them before it calls check().
    settings.http_codes = {"200", "301", "302"};
    settings.bad_nodes = {""};
    settings.key = kKey;
    settings.bot_token = "1:bot-secret";
    settings.probe_api = probe_.base_url();
    settings.telegram_api = telegram_.base_url();
    probe_.set_handler([this](const HttpStub::Request& r) { return answer(r); });
    // Accepts every alert, so a test sees a message sent once unless the check itself sends it
    // again.
    telegram_.set_handler([](const HttpStub::Request&) { return reply(200, R"({"ok":true})"); });
  }

  // Runs at the end of each test or table case that uses this class, so the rule that neither the
  // API key nor the bot token is logged is tested on the failure paths too. The log is dumped if
  // one of them shows up.
  ~ScriptedServices() {
    EXPECT_FALSE(log.contains(kKey)) << log.dump();
    EXPECT_FALSE(log.contains(settings.bot_token)) << log.dump();
  }

  CheckOutcome check(const std::string& domain, std::int64_t num) {
    const Verdict verdict(
        settings, time, [this](const std::string& old_ip, const std::string& reason) { swap(old_ip, reason); },
        kShortTimeouts, waiting);
    return verdict.Check(domain, num);
  }

  // Texts in the order the stub lists its requests, which the tests with two alerts rely on.
  Strings alerts() const {
    Strings texts;
    for (const auto& r : telegram_.requests()) texts.push_back(query_value(r, "text"));
    return texts;
  }
  std::vector<HttpStub::Request> creations() const { return requests_under("/v3/task/create/curl"); }
  // Returns the full target with its query, so comparing with kResultTarget checks the task id and
  // the key in one go.
  Strings result_fetches() const {
    Strings targets;
    for (const auto& r : requests_under("/v3/task/curl/")) targets.push_back(r.target);
    return targets;
  }
  // Copies under the lock, because a swap may be recorded from another thread.
  Strings swaps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return swaps_;
  }
  Strings swap_reasons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return swap_reasons_;
  }
  Strings errors() const { return log.messages(log4cplus::ERROR_LOG_LEVEL); }
  HttpStub& probe() { return probe_; }

  Settings settings;
  FakeTimeSource time;
  LogCapture log;
  std::ostringstream waiting;
  std::string swap_failure;  // thrown by the swap when not empty

 private:
  // Called by the probe stub for each request. The creation gets status 200 whatever its body
  // says, so a refusal is expressed in the JSON and not in the HTTP status.
  Answer answer(const HttpStub::Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path == "/v3/task/create/curl") return reply(200, creation_);
    // Has to come before the index below, since size() - 1 would wrap around for an empty list.
    if (results_.empty()) return reply(404, "no result scripted");
    // Hands out the answers in order and then stays on the last. With two scripted answers the
    // fetches get index 0, 1, 1 and so on. The counter is shared by all checks on this object, not
    // kept per task.
    return results_[std::min(next_result_++, results_.size() - 1)];
  }
  // Records the call before it may throw, so a failing swap still appears in swaps(). The inner
  // block releases the lock before the exception leaves.
  void swap(const std::string& old_ip, const std::string& reason) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      swaps_.push_back(old_ip);
      swap_reasons_.push_back(reason);
    }
    if (!swap_failure.empty()) throw std::runtime_error(swap_failure);
  }
  std::vector<HttpStub::Request> requests_under(const std::string& prefix) const {
    std::vector<HttpStub::Request> found;
    for (const auto& r : probe_.requests()) {
      // rfind with position 0 matches only at the start, which makes it a prefix test. The path is
      // used here, not the target, so the query plays no part.
      if (r.path.rfind(prefix, 0) == 0) found.push_back(r);
    }
    return found;
  }

  HttpStub probe_;
  HttpStub telegram_;
  // Mutable because the const accessors lock it as well.
  mutable std::mutex mutex_;
  const std::string creation_;
  const std::vector<Answer> results_;
  std::size_t next_result_ = 0;  // guarded by mutex_
  Strings swaps_;                // guarded by mutex_
  Strings swap_reasons_;         // guarded by mutex_
};

TEST(VerdictTest, FinishedTaskIsReportedThenAlertedAndSwappedFromTheThresholdOn) {
  const Strings two_of_three_fail = {location("北京", "502"), location("上海", "404"), location("广州", "200")};
  // A query of its own is covered by the probe client tests; the stub here is a strict server.
  const std::string url = "https://n.example/x";
  struct Case {
    const char* label;
    std::string domain;
    std::int64_t num;
    Strings locations;
    Strings http_codes;
    Strings failed;
    bool alerted;
    bool swapped;
  } cases[] = {
      {"exactly num failures", kNode, 2, two_of_three_fail, {"200", "301", "302"}, {"北京", "上海"}, true, true},
      {"one failure fewer than num", kNode, 3, two_of_three_fail, {"200", "301", "302"}, {"北京", "上海"}, false, false},
      {"empty list under num 1", kNode, 1, {}, {"200", "301", "302"}, {}, false, false},
      {"threshold 0 on an empty list", kNode, 0, {}, {"200", "301", "302"}, {}, true, true},
      {"accepted codes against others",
       kNode,
       99,
       {location("a", "200"), location("b", "301"), location("c", "302"), location("d", "0"), location("e", "404"),
        location("f", "502"), location("g", R"("302")"), location("h", "200.0"), location("i", "true"),
        location("j", "null")},
       {"200", "301", "302"},
       {"d", "e", "f", "h", "i", "j"},
       false,
       false},
      {"codes are compared untrimmed", kNode, 99, {location("a", "200"), location("b", "301")}, {"200", " 301"}, {"b"},
       false, false},
      {"the same location failing twice counts twice", kNode, 2, {location("东京", "500"), location("东京", "500")},
       {"200"}, {"东京", "东京"}, true, true},
      {"a URL is alerted and never swapped", url, 1, {location("x", "500")}, {"200"}, {"x"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServices services(kCreated, {result(true, c.locations)});
    services.settings.http_codes = c.http_codes;

    EXPECT_EQ(services.check(c.domain, c.num), CheckOutcome::kChecked);

    const auto created = services.creations();
    ASSERT_EQ(created.size(), 1u) << services.log.dump();
    EXPECT_EQ(query_value(created[0], "host"), c.domain == url ? url : kHealthPage);
    EXPECT_EQ(services.result_fetches(), Strings{kResultTarget});
    EXPECT_EQ(services.log.count("{'error_code': 0, 'data': {'id': 123}}"), 1) << services.log.dump();
    EXPECT_EQ(services.log.count(c.domain + " 不通节点列表" + murvo::render(c.failed)), 1) << services.log.dump();
    const std::string alert = threshold_alert(c.domain, c.failed.size(), murvo::render(c.failed));
    EXPECT_EQ(services.alerts(), c.alerted ? Strings{alert} : Strings{});
    EXPECT_EQ(services.log.count(alert), c.alerted ? 1 : 0);
    EXPECT_EQ(services.swaps(), c.swapped ? Strings{c.domain} : Strings{});
    const std::string reason =
        "failed probe locations (" + std::to_string(c.failed.size()) + "): " + murvo::render(c.failed);
    EXPECT_EQ(services.swap_reasons(), c.swapped ? Strings{reason} : Strings{});
    EXPECT_TRUE(services.errors().empty()) << services.log.dump();
  }
}

// A number 7 and a null are turned into text before they are listed, so they appear quoted as '7'
// and 'None' rather than making the check fail.
TEST(VerdictTest, LocationNamedByAnotherTypeIsListedByItsRendering) {
  ScriptedServices services(kCreated, {reply(200, R"({"done":true,"list":[{"node_name":7,"http_code":500},)"
                                                      R"({"node_name":null,"http_code":500}]})")});
  services.check(kNode, 1);
  EXPECT_EQ(services.alerts(), Strings{threshold_alert(kNode, 2, "['7', 'None']")});
}

// Two unfinished answers mean two waits and three fetches of the same task. The fake time source
// notes the 10 passed to each wait, and the waiting stream gets one line per wait.
TEST(VerdictTest, UnfinishedTaskIsFetchedAgainAfterEachTenSecondWait) {
  ScriptedServices services(kCreated, {result(false), result(false), result(true, {location("a", "500")})});
  services.check(kNode, 1);
  EXPECT_EQ(services.result_fetches(), Strings(3, kResultTarget));
  EXPECT_EQ(services.waiting.str(), waiting_lines(2));
  EXPECT_EQ(services.time.sleeps(), (std::vector<std::int64_t>{10, 10}));
  EXPECT_EQ(services.swaps(), Strings{kNode});
}

TEST(VerdictTest, TaskNotDoneAfterNinetyPollsIsAFailedCheck) {
  ScriptedServices services(kCreated, {result(false)});
  EXPECT_EQ(services.check(kNode, 1), CheckOutcome::kUnchecked);
  EXPECT_EQ(services.result_fetches().size(), 90u);
  EXPECT_EQ(services.time.sleeps(), std::vector<std::int64_t>(89, 10));
  EXPECT_EQ(services.waiting.str(), waiting_lines(89));
  EXPECT_EQ(services.alerts(), Strings{"203.0.113.7获取结果失败"});
  EXPECT_EQ(services.errors(), Strings{"Check 203.0.113.7 failed\nprobe task 123 not done after 90 polls"});
  EXPECT_TRUE(services.swaps().empty());
}

TEST(VerdictTest, RefusedTaskIsAlertedWithTheWholeAnswerAndNothingFetched) {
  struct Case {
    const char* label;
    std::string creation;
    std::string rendered;
  } cases[] = {
      {"no error_code", R"({"data":{"id":1}})", "{'data': {'id': 1}}"},
      {"an error code", R"({"error_code":3,"msg":"余额不足"})", "{'error_code': 3, 'msg': '余额不足'}"},
      {"zero as a text", R"({"error_code":"0","data":{"id":1}})", "{'error_code': '0', 'data': {'id': 1}}"},
      {"false is no number", R"({"error_code":false})", "{'error_code': False}"},
      {"a list", "[]", "[]"},
      {"the key echoed back", std::string(R"({"error_code":2,"msg":"bad key )") + kKey + "\"}",
       "{'error_code': 2, 'msg': 'bad key <redacted>'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServices services(c.creation, {result(true)});
    EXPECT_EQ(services.check(kNode, 0), CheckOutcome::kUnchecked);
    EXPECT_EQ(services.alerts(), Strings{c.rendered});
    EXPECT_EQ(services.errors(), Strings{c.rendered});
    EXPECT_TRUE(services.result_fetches().empty());
    EXPECT_TRUE(services.swaps().empty());
  }
}

TEST(VerdictTest, FailedCreationIsAlertedTwiceInOrder) {
  ScriptedServices services("<html>busy</html>", {result(true)});
  EXPECT_EQ(services.check(kNode, 0), CheckOutcome::kUnchecked);
  EXPECT_EQ(services.alerts(), (Strings{std::string(kHealthPage) + "检查失败", "{'error_code': 1}"}));
  const Strings errors = services.errors();
  ASSERT_EQ(errors.size(), 2u) << services.log.dump();
  EXPECT_EQ(errors[0].rfind(std::string("murvo_task ") + kHealthPage + " failed: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "{'error_code': 1}");
  EXPECT_TRUE(services.result_fetches().empty());
  EXPECT_TRUE(services.swaps().empty());
}

TEST(VerdictTest, AcceptedTaskWhoseResultCannotBeReadIsAFailedCheck) {
  const Answer done_empty = result(true);
  Answer truncated = result(true, {location("a", "500")});
  truncated.truncated = true;
  struct Case {
    const char* label;
    std::string creation;
    Answer result;
    std::string description;  // part of the logged failure
  } cases[] = {
      {"no data", R"({"error_code":0})", done_empty, "has no member 'data'"},
      {"no data.id", R"({"error_code":0,"data":{}})", done_empty, "has no member 'id'"},
      {"data not an object", R"({"error_code":0,"data":[123]})", done_empty, "is not an object"},
      {"id of another type", R"({"error_code":0,"data":{"id":true}})", done_empty, "probe task id True"},
      {"no done", kCreated, reply(200, R"({"list":[]})"), "has no member 'done'"},
      {"done not a boolean", kCreated, reply(200, R"({"done":1,"list":[]})"), "'done' is 1, not a boolean"},
      {"result not JSON", kCreated, reply(200, "<html>"), "is not JSON"},
      {"result cut short", kCreated, truncated, ""},
      {"no list", kCreated, reply(200, R"({"done":true})"), "has no member 'list'"},
      {"list not a list", kCreated, reply(200, R"({"done":true,"list":{}})"), "'list' is not a list"},
      {"entry not an object", kCreated, result(true, {"5"}), "is not an object: 5"},
      {"entry without node_name", kCreated, result(true, {R"({"http_code":200})"}), "has no member 'node_name'"},
      {"entry without http_code", kCreated, result(true, {R"({"node_name":"a"})"}), "has no member 'http_code'"},
      {"http_code an object", kCreated, result(true, {location("a", R"({"v":200})")}), "http_code {'v': 200}"},
      {"http_code a list", kCreated, result(true, {location("a", "[200]")}), "http_code [200]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServices services(c.creation, {c.result});
    EXPECT_EQ(services.check(kNode, 0), CheckOutcome::kUnchecked);
    EXPECT_EQ(services.alerts(), Strings{"203.0.113.7获取结果失败"});
    const Strings errors = services.errors();
    ASSERT_EQ(errors.size(), 1u) << services.log.dump();
    EXPECT_EQ(errors[0].rfind("Check 203.0.113.7 failed\n", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.description), std::string::npos) << errors[0];
    EXPECT_TRUE(services.swaps().empty());
  }
}

TEST(VerdictTest, FailingSwapAfterTheAlertIsAFailedCheck) {
  ScriptedServices services(kCreated, {result(true, {location("a", "500")})});
  services.swap_failure = "node manager unavailable";
  EXPECT_EQ(services.check(kNode, 1), CheckOutcome::kChecked) << "a verdict was reached; the swap is no check";
  EXPECT_EQ(services.alerts(), (Strings{threshold_alert(kNode, 1, "['a']"), "203.0.113.7获取结果失败"}));
  EXPECT_EQ(services.errors(), Strings{"Check 203.0.113.7 failed\nnode manager unavailable"});
  EXPECT_EQ(services.swaps(), Strings{kNode});
}

TEST(VerdictTest, StopRequestEndsTheCheckWithOneRecordAndNoAlert) {
  enum class Stop { kBeforeCreation, kDuringTheWait, kWhileFetching };
  struct Case {
    const char* label;
    Stop stop;
    std::size_t fetches;
  } cases[] = {
      {"before the task is created", Stop::kBeforeCreation, 0},
      {"during the ten second wait", Stop::kDuringTheWait, 1},
      {"while a result is being fetched", Stop::kWhileFetching, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer hanging = result(true, {location("a", "500")});
    hanging.delay = std::chrono::minutes(5);
    ScriptedServices services(kCreated, {c.stop == Stop::kWhileFetching ? hanging : result(false)});
    std::thread stopper;
    switch (c.stop) {
      case Stop::kBeforeCreation:
        services.time.request_stop();
        break;
      case Stop::kDuringTheWait:
        services.time.on_sleep([&](std::int64_t) { services.time.request_stop(); });
        break;
      case Stop::kWhileFetching:
        stopper = std::thread([&] {
          services.probe().wait_for_requests(2, std::chrono::seconds(10));
          services.time.request_stop();
        });
        break;
    }

    EXPECT_EQ(services.check(kNode, 0), CheckOutcome::kStopped);
    if (stopper.joinable()) stopper.join();

    EXPECT_EQ(services.result_fetches().size(), c.fetches);
    EXPECT_EQ(services.log.count("check of 203.0.113.7 stopped: stop requested"), 1) << services.log.dump();
    EXPECT_TRUE(services.alerts().empty());
    EXPECT_TRUE(services.errors().empty()) << services.log.dump();
    EXPECT_TRUE(services.swaps().empty());
  }
}

// One Verdict serves four threads, so an alert naming the wrong node or a torn waiting line would
// point to state shared between checks.
TEST(VerdictTest, ChecksOnSeveralThreadsAtOnceEachJudgeTheirOwnNode) {
  ScriptedServices services(kCreated, {result(false), result(true, {location("a", "500")})});
  const Strings nodes = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
  // The callback does nothing, since this test looks only at alerts and the waiting stream.
  const Verdict verdict(services.settings, services.time, [&](const std::string&, const std::string&) {},
                        kShortTimeouts, services.waiting);
  std::vector<std::thread> workers;
  for (const std::string& node : nodes) workers.emplace_back([&verdict, node] { verdict.Check(node, 1); });
  for (auto& w : workers) w.join();

  Strings alerted = services.alerts();
  // The threads finish in no fixed order, so both lists are compared in address order; `nodes` is
  // already sorted.
  std::sort(alerted.begin(), alerted.end());
  Strings expected;
  for (const std::string& node : nodes) expected.push_back(threshold_alert(node, 1, "['a']"));
  EXPECT_EQ(alerted, expected);
  // The first fetch of some check gets the one unfinished answer; its waiting line stays whole.
  EXPECT_EQ(services.waiting.str(), waiting_lines(1));
}

// The real swap: the node manager moves the node's channels to a spare and republishes them.
TEST(VerdictTest, NodePastTheThresholdIsSwappedForASpareInTheInventory) {
  murvo::testing::TestDatabase db;
  murvo::testing::TempDir dir;
  const std::int64_t channel = ::getpid() * 1000 + 1;
  const std::string redis_host = murvo::testing::test_env("MURVO_TEST_REDIS_HOST");
  const std::string redis_port = murvo::testing::test_env("MURVO_TEST_REDIS_PORT");
  db.run("INSERT INTO node (ip, status) VALUES ('203.0.113.7', 1), ('198.51.100.1', 0)");
  db.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) "
         "VALUES (?, 'c1', 'alpha', 1, 1, 'KEY', '')",
         {channel});
  db.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (?, '203.0.113.7', '12345', 'alpha')",
         {channel});
  ScriptedServices services(kCreated, {result(true, {location("a", "500")})});
  dir.write("config.conf", "[main]\nverify_spares = False\nchat_id = -100123\nbot_token = 1:bot-secret\nnode_num = 3\ntelegram_api = " +
                               services.settings.telegram_api + "\n" + db.mysql_section() + "[redis]\nhost = " +
                               redis_host + "\nport = " + redis_port + "\n");
  channelnode::Options options;
  options.config_path = dir.file("config.conf");
  const Verdict verdict(services.settings, services.time, node_manager_swap(services.time, options), kShortTimeouts,
                        services.waiting);

  verdict.Check(kNode, 1);

  EXPECT_EQ(db.run("SELECT node_ip FROM channel_node WHERE channel_id = ?", {channel}).rows,
            (std::vector<std::vector<murvo::db::Value>>{{std::string("198.51.100.1")}}));
  EXPECT_EQ(db.run("SELECT ip, status FROM node ORDER BY ip").rows,
            (std::vector<std::vector<murvo::db::Value>>{{std::string("198.51.100.1"), std::int64_t{1}},
                                                        {std::string("203.0.113.7"), std::int64_t{6}}}));
  EXPECT_EQ(db.run("SELECT actor, event, node_ip, spare_ip, reason FROM node_event").rows,
            (std::vector<std::vector<murvo::db::Value>>{{std::string("murvonode"), std::string("swapped"),
                                                         std::string(kNode), std::string("198.51.100.1"),
                                                         std::string("failed probe locations (1): ['a']")}}));
  murvo::RedisClient redis(redis_host, redis_port, std::chrono::seconds(5));
  EXPECT_EQ(redis.hgetall(std::to_string(channel)),
            (std::vector<std::pair<std::string, std::string>>{
                {"url1", "http://198.51.100.1:12345/alpha.html?k=KEY&channelCode=c1"}}));
  redis.del(std::to_string(channel));
  EXPECT_TRUE(services.errors().empty()) << services.log.dump();
}

}  // namespace
}  // namespace murvonode
