// The probe scheduler end to end: the real binary in a folder of its own, judging real inventory
// rows through a stand-in probe service, alerting a stand-in Telegram API, and swapping through
// the real MariaDB and Redis servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "common/redis_client.h"
#include "tests/support/http_stub.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_services.h"

namespace {

using murvo::testing::HttpStub;
using murvo::testing::TempDir;
using murvo::testing::TestDatabase;
using murvo::testing::test_env;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Rows = std::vector<std::vector<murvo::db::Value>>;
using Strings = std::vector<std::string>;

constexpr const char* kBinary = MURVO_MURVONODE_BIN;
// The key and the token below are written into config.conf, and expect_no_secrets() later searches
// the log and both output streams for them.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kToken = "1:secret-token";
// A node may be given as a whole URL instead of an IP address. It is then probed exactly as
// written, while an IP address is probed at port 12000 under /check.html.
constexpr const char* kUrlNode = "http://url.example/landing";


HttpStub::Answer json(std::string body) {
  HttpStub::Answer answer;
  answer.body = std::move(body);
  answer.content_type = "application/json";
  return answer;
}

// The probe service's view of the fleet: a task per probed address, each done at its first fetch.
HttpStub::Answer probe_service(const HttpStub::Request& request) {
  // The addresses must match what the program asks for to the letter. An IP node probed at another
  // port or path finds no task here, and its alert or log line is then missing in the test.
  static const std::map<std::string, std::string> kTaskOfAddress = {
      {"http://203.0.113.7:12000/check.html", "7"},
      {"http://203.0.113.8:12000/check.html", "8"},
      {kUrlNode, "9"},
  };
  // With 200, 301 and 302 accepted, task 7 has two failed locations (502 and 0), task 8 none, and
  // task 9 two (404 and 503). The 200 in task 7 shows that good locations are left out of the
  // alert.
  static const std::map<std::string, std::string> kLocationsOfTask = {
      {"7", R"([{"node_name":"北京","http_code":502},{"node_name":"上海","http_code":0},)"
            R"({"node_name":"广州","http_code":200}])"},
      {"8", R"([{"node_name":"北京","http_code":200},{"node_name":"上海","http_code":301}])"},
      {"9", R"([{"node_name":"东京","http_code":404},{"node_name":"首尔","http_code":503}])"},
  };
  // Requests come in two kinds: this one creates a task for the address in "host", and any other
  // path is taken as a fetch whose last segment is the task id.
  if (request.path == "/v3/task/create/curl") {
    const auto task = kTaskOfAddress.find(request.query_parameter("host").value_or(""));
    if (task == kTaskOfAddress.end()) return json(R"({"error_code":404})");
    return json(R"({"error_code":0,"data":{"id":)" + task->second + "}}");
  }
  const auto locations = kLocationsOfTask.find(request.path.substr(request.path.rfind('/') + 1));
  if (locations == kLocationsOfTask.end()) return json(R"({"error":"no such task"})");
  // Every known task is reported as done at once, so a node costs exactly two requests and the
  // program never has to poll again.
  return json(R"({"done":true,"list":)" + locations->second + "}");
}

// Three channels on a failing node, a healthy node and a failing URL-form node, one spare, and the
// program's folder with settings pointing at the stand-ins and the test servers.
class MurvonodeEndToEndTest : public ::testing::Test {
 protected:
  MurvonodeEndToEndTest()
      : swapped_(::getpid() * 1000 + 101),
        healthy_(swapped_ + 1),
        url_form_(swapped_ + 2),
        domain_("e2e-" + std::to_string(swapped_) + ".example"),
        redis_host_(test_env("MURVO_TEST_REDIS_HOST")),
        redis_port_(test_env("MURVO_TEST_REDIS_PORT")) {
    // Both handlers are in place before debug_run() starts the program, so its first request
    // already gets a proper answer.
    probe_.set_handler(probe_service);
    telegram_.set_handler([](const HttpStub::Request&) { return json(R"({"ok":true})"); });
    // Both probed IP nodes start with status 1 and the spare with status 0. The URL node has no
    // row here, and the tests expect it to be alerted but to keep its channel.
    db_.run("INSERT INTO node (ip, status) VALUES ('203.0.113.7', 1), ('203.0.113.8', 1), ('198.51.100.1', 0)");
    // Only the first channel has a domain, so a swap has two Redis keys to write for it: its id
    // and its domain.
    db_.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) VALUES "
            "(?, 'c1', 'alpha', 1, 1, 'KEY1', ?), (?, 'c2', 'beta', 1, 1, 'KEY2', ''), (?, 'c3', 'gamma', 1, 1, 'KEY3', '')",
            {swapped_, domain_, healthy_, url_form_});
    db_.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES "
            "(?, '203.0.113.7', '12345', 'alpha'), (?, '203.0.113.8', '12346', 'beta'), (?, ?, '12347', 'gamma')",
            {swapped_, healthy_, url_form_, std::string(kUrlNode)});
    dir_.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
  }
  ~MurvonodeEndToEndTest() override {
    // The Redis server outlives the test, so the keys that a swap may have written are removed
    // here. The other two channels need no clean-up, as nothing is published for them.
    murvo::RedisClient redis(redis_host_, redis_port_, std::chrono::seconds(5));
    for (const std::string& key : {std::to_string(swapped_), domain_}) redis.del(key);
  }

  // Runs one debug run to its end; `extra` is added to [main].
  // `with_redis` false leaves out [redis], which every swap reads: each swap then fails at its start.
  murvo::testing::ProcessResult debug_run(const std::string& extra = "", bool with_redis = true) {
    dir_.write("config.conf", "[main]\nverify_spares = False\nchat_id = -100123\nnum = 2\nhttp_codes = 200,301,302\ncheck_time = 08\n"
                              "debug = True\nbad_nodes =\nthread_num = 3\nnode_num = 3\n"
                              "probe_key = " + std::string(kKey) + "\nbot_token = " + kToken +
                              "\nprobe_api = " + probe_.base_url() + "\ntelegram_api = " + telegram_.base_url() + "\n" +
                              extra + db_.mysql_section() +
                              (with_redis ? "[redis]\nhost = " + redis_host_ + "\nport = " + redis_port_ + "\n" : ""));
    // The workers wait out the scheduler's 10 s empty-queue time-out, in real time.
    return murvo::testing::run_process(kBinary, {}, dir_.path(), std::chrono::seconds(90));
  }

  // Three workers probe side by side, so the alerts arrive in no fixed order; sorting makes them
  // comparable. Each request is checked for the chat id on the way.
  Strings sorted_alerts() const {
    Strings alerts;
    for (const auto& request : telegram_.requests()) {
      EXPECT_EQ(request.query_parameter("chat_id").value_or(""), "-100123");
      alerts.push_back(request.query_parameter("text").value_or(""));
    }
    std::sort(alerts.begin(), alerts.end());
    return alerts;
  }

  std::string log() const { return dir_.read("murvo.log"); }

  // The failing node's channel is served by `first_node`; the spare and the failing node have
  // these statuses; the healthy and the URL-form node are as seeded.
  void expect_inventory(const std::string& first_node, std::int64_t spare_status, std::int64_t failing_status) {
    // The three channel ids are consecutive, so ordering by id gives the rows in the order in
    // which they were seeded.
    EXPECT_EQ(db_.run("SELECT channel_id, node_ip FROM channel_node ORDER BY channel_id").rows,
              (Rows{{swapped_, first_node}, {healthy_, std::string("203.0.113.8")}, {url_form_, std::string(kUrlNode)}}));
    EXPECT_EQ(db_.run("SELECT ip, status FROM node ORDER BY ip").rows,
              (Rows{{std::string("198.51.100.1"), spare_status},
                    {std::string("203.0.113.7"), failing_status},
                    {std::string("203.0.113.8"), std::int64_t{1}}}));
  }

  // The log is searched along with both output streams, because a secret could slip into any of
  // them, for example as part of a logged request URL.
  void expect_no_secrets(const murvo::testing::ProcessResult& r) const {
    for (const std::string& output : {log(), r.out, r.err}) {
      EXPECT_EQ(output.find(kKey), std::string::npos) << output;
      EXPECT_EQ(output.find(kToken), std::string::npos) << output;
    }
  }

  // Members are initialised in this order, and the constructor derives healthy_, url_form_ and
  // domain_ from swapped_, so swapped_ has to stay first. A process id of 4321 gives the channels
  // 4321101, 4321102 and 4321103.
  const std::int64_t swapped_, healthy_, url_form_;
  const std::string domain_;
  const std::string redis_host_, redis_port_;
  TestDatabase db_;
  TempDir dir_;
  HttpStub probe_;
  HttpStub telegram_;
};

// These stand in sorted order, since "2" comes before "h", and so can be compared directly with
// sorted_alerts().
const Strings kThresholdAlerts = {"203.0.113.7 不通节点数量：2 \n 不通区域:['北京', '上海']",
                                  std::string(kUrlNode) + " 不通节点数量：2 \n 不通区域:['东京', '首尔']"};

// One run covers the whole chain: probe, alert, swap in the inventory, audit row and Redis route.
// The later checks make sure that the healthy node and the URL node were left alone.
TEST_F(MurvonodeEndToEndTest, DebugRunAlertsFailingNodesAndSwapsTheInventoryNode) {
  const auto r = debug_run();

  ASSERT_EQ(r.exit_status, 0) << r.err << log();
  EXPECT_EQ(sorted_alerts(), kThresholdAlerts) << log();
  // The healthy node sends no alert, so its empty list of failed locations in the log is the proof
  // that it was judged at all.
  EXPECT_NE(log().find("INFO  203.0.113.8 不通节点列表[]\n"), std::string::npos) << log();
  EXPECT_EQ(probe_.requests().size(), 6u) << "one creation and one fetch per node";

  // The channel has moved to the spare, whose status went from 0 to 1, while the failing node went
  // from 1 to 6.
  expect_inventory("198.51.100.1", 1, 6);
  // The query has no filter, so the comparison also proves that the run left exactly one audit
  // row.
  EXPECT_EQ(db_.run("SELECT actor, event, node_ip, spare_ip, reason FROM node_event").rows,
            (Rows{{std::string("murvonode"), std::string("swapped"), std::string("203.0.113.7"),
                   std::string("198.51.100.1"), std::string("failed probe locations (2): ['北京', '上海']")}}));

  murvo::RedisClient redis(redis_host_, redis_port_, std::chrono::seconds(5));
  // The route is put together from the spare's address, the channel's port 12345, its project
  // alpha, its key KEY1 and its name c1. Only the address differs from what the old node would
  // have given.
  const Fields route = {{"url1", "http://198.51.100.1:12345/alpha.html?k=KEY1&channelCode=c1"}};
  EXPECT_EQ(redis.hgetall(std::to_string(swapped_)), route);
  EXPECT_EQ(redis.hgetall(domain_), route);
  EXPECT_TRUE(redis.hgetall(std::to_string(healthy_)).empty()) << "only the swap publishes";
  EXPECT_TRUE(redis.hgetall(std::to_string(url_form_)).empty());

  expect_no_secrets(r);
  EXPECT_EQ(r.out.find("检测中"), std::string::npos) << "every task was done at its first fetch";
}

// A dry run still probes and alerts, so the operator sees what would happen, but the inventory,
// the audit table and Redis must stay as they were.
TEST_F(MurvonodeEndToEndTest, DryDebugRunAlertsAsUsualAndWritesNothing) {
  const auto r = debug_run("dry_run = True\n");

  ASSERT_EQ(r.exit_status, 0) << r.err << log();
  Strings marked;
  // The same prefix in front of each alert does not change their order, so the list stays sorted.
  for (const std::string& alert : kThresholdAlerts) marked.push_back("[dry-run] " + alert);
  EXPECT_EQ(sorted_alerts(), marked) << log();
  EXPECT_NE(log().find("INFO  murvonode runs dry: nothing is written to the inventory or to Redis\n"), std::string::npos)
      << log();
  // The log names the spare and the channels, so the choice of the swap is made in full and just
  // the writing is left out.
  EXPECT_NE(log().find("INFO  dry run: would swap 203.0.113.7 for 198.51.100.1 in channels " + std::to_string(swapped_) +
                       "\n"),
            std::string::npos)
      << log();

  // These are the seeded values: the channel is still on the failing node, the spare has status 0
  // and the failing node status 1.
  expect_inventory("203.0.113.7", 0, 1);
  EXPECT_TRUE(db_.run("SELECT id FROM node_event").rows.empty());
  murvo::RedisClient redis(redis_host_, redis_port_, std::chrono::seconds(5));
  // These are the two keys that a real swap fills in the test above.
  for (const std::string& key : {std::to_string(swapped_), domain_}) EXPECT_TRUE(redis.hgetall(key).empty()) << key;
  expect_no_secrets(r);
}

// The debug run's exit status says whether every address was checked: 1 when the probe service
// gave some address no task or no readable result, whatever else the run did. Dry, so that each
// run finds the inventory as seeded.
TEST_F(MurvonodeEndToEndTest, DebugRunExitsWithOneWhenAnAddressCouldNotBeChecked) {
  const auto healthy_answering = [](HttpStub::Answer broken) {
    return [broken](const HttpStub::Request& request) {
      const bool healthy = request.query_parameter("host").value_or("") == "http://203.0.113.8:12000/check.html" ||
                           request.path == "/v3/task/curl/8";
      return healthy ? broken : probe_service(request);
    };
  };
  HttpStub::Answer busy;
  busy.status = 503;
  busy.body = "<html>busy</html>";
  struct Case {
    const char* label;
    HttpStub::Handler probe;
    int exit_status;
    std::string alert;  // a text the run alerted
  } cases[] = {
      {"every address checked", probe_service, 0, kThresholdAlerts[0]},
      {"the healthy node's task not created", healthy_answering(busy), 1, "http://203.0.113.8:12000/check.html检查失败"},
      {"the healthy node's result unreadable",
       [](const HttpStub::Request& request) {
         return request.path == "/v3/task/curl/8" ? json(R"({"list":[]})") : probe_service(request);
       },
       1, "203.0.113.8获取结果失败"},
      {"the healthy node's task refused", healthy_answering(json(R"({"error_code":3,"msg":"余额不足"})")), 1,
       "{'error_code': 3, 'msg': '余额不足'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t earlier = telegram_.requests().size();
    probe_.set_handler(c.probe);
    const auto r = debug_run("dry_run = True\n");
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err << log();
    // Alerts that wait for the pace go out together, so one is looked for in the texts sent.
    std::string sent;
    const auto requests = telegram_.requests();
    for (std::size_t i = earlier; i < requests.size(); ++i) sent += requests[i].query_parameter("text").value_or("") + "\n";
    EXPECT_NE(sent.find(c.alert), std::string::npos) << sent << log();
    const bool told =
        log().find("ERROR debug run: 1 address(es) could not be checked: ['203.0.113.8']\n") != std::string::npos;
    EXPECT_EQ(told, c.exit_status == 1) << log();
    expect_no_secrets(r);
    dir_.write("murvo.log", "");
  }
}

// A swap that fails after its verdict was reached leaves the run's exit status 0: every address
// was checked.
TEST_F(MurvonodeEndToEndTest, DebugRunWhoseSwapFailsExitsWithZero) {
  const auto r = debug_run("", false);
  EXPECT_EQ(r.exit_status, 0) << r.err << log();
  EXPECT_NE(log().find("ERROR Check 203.0.113.7 failed\nconfig.conf: [redis] host: missing section [redis]\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("could not be checked"), std::string::npos) << log();
  expect_inventory("203.0.113.7", 0, 1);
  expect_no_secrets(r);
}

}  // namespace
