// The probe scheduler as an operator runs it: the real binary in a folder of its own, against the
// real MariaDB server.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>

#include "murvo_version.h"

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_services.h"

namespace {

using murvo::testing::Process;
using murvo::testing::run_process;
using murvo::testing::TempDir;
using murvo::testing::TestDatabase;
using std::chrono::seconds;

constexpr const char* kBinary = MURVO_MURVONODE_BIN;

std::string main_section(const std::string& debug, int thread_num, const std::string& check_time = "08") {
  return "[main]\n"
         "chat_id = -100123\n"
         "num = 5\n"
         "http_codes = 200\n"
         "check_time = " + check_time + "\n"
         "debug = " + debug + "\n"
         "bad_nodes =\n"
         "thread_num = " + std::to_string(thread_num) + "\n"
         "probe_key = 0123456789abcdef0123456789abcdef\n"
         "bot_token = 1:secret-token\n"
         "probe_api = http://127.0.0.1:" + std::to_string(murvo::testing::unused_local_port()) + "\n"
         "telegram_api = http://127.0.0.1:" + std::to_string(murvo::testing::unused_local_port()) + "\n";
}

class MurvonodeProgramTest : public ::testing::Test {
 protected:
  void write_logging_conf() { dir_.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log")); }
  std::string log() const { return dir_.read("murvo.log"); }

  TempDir dir_;
};

// One worker, and a probe service that does not answer: the run ends as soon as its one address
// has been tried, and says it could not check it.
TEST_F(MurvonodeProgramTest, DebugRunWithAnAddressItCannotCheckEndsAndExitsOne) {
  TestDatabase db;
  db.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (1, '192.0.2.10', '12001', 'p')");
  write_logging_conf();
  dir_.write("config.conf", main_section("True", 1) + db.mysql_section());

  const auto r = run_process(kBinary, {}, dir_.path(), seconds(60));

  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(log().find("debug run: 1 address(es) could not be checked"), std::string::npos) << log();
  EXPECT_EQ(r.err, "");
  EXPECT_NE(log().find("DEBUG mysql建立连接成功\nDEBUG 开始查询SELECT DISTINCT node_ip FROM channel_node\n"), std::string::npos)
      << log();
  EXPECT_EQ(log().find("开始检测"), std::string::npos);
}

TEST_F(MurvonodeProgramTest, StartLineNamesVersionAndSettingsAndWarnsOfReadableSettings) {
  TestDatabase db;
  write_logging_conf();
  const std::string config = dir_.write("config.conf", main_section("True", 1) + db.mysql_section());
  for (const mode_t mode : {0644, 0600}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(config.c_str(), mode), 0);
    dir_.write("murvo.log", "");
    const auto r = run_process(kBinary, {}, dir_.path(), seconds(60));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string text = log();
    EXPECT_EQ(text.rfind("INFO  murvonode " + std::string(murvo::kVersion) + " starting; settings from " + config + "\n", 0), 0u)
        << text;
    EXPECT_EQ(text.find("WARN  " + config + " is readable by other users (mode 0644)") != std::string::npos, mode == 0644)
        << text;
  }
}

TEST_F(MurvonodeProgramTest, DebugRunEndsWhenItsLastWorkerHasEnded) {
  TestDatabase db;
  db.run("INSERT INTO channel_node (channel_id, node_ip, port, project) VALUES (1, '192.0.2.10', '12001', 'p'), "
         "(2, '192.0.2.11', '12001', 'p'), (3, '192.0.2.10', '12002', 'p')");
  write_logging_conf();
  dir_.write("config.conf", main_section("True", 2) + db.mysql_section());

  // The workers wait out the scheduler's 10 s empty-queue time-out, in real time.
  const auto r = run_process(kBinary, {}, dir_.path(), seconds(90));

  // No probe service answers, so no address could be checked.
  ASSERT_EQ(r.exit_status, 1) << r.err << log();
  const std::string text = log();
  for (const char* line : {"INFO  队列为空，线程0退出\n", "INFO  队列为空，线程1退出\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  for (const char* address : {"192.0.2.10\n", "192.0.2.11\n"}) {
    const bool by_0 = text.find(std::string("INFO  线程0, ") + address) != std::string::npos;
    const bool by_1 = text.find(std::string("INFO  线程1, ") + address) != std::string::npos;
    EXPECT_TRUE(by_0 != by_1) << "each address judged exactly once: " << address << text;
  }
}

TEST_F(MurvonodeProgramTest, DebugRunWithUnreachableDatabaseExitsWithOne) {
  write_logging_conf();
  const std::string port = std::to_string(murvo::testing::unused_local_port());
  dir_.write("config.conf", main_section("True", 2) + "[mysql]\nhost = 127.0.0.1\nport = " + port +
                                "\nuser = u\npasswd = p\ndbname = d\n");
  const auto r = run_process(kBinary, {}, dir_.path(), seconds(60));
  EXPECT_EQ(r.exit_status, 1) << r.err;
  // The audit trail table cannot be checked at start either: told, and the run is tried all the same.
  const std::string text = log();
  const std::size_t not_checked = text.find("ERROR audit trail table not checked at start: ");
  const std::size_t read_failed = text.find("ERROR mysql_select failed: SELECT DISTINCT node_ip FROM channel_node\n");
  ASSERT_NE(not_checked, std::string::npos) << text;
  ASSERT_NE(read_failed, std::string::npos) << text;
  // Both name the server they could not reach.
  const std::string failure = "inventory database 127.0.0.1:" + port + ": connect error 2002";
  EXPECT_LT(text.find(failure, not_checked), read_failed) << text;
  EXPECT_NE(text.find(failure, read_failed), std::string::npos) << text;
  // Then the run's own alert, which names it too.
  EXPECT_NE(text.find("ERROR 检测异常：本轮定时检测未能开始：" + failure, read_failed), std::string::npos) << text;
  EXPECT_EQ(text.find("队列为空"), std::string::npos);
}

TEST_F(MurvonodeProgramTest, ScheduledRunWithUnreachableDatabaseFailsHealthz) {
  write_logging_conf();
  const std::string db_port = std::to_string(murvo::testing::unused_local_port());
  const int metrics_port = murvo::testing::unused_local_port();
  // Every hour is listed, so the first run starts at once whatever the time of day.
  std::string every_hour;
  for (int hour = 0; hour < 24; ++hour) {
    every_hour += (hour == 0 ? "" : ",") + std::string(hour < 10 ? "0" : "") + std::to_string(hour);
  }
  dir_.write("config.conf", main_section("False", 1, every_hour) + "metrics_listen = 127.0.0.1:" +
                                std::to_string(metrics_port) + "\n[mysql]\nhost = 127.0.0.1\nport = " + db_port +
                                "\nuser = u\npasswd = p\ndbname = d\n");
  Process p(kBinary, {}, dir_.path());
  const std::string alert = "ERROR 检测异常：本轮定时检测未能开始：";
  const std::string failure = "inventory database 127.0.0.1:" + db_port + ": connect error 2002";
  ASSERT_TRUE(p.wait_for_text(dir_.file("murvo.log"), alert + failure, seconds(30))) << log();

  httplib::Client client("127.0.0.1", metrics_port);
  client.set_connection_timeout(seconds(5));
  client.set_read_timeout(seconds(5));
  const auto health = client.Get("/healthz");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 503);
  const std::string text = log();
  const std::size_t at = text.find(alert + failure) + alert.size();
  const std::string reason = text.substr(at, text.find('\n', at) - at);
  // "failing: check run at HH could not start: {reason}", HH the listed hour that started it.
  const std::string lead = "failing: check run at ";
  ASSERT_GT(health->body.size(), lead.size() + 2) << health->body;
  EXPECT_EQ(health->body.substr(0, lead.size()), lead);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(health->body[lead.size()])) &&
              std::isdigit(static_cast<unsigned char>(health->body[lead.size() + 1])))
      << health->body;
  EXPECT_EQ(health->body.substr(lead.size() + 2), " could not start: " + reason + "\n");

  p.send_signal(SIGTERM);
  const auto r = p.wait(seconds(15));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST_F(MurvonodeProgramTest, InventoryWithoutTheAuditTrailTableStopsTheStart) {
  TestDatabase db;
  db.run("DROP TABLE node_event");
  write_logging_conf();
  dir_.write("config.conf", main_section("True", 1) + db.mysql_section());

  const auto r = run_process(kBinary, {}, dir_.path(), seconds(60));

  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("schema.sql"), std::string::npos) << r.err;
  EXPECT_NE(log().find("ERROR " + r.err), std::string::npos) << log();
  EXPECT_EQ(log().find("开始查询"), std::string::npos) << "no check run: " << log();
}

TEST_F(MurvonodeProgramTest, DryRunIsToldRightAfterTheStartRecord) {
  TestDatabase db;
  write_logging_conf();
  const std::string dry_line = "INFO  murvonode runs dry: nothing is written to the inventory or to Redis\n";
  struct Case {
    const char* label;
    const char* line;  // added to [main]
    bool dry;
  } cases[] = {
      {"dry_run True", "dry_run = True\n", true},
      {"dry_run False", "dry_run = False\n", false},
      {"no dry_run", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string config = dir_.write("config.conf", main_section("True", 1) + c.line + db.mysql_section());
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
    dir_.write("murvo.log", "");
    const auto r = run_process(kBinary, {}, dir_.path(), seconds(60));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string text = log();
    const std::size_t second_line = text.find('\n') + 1;
    EXPECT_EQ(text.compare(second_line, dry_line.size(), dry_line) == 0, c.dry) << text;
    EXPECT_EQ(text.find("runs dry") != std::string::npos, c.dry) << text;
  }
}

TEST_F(MurvonodeProgramTest, BadStartExitsWithTwoAndOneLine) {
  const std::string good_mysql = "[mysql]\nhost = 127.0.0.1\nport = 3306\nuser = u\npasswd = hunter2\ndbname = d\n";
  std::string bad_number = main_section("True", 1);
  bad_number.replace(bad_number.find("thread_num = 1"), 14, "thread_num = four");
  std::string bad_port = good_mysql;
  bad_port.replace(bad_port.find("port = 3306"), 11, "port = 33o6");
  struct Case {
    const char* label;
    std::string config;  // empty: no config.conf
    std::string line;
  } cases[] = {
      {"missing config.conf", "", "config.conf: cannot open: No such file or directory"},
      {"thread_num four", bad_number + good_mysql, "config.conf: [main] thread_num: 'four' is not a whole number from 1 to 1000"},
      {"mysql port not a number", main_section("True", 1) + bad_port, "config.conf: [mysql] port: '33o6' is not a whole number"},
      {"missing section", main_section("True", 1), "config.conf: [mysql] host: missing section [mysql]"},
      {"malformed line", main_section("True", 1) + "passwd hunter2\n", "config.conf:13: not a section, a setting or a comment"},
      {"max_swap_share 0", main_section("True", 1) + "max_swap_share = 0\n" + good_mysql,
       "config.conf: [main] max_swap_share: '0' is not a whole number from 1 to 100"},
      {"max_swap_share 101", main_section("True", 1) + "max_swap_share = 101\n" + good_mysql,
       "config.conf: [main] max_swap_share: '101' is not a whole number from 1 to 100"},
      {"dry_run yes", main_section("True", 1) + "dry_run = yes\n" + good_mysql,
       "config.conf: [main] dry_run: 'yes' is neither True nor False"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    if (!c.config.empty()) dir.write("config.conf", c.config);
    const auto r = run_process(kBinary, {}, dir.path(), seconds(30));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_NE(dir.read("murvo.log").find("ERROR " + c.line + "\n"), std::string::npos) << dir.read("murvo.log");
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  }
}

// Logging is set up first, because every later error is meant to reach the log. If that fails
// there is just the error stream, and the run ends with status 2.
TEST_F(MurvonodeProgramTest, BadLoggingSetUpStopsBeforeAnySettingIsRead) {
  struct Case {
    const char* label;
    const char* content;  // nullptr: no logging.conf
    const char* start;
  } cases[] = {
      {"missing", nullptr, "logging.conf: cannot open the logging set-up\n"},
      {"malformed", "log4cplus.logger.main=DEBUG, X\nlog4cplus.appender.X=log4cplus::Nope\n", "logging.conf: invalid logging set-up: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.content) dir.write("logging.conf", c.content);
    // No config.conf either: the logging failure must be the one reported.
    const auto r = run_process(kBinary, {}, dir.path(), seconds(30));
    EXPECT_EQ(r.exit_status, 2);
    // Only the start is compared, as the malformed case goes on with details that the test does
    // not fix.
    EXPECT_EQ(r.err.rfind(c.start, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Outside debug mode the program waits for its next planned time instead of ending. Either signal
// must end that wait in good order, with status 0 and not as a death by signal.
TEST_F(MurvonodeProgramTest, TerminationSignalStopsTheScheduleLoop) {
  TestDatabase db;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // A new folder for each signal is needed: with the first run's log still there, the wait below
    // would succeed at once and the signal could arrive before the loop has started.
    TempDir dir;
    dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    // An empty check_time leaves no hour planned, so the loop stays in its waiting state until the
    // signal comes.
    dir.write("config.conf", main_section("False", 2, "") + db.mysql_section());
    Process p(kBinary, {}, dir.path());
    // The signal is sent only after the loop has logged that it is waiting. One sent earlier could
    // hit the program during its start and test something else.
    ASSERT_TRUE(p.wait_for_text(dir.file("murvo.log"), "等待计划时间", seconds(30))) << dir.read("murvo.log");
    p.send_signal(sig);
    // The limit of 15 s shows that the wait is really interrupted and not slept through to its
    // end.
    const auto r = p.wait(seconds(15));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
}

}  // namespace
