// The daemons as systemd runs them: the journal's logging configuration, standard output a pipe.
// Each record must be readable when it is made, and a SIGKILL must lose none made before it.
#include <gtest/gtest.h>

#include <memory>

#include "common/inventory.h"
#include "tests/support/health_page.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/piped_process.h"
#include "tests/support/process.h"
#include "tests/support/test_services.h"

namespace {

namespace inv = murvo::inventory;
using murvo::testing::PipedProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads the packaged file from the source tree, so an edit to the shipped configuration is tested
// directly.
std::string journal_logging_conf() {
  return murvo::testing::read_file(std::string(MURVO_SOURCE_DIR) + "/packaging/logging.journal.conf");
}

// Two healthy nodes in use, and the watchdog's folder.
class CrashSafeWatchdogLogTest : public murvo::testing::NodeManagerTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      // The pages are held by the fixture so that they keep answering for as long as the daemon
      // checks them.
      pages_.push_back(std::make_unique<murvo::testing::HealthPage>(murvo::testing::unique_loopback_address()));
      const std::string url = pages_.back()->url();
      ips_.push_back(url.substr(7, url.find(':', 7) - 7));
      add_node(ips_.back(), inv::code(inv::NodeStatus::kInUse));
      add_channel(cid(i), "c" + std::to_string(i), 1, domain("d" + std::to_string(i)));
      add_route(cid(i), ips_.back());
    }
    dir_.write("logging.conf", journal_logging_conf());
  }
  // The extra lines belong to [main], so they go in before the [mysql] section and must be empty
  // or end in a newline.
  void write_config(const std::string& extra) {
    dir_.write("config.conf", "[main]\nchat_id = -100123\nbot_token = 1:secret\nnode_num = 1\n"
                              "telegram_api = http://127.0.0.1:9\n" + extra + db_.mysql_section() +
                              "[redis]\nhost = " + murvo::testing::test_env("MURVO_TEST_REDIS_HOST") +
                              "\nport = " + murvo::testing::test_env("MURVO_TEST_REDIS_PORT") + "\n");
  }

  std::vector<std::unique_ptr<murvo::testing::HealthPage>> pages_;
  std::vector<std::string> ips_;
};

TEST_F(CrashSafeWatchdogLogTest, EveryRecordAndAddressLineIsInThePipeWhenMadeAndAfterSigkill) {
  struct Case {
    const char* label;
    const char* extra;
    bool up_lines;
  } cases[] = {
      {"print_up_nodes absent", "", true},
      {"print_up_nodes = True", "print_up_nodes = True\n", true},
      {"print_up_nodes = False", "print_up_nodes = False\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_config(c.extra);
    PipedProcess daemon(MURVO_CHANNELNODE_BIN, {}, dir_.path());
    // One second is enough only if the record is written out when made; held in a buffer, it could
    // stay there through the whole cycle.
    EXPECT_TRUE(daemon.wait_for_output(" starting; settings from ", seconds(1))) << daemon.output();
    // The cycle's last record is made before its 100 s pause, in which the kill comes.
    ASSERT_TRUE(daemon.wait_for_output("检查完毕\n", seconds(60))) << daemon.output();
    // Bytes already written to a pipe outlive their writer, while those still in the process's own
    // buffer die with it. What can be drained after the kill is thus what was truly written.
    daemon.kill_and_drain();

    const std::string& out = daemon.output();
    const std::size_t started = out.find("开始检测\n");
    const std::size_t ended = out.find("检查完毕\n");
    ASSERT_NE(started, std::string::npos) << out;
    for (const std::string& ip : ips_) {
      const std::size_t line = out.find("\n" + ip + "\n");
      if (c.up_lines) {
        EXPECT_GT(line, started) << ip << "\n" << out;
        // Also catches a missing line: npos is the largest size_t, so it would pass the check
        // above but fails this one.
        EXPECT_LT(line, ended) << ip << "\n" << out;
      } else {
        EXPECT_EQ(line, std::string::npos) << ip << "\n" << out;
      }
    }
    // The token in config.conf is "1:secret", so this shows that it never reached the log.
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  }
}

TEST(CrashSafeSchedulerLogTest, StartRecordIsInThePipeAtOnceAndEveryRecordAfterSigkill) {
  murvo::testing::TestDatabase db;
  murvo::testing::TempDir dir;
  dir.write("logging.conf", journal_logging_conf());
  // No listed hour: the scheduler logs its wait and sleeps, and the kill comes in that sleep.
  dir.write("config.conf", "[main]\nchat_id = -100123\nnum = 5\nhttp_codes = 200\ncheck_time =\ndebug = False\n"
                           "bad_nodes =\nthread_num = 1\nprobe_key = 0123456789abcdef0123456789abcdef\n"
                           "bot_token = 1:secret-token\nprobe_api = http://127.0.0.1:9\n"
                           "telegram_api = http://127.0.0.1:9\ndry_run = True\n" + db.mysql_section());
  PipedProcess daemon(MURVO_MURVONODE_BIN, {}, dir.path());
  EXPECT_TRUE(daemon.wait_for_output(" starting; settings from ", seconds(1))) << daemon.output();
  // Must be an ASSERT, as the checks below rely on this record being there: a missing one would
  // give npos and satisfy the last order check.
  ASSERT_TRUE(daemon.wait_for_output("等待计划时间\n", seconds(30))) << daemon.output();
  daemon.kill_and_drain();

  const std::string& out = daemon.output();
  const std::size_t start = out.find("INFO  [");
  const std::size_t dry = out.find("murvonode runs dry: nothing is written to the inventory or to Redis\n");
  const std::size_t wait = out.find("等待计划时间\n");
  // Position 0 means that nothing was printed ahead of the first record.
  EXPECT_EQ(start, 0u) << out;
  EXPECT_LT(start, dry) << out;
  EXPECT_LT(dry, wait) << out;
  EXPECT_NE(dry, std::string::npos) << out;
  // back() needs a non-empty string, which the wait above has ensured.
  EXPECT_EQ(out.back(), '\n') << "no record cut short: " << out;
}

}  // namespace
