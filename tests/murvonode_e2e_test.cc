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
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kToken = "1:secret-token";
constexpr const char* kUrlNode = "http://url.example/landing";


HttpStub::Answer json(std::string body) {
  HttpStub::Answer answer;
  answer.body = std::move(body);
  answer.content_type = "application/json";
  return answer;
}

// The probe service's view of the fleet: a task per probed address, each done at its first fetch.
HttpStub::Answer probe_service(const HttpStub::Request& request) {
  static const std::map<std::string, std::string> kTaskOfAddress = {
      {"http://203.0.113.7:12000/check.html", "7"},
      {"http://203.0.113.8:12000/check.html", "8"},
      {kUrlNode, "9"},
  };
  static const std::map<std::string, std::string> kLocationsOfTask = {
      {"7", R"([{"node_name":"北京","http_code":502},{"node_name":"上海","http_code":0},)"
            R"({"node_name":"广州","http_code":200}])"},
      {"8", R"([{"node_name":"北京","http_code":200},{"node_name":"上海","http_code":301}])"},
      {"9", R"([{"node_name":"东京","http_code":404},{"node_name":"首尔","http_code":503}])"},
  };
  if (request.path == "/v3/task/create/curl") {
    const auto task = kTaskOfAddress.find(request.query_parameter("host").value_or(""));
    if (task == kTaskOfAddress.end()) return json(R"({"error_code":404})");
    return json(R"({"error_code":0,"data":{"id":)" + task->second + "}}");
  }
  const auto locations = kLocationsOfTask.find(request.path.substr(request.path.rfind('/') + 1));
  if (locations == kLocationsOfTask.end()) return json(R"({"error":"no such task"})");
  return json(R"({"done":true,"list":)" + locations->second + "}");
}

TEST(MurvonodeEndToEndTest, DebugRunAlertsFailingNodesAndSwapsTheInventoryNode) {
  TestDatabase db;
  TempDir dir;
  HttpStub probe;
  HttpStub telegram;
  probe.set_handler(probe_service);
  telegram.set_handler([](const HttpStub::Request&) { return json(R"({"ok":true})"); });
  const std::int64_t swapped = ::getpid() * 1000 + 101;
  const std::int64_t healthy = swapped + 1;
  const std::int64_t url_form = swapped + 2;
  const std::string domain = "e2e-" + std::to_string(swapped) + ".example";
  db.run("INSERT INTO node (ip, status) VALUES ('203.0.113.7', 1), ('203.0.113.8', 1), ('198.51.100.1', 0)");
  db.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) VALUES "
         "(?, 'c1', 'alpha', 1, 1, 'KEY1', ?), (?, 'c2', 'beta', 1, 1, 'KEY2', ''), (?, 'c3', 'gamma', 1, 1, 'KEY3', '')",
         {swapped, domain, healthy, url_form});
  db.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES "
         "(?, '203.0.113.7', '12345', 'alpha'), (?, '203.0.113.8', '12346', 'beta'), (?, ?, '12347', 'gamma')",
         {swapped, healthy, url_form, std::string(kUrlNode)});
  const std::string redis_host = test_env("MURVO_TEST_REDIS_HOST");
  const std::string redis_port = test_env("MURVO_TEST_REDIS_PORT");
  dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
  dir.write("config.conf", "[main]\nchat_id = -100123\nnum = 2\nhttp_codes = 200,301,302\ncheck_time = 08\n"
                           "debug = True\nbad_nodes =\nthread_num = 3\nnode_num = 3\n"
                           "probe_key = " + std::string(kKey) + "\nbot_token = " + kToken +
                           "\nprobe_api = " + probe.base_url() + "\ntelegram_api = " + telegram.base_url() + "\n" +
                           db.mysql_section() + "[redis]\nhost = " + redis_host + "\nport = " + redis_port + "\n");

  // The workers wait out the scheduler's 10 s empty-queue time-out, in real time.
  const auto r = murvo::testing::run_process(kBinary, {}, dir.path(), std::chrono::seconds(90));

  const std::string log = dir.read("murvo.log");
  ASSERT_EQ(r.exit_status, 0) << r.err << log;
  Strings alerts;
  for (const auto& request : telegram.requests()) {
    EXPECT_EQ(request.query_parameter("chat_id").value_or(""), "-100123");
    alerts.push_back(request.query_parameter("text").value_or(""));
  }
  std::sort(alerts.begin(), alerts.end());
  EXPECT_EQ(alerts, (Strings{"203.0.113.7 不通节点数量：2 \n 不通区域:['北京', '上海']",
                             std::string(kUrlNode) + " 不通节点数量：2 \n 不通区域:['东京', '首尔']"}))
      << log;
  EXPECT_NE(log.find("INFO  203.0.113.8 不通节点列表[]\n"), std::string::npos) << log;
  EXPECT_EQ(probe.requests().size(), 6u) << "one creation and one fetch per node";

  EXPECT_EQ(db.run("SELECT channel_id, node_ip FROM channel_node ORDER BY channel_id").rows,
            (Rows{{swapped, std::string("198.51.100.1")},
                  {healthy, std::string("203.0.113.8")},
                  {url_form, std::string(kUrlNode)}}));
  EXPECT_EQ(db.run("SELECT ip, status FROM node ORDER BY ip").rows,
            (Rows{{std::string("198.51.100.1"), std::int64_t{1}},
                  {std::string("203.0.113.7"), std::int64_t{6}},
                  {std::string("203.0.113.8"), std::int64_t{1}}}));

  murvo::RedisClient redis(redis_host, redis_port, std::chrono::seconds(5));
  const Fields route = {{"url1", "http://198.51.100.1:12345/alpha.html?k=KEY1&channelCode=c1"}};
  EXPECT_EQ(redis.hgetall(std::to_string(swapped)), route);
  EXPECT_EQ(redis.hgetall(domain), route);
  EXPECT_TRUE(redis.hgetall(std::to_string(healthy)).empty()) << "only the swap publishes";
  EXPECT_TRUE(redis.hgetall(std::to_string(url_form)).empty());
  for (const std::string& key : {std::to_string(swapped), domain}) redis.del(key);

  for (const std::string& output : {log, r.out, r.err}) {
    EXPECT_EQ(output.find(kKey), std::string::npos) << output;
    EXPECT_EQ(output.find(kToken), std::string::npos) << output;
  }
  EXPECT_EQ(r.out.find("检测中"), std::string::npos) << "every task was done at its first fetch";
}

}  // namespace
