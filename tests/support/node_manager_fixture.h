#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "inventory/channel_node.h"
#include "common/redis_client.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_services.h"

namespace murvo::testing {

// An alert sender that sends each alert at once, as a message of its own: for tests that read what
// a piece alerts rather than when (the pace is the alert sender's own tests' subject).
std::shared_ptr<AlertSender> unpaced_alerts(TimeSource& time, HttpTimeouts timeouts = kTelegramTimeouts);

// A fresh inventory database, a config.conf pointing at it and at the test Redis, and helpers to
// seed rows. Channel ids and domains are unique to the test process, since every test shares the
// one Redis server.
class NodeManagerTest : public ::testing::Test {
 protected:
  NodeManagerTest();

  // Writes config.conf (node_num and the Redis port are the variables tests need) and returns its path.
  // Spares are checked only when asked: they must then be on loopback, with their health pages.
  std::string write_config(std::int64_t node_num = 3, const std::string& redis_port = "", bool verify_spares = false);
  std::unique_ptr<channelnode::ChannelNode> make_node(channelnode::Options options = {});

  // A channel id / domain that no other test process uses.
  std::int64_t cid(int n) const { return id_base_ + n; }
  std::string domain(const std::string& name) const { return "t" + std::to_string(id_base_) + "." + name; }

  void add_node(const std::string& ip, std::int64_t status);
  void add_channel(std::int64_t id, const std::string& name, std::int64_t status = 1, const std::string& domain = "",
                   db::Value key = std::string("KEY"), const std::string& project = "proj", db::Value is_baolu = std::int64_t{0});
  void add_route(std::int64_t channel_id, db::Value node_ip, db::Value port = std::string("12345"),
                 db::Value project = std::string("proj"));
  std::int64_t node_status(const std::string& ip);
  std::vector<std::pair<std::string, std::string>> hash(const std::string& key);
  void set_hash(const std::string& key, const std::vector<std::pair<std::string, std::string>>& fields);

  TestDatabase db_;
  TempDir dir_;
  FakeTimeSource time_;
  LogCapture log_;
  RedisClient redis_;
  std::int64_t id_base_;
};

}  // namespace murvo::testing
