// channelctl as an operator runs it: the real binary in a folder holding config.conf and
// logging.conf, against the real MariaDB and Redis servers.
#include <gtest/gtest.h>

#include "tests/support/node_manager_fixture.h"
#include "tests/support/process.h"

namespace channelnode {
namespace {

using murvo::testing::run_process;

class ChannelctlTest : public murvo::testing::NodeManagerTest {
 protected:
  ChannelctlTest() { dir_.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log")); }
  murvo::testing::ProcessResult ctl(std::vector<std::string> args) {
    return run_process(MURVO_CHANNELCTL_BIN, std::move(args), dir_.path(), std::chrono::seconds(60));
  }
};

TEST_F(ChannelctlTest, HelpDocumentsEverySubcommand) {
  const auto r = ctl({"--help"});
  EXPECT_EQ(r.exit_status, 0);
  for (const char* usage : {"channelctl provision [CHANNEL_ID]", "channelctl publish [CHANNEL_ID]", "channelctl swap NODE_ADDRESS",
                            "channelctl info [--id N] [--name NAME] [--project P]", "channelctl key [--baolu 0|1]"}) {
    EXPECT_NE(r.out.find(usage), std::string::npos) << usage;
  }
}

TEST_F(ChannelctlTest, UsageErrorsExitWith64) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"frobnicate"}, {"provision", "twelve"}, {"publish", "1", "2"}, {"swap"}, {"swap", "http://node.example"},
      {"info", "--id"}, {"info", "--colour", "red"}, {"key", "--baolu", "2"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const auto r = ctl(args);
    EXPECT_EQ(r.exit_status, 64);
    EXPECT_NE(r.err.find("\nusage: channelctl "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ChannelctlTest, ProvisionThenPublishThenSwap) {
  write_config(1);
  add_node("198.51.100.1", 0);
  add_node("198.51.100.2", 0);
  add_channel(cid(1), "c1", 1);

  auto r = ctl({"provision", std::to_string(cid(1))});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto rows = db_.run("SELECT node_ip FROM channel_node WHERE channel_id = ?", {cid(1)}).rows;
  ASSERT_EQ(rows.size(), 1u);
  const std::string first = std::get<std::string>(rows[0][0]);
  ASSERT_EQ(hash(std::to_string(cid(1))).size(), 1u);

  redis_.del(std::to_string(cid(1)));
  r = ctl({"publish", std::to_string(cid(1))});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(hash(std::to_string(cid(1))).size(), 1u);

  r = ctl({"swap", first});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(node_status(first), 6);
  const auto now = hash(std::to_string(cid(1)));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].second.find(first), std::string::npos) << "the route no longer names the failed node";
}

TEST_F(ChannelctlTest, InfoPrintsOneJsonObjectPerRow) {
  add_channel(cid(1), "频道一", 1, "a.example,b.example", std::string("K"), "p", Value{});
  const auto r = ctl({"info", "--id", std::to_string(cid(1))});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"channel_id\":" + std::to_string(cid(1)) +
                       ",\"channel_name\":\"频道一\",\"project\":\"p\",\"status\":1,\"is_baolu\":null,"
                       "\"domain\":\"a.example,b.example\"}\n");
}

TEST_F(ChannelctlTest, KeyPrintsANewKey) {
  for (auto [flag, length] : {std::pair{"0", 220u}, std::pair{"1", 211u}}) {
    const auto r = ctl({"key", "--baolu", flag});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.size(), length + 1);
  }
}

TEST_F(ChannelctlTest, FailuresExitWithOneAndOneLine) {
  add_channel(cid(1), "c1", 1);
  write_config(1, "not-a-port");
  auto r = ctl({"publish", std::to_string(cid(1))});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("channelctl: publish: ", 0), 0u) << r.err;

  write_config(1);
  db_.run("DROP TABLE channel_info");
  r = ctl({"info"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "channelctl: info: 1 statement(s) failed; see the log\n");
}

}  // namespace
}  // namespace channelnode
