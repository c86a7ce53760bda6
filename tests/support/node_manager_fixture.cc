#include "tests/support/node_manager_fixture.h"

#include "common/alert_sender.h"

#include <unistd.h>

namespace murvo::testing {

std::shared_ptr<AlertSender> unpaced_alerts(TimeSource& time, HttpTimeouts timeouts) {
  AlertSender::Options unpaced;
  unpaced.timeouts = timeouts;
  unpaced.per_minute = 0;
  return std::make_shared<AlertSender>(time, TelegramAnswer::kDrop, unpaced);
}

// Ids start at the process id times 1000: process 4321 gets cid(7) = 4321007. Keep n from 0 to
// 999, or ids run into another process's range.
NodeManagerTest::NodeManagerTest()
    : redis_(test_env("MURVO_TEST_REDIS_HOST"), test_env("MURVO_TEST_REDIS_PORT"), std::chrono::seconds(5)),
      id_base_(static_cast<std::int64_t>(::getpid()) * 1000) {
  write_config();
}

std::string NodeManagerTest::write_config(std::int64_t node_num, const std::string& redis_port, bool verify_spares) {
  return dir_.write("config.conf",
                    std::string("[main]\nverify_spares = ") + (verify_spares ? "True" : "False") + "\nchat_id = -100123\nbot_token = 1:token\nnode_num = " + std::to_string(node_num) +
                        "\ntelegram_api = http://127.0.0.1:9\n" + db_.mysql_section() + "[redis]\nhost = " +
                        test_env("MURVO_TEST_REDIS_HOST") + "\nport = " +
                        (redis_port.empty() ? test_env("MURVO_TEST_REDIS_PORT") : redis_port) + "\n");
}

std::unique_ptr<channelnode::ChannelNode> NodeManagerTest::make_node(channelnode::Options options) {
  options.config_path = dir_.file("config.conf");
  if (!options.alerts) options.alerts = unpaced_alerts(time_, options.telegram_timeouts);
  return std::make_unique<channelnode::ChannelNode>(time_, std::move(options));
}

void NodeManagerTest::add_node(const std::string& ip, std::int64_t status) {
  db_.run("INSERT INTO node (ip, status) VALUES (?, ?)", {ip, status});
}

void NodeManagerTest::add_channel(std::int64_t id, const std::string& name, std::int64_t status, const std::string& domain,
                                  db::Value key, const std::string& project, db::Value is_baolu) {
  // Values are bound by position and follow the column list, not the parameter order: is_baolu
  // comes before the key, and domain is last.
  db_.run("INSERT INTO channel_info (channel_id, channel_name, project, status, is_baolu, channel_key, domain) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {id, name, project, status, is_baolu, key, domain});
}

void NodeManagerTest::add_route(std::int64_t channel_id, db::Value node_ip, db::Value port, db::Value project) {
  db_.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (?, ?, ?, ?)",
          {channel_id, node_ip, port, project});
}

std::int64_t NodeManagerTest::node_status(const std::string& ip) {
  const auto r = db_.run("SELECT status FROM node WHERE ip = ?", {ip});
  // -1 stands for "no such row", so tests shouldn't store it as a real status.
  return r.rows.empty() ? -1 : std::get<std::int64_t>(r.rows[0][0]);
}

std::vector<std::pair<std::string, std::string>> NodeManagerTest::hash(const std::string& key) {
  auto fields = redis_.hgetall(key);
  // Redis returns hash fields in no fixed order; sorting by name lets tests compare against a
  // literal list.
  std::sort(fields.begin(), fields.end());
  return fields;
}

void NodeManagerTest::set_hash(const std::string& key, const std::vector<std::pair<std::string, std::string>>& fields) {
  redis_.rewrite_hash(key, true, fields);
}

}  // namespace murvo::testing
