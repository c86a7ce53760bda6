// Both daemons with metrics_listen: their live exposition passes promtool, a bad or taken address
// stops the start, and a real Prometheus scraping a watchdog sees it up and sees its swap.
#include <httplib.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "common/inventory.h"
#include "tests/support/health_page.h"
#include "tests/support/net.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_services.h"

namespace {

namespace inv = murvo::inventory;
using murvo::testing::Process;
using murvo::testing::TempDir;
using std::chrono::seconds;

// Written into both daemons' configurations and searched for in what they serve, so a token that
// leaks into the exposition fails the test.
constexpr const char* kBotToken = "1:secret-token";
// Only the scheduler's configuration carries this key, so the search for it matters in the
// murvonode half of the test.
constexpr const char* kProbeKey = "0123456789abcdef0123456789abcdef";

// Asks the shell for the program and takes status 0 as found. The name is pasted into the command
// line unquoted, so pass plain program names only, as the callers here do.
bool installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Ends in a line feed because the callers paste it into the middle of a configuration text.
std::string listen_line(int port) { return "metrics_listen = 127.0.0.1:" + std::to_string(port) + "\n"; }

// The time limits turn a daemon that hangs into a failed request instead of a hung test. The
// result is empty when no answer came, so test it before reading the status.
httplib::Result get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(seconds(10));
  client.set_read_timeout(seconds(10));
  return client.Get(path.c_str());
}

// The daemon's log says where it listens once it is bound.
void wait_until_listening(const Process& daemon, const TempDir& dir) {
  ASSERT_TRUE(daemon.wait_for_text(dir.file("murvo.log"), "metrics: listening on 127.0.0.1:", seconds(60)))
      << dir.read("murvo.log");
}

// Fetches /metrics and /healthz of a running daemon and checks the exposition with promtool.
void check_live_endpoints(int port, const std::vector<std::string>& daemon_specific) {
  const auto metrics = get(port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // The expected lines end in a line feed, so "cycles_total 1" cannot match a count of 10.
  for (const std::string& line : daemon_specific) EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
  EXPECT_EQ(metrics->body.find(kBotToken), std::string::npos);
  EXPECT_EQ(metrics->body.find(kProbeKey), std::string::npos);
  const auto health = get(port, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  EXPECT_EQ(get(port, "/other")->status, 404);
  // Without promtool only the syntax check is left out; the checks above have already run.
  if (!installed("promtool")) {
    std::cerr << "promtool not installed (Debian package prometheus): live exposition not checked\n";
    return;
  }
  TempDir dir;
  dir.write("metrics.txt", metrics->body);
  // The body goes through a file because promtool reads it from standard input. The shell runs in
  // that file's directory, which lets the command use the bare name, and 2>&1 brings promtool's
  // complaints into r.out.
  const auto r = murvo::testing::run_process("/bin/sh", {"-c", "promtool check metrics < metrics.txt 2>&1"}, dir.path(),
                                             seconds(60));
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err << metrics->body;
}

// metrics_line has to stand before the MySQL section, because a key belongs to the section header
// above it. Probe service and Telegram point to local ports nobody listens on, so no request goes
// out to a real service.
std::string scheduler_config(const murvo::testing::TestDatabase& db, const std::string& metrics_line) {
  return "[main]\nverify_spares = False\nchat_id = -100123\nnum = 5\nhttp_codes = 200\ncheck_time = 08\ndebug = False\nbad_nodes =\n"
         "thread_num = 1\nprobe_key = " + std::string(kProbeKey) + "\nbot_token = " + kBotToken +
         "\nprobe_api = http://127.0.0.1:" + std::to_string(murvo::testing::unused_local_port()) +
         "\ntelegram_api = http://127.0.0.1:" + std::to_string(murvo::testing::unused_local_port()) + "\n" +
         metrics_line + db.mysql_section();
}

class MetricsDaemonTest : public murvo::testing::NodeManagerTest {
 protected:
  // The fixture's config.conf with metrics_listen in [main].
  void write_watchdog_config(const std::string& metrics_line) {
    // As in scheduler_config, metrics_line comes before the database sections so that it is read
    // as part of [main].
    dir_.write("config.conf", "[main]\nverify_spares = False\nchat_id = -100123\nbot_token = " + std::string(kBotToken) +
                                  "\nnode_num = 1\ntelegram_api = http://127.0.0.1:9\n" + metrics_line +
                                  db_.mysql_section() + "[redis]\nhost = " + murvo::testing::test_env("MURVO_TEST_REDIS_HOST") +
                                  "\nport = " + murvo::testing::test_env("MURVO_TEST_REDIS_PORT") + "\n");
    // The log's name is relative, so it lands in the daemon's working directory, dir_, which is
    // where wait_until_listening looks.
    dir_.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
  }
};

// Starts the two daemons one after the other, each with its own port and its own log, and ends
// each with SIGTERM, which has to give exit status 0.
TEST_F(MetricsDaemonTest, BothDaemonsServeAValidExposition) {
  {
    SCOPED_TRACE("channelnode");
    const int port = murvo::testing::unused_local_port();
    write_watchdog_config(listen_line(port));
    Process daemon(MURVO_CHANNELNODE_BIN, {}, dir_.path());
    wait_until_listening(daemon, dir_);
    // The listener is up before the first cycle is over. Without this wait the scrape could still
    // find murvo_watchdog_cycles_total at 0.
    ASSERT_TRUE(daemon.wait_for_text(dir_.file("murvo.log"), "检查完毕", seconds(60))) << dir_.read("murvo.log");
    check_live_endpoints(port, {"murvo_watchdog_cycles_total 1\n", "murvo_watchdog_failed_cycles_total 0\n"});
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait(seconds(30)).exit_status, 0);
  }
  {
    SCOPED_TRACE("murvonode");
    // A directory of its own matters here: the first daemon's murvo.log already holds the
    // "listening" line, and waiting on that file would return before this daemon is up.
    TempDir dir;
    const int port = murvo::testing::unused_local_port();
    dir.write("config.conf", scheduler_config(db_, listen_line(port)));
    dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    Process daemon(MURVO_MURVONODE_BIN, {}, dir.path());
    wait_until_listening(daemon, dir);
    // No verdict has been given yet, so this line shows that the series is served at 0 from the
    // start and does not first appear with an event.
    check_live_endpoints(port, {"murvo_verdicts_total{outcome=\"passed\"} 0\n"});
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait(seconds(30)).exit_status, 0);
  }
}

// Three bad lines against two daemons make six starts. Each has to end by itself with status 2 and
// a single line on standard error that names the setting.
TEST_F(MetricsDaemonTest, ABadOrTakenAddressStopsTheStart) {
  // A listener of the test's own holds the port the daemons are told to use.
  const int port = murvo::testing::unused_local_port();
  httplib::Server holder;
  // Holding the port is enough to make the daemons' own bind fail, so the holder never serves a
  // request. It lives to the end of the test, which covers both starts of the "taken" row.
  ASSERT_TRUE(holder.bind_to_port("127.0.0.1", port));
  struct Case {
    const char* label;
    std::string line;
    std::string shown;
  } cases[] = {
      {"no port", "metrics_listen = 127.0.0.1\n", "[main] metrics_listen: '127.0.0.1' is not HOST:PORT (a port from 0 to 65535)"},
      {"port out of range", "metrics_listen = 127.0.0.1:70000\n",
       "[main] metrics_listen: '127.0.0.1:70000' is not HOST:PORT (a port from 0 to 65535)"},
      {"taken", listen_line(port), "[main] metrics_listen: cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"},
  };
  for (const Case& c : cases) {
    for (const bool watchdog : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (watchdog ? " channelnode" : " murvonode"));
      TempDir dir;
      dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
      if (watchdog) {
        // Writes into the fixture's dir_, while the scheduler's files go to the local directory;
        // the working directory passed to run_process has to follow the same choice.
        write_watchdog_config(c.line);
      } else {
        dir.write("config.conf", scheduler_config(db_, c.line));
      }
      // A daemon that accepted the bad line would keep running; the 30 s limit ends the wait for
      // it.
      const auto r = murvo::testing::run_process(watchdog ? MURVO_CHANNELNODE_BIN : MURVO_MURVONODE_BIN, {},
                                                 watchdog ? dir_.path() : dir.path(), seconds(30));
      EXPECT_EQ(r.exit_status, 2) << r.err;
      EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
      // Counts line feeds, so a second message after the expected one fails even though the search
      // above is satisfied.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

// Polls Prometheus's query API until `query` gives a sample whose value is `value`.
bool prometheus_shows(int port, const std::string& query, const std::string& value, std::string& last_answer) {
  // The steady clock keeps the 90 s limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(seconds(2));
    // The query goes in as a parameter so that httplib encodes its braces and quotes for the URL.
    const auto r = client.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
    if (r && r->status == 200) {
      // Kept for the caller's failure message. It stays empty when the server never answered with
      // 200.
      last_answer = r->body;
      // A sample in the JSON answer looks like [time,"value"], so for "1" the search text is ,"1"]
      // and a value of 10 or 21 does not match. A query without samples has no such pair, and the
      // polling goes on.
      if (r->body.find(",\"" + value + "\"]") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a real server's scrape, not the code under test
  }
  return false;
}

// The whole chain with real programs: a failing node makes the watchdog swap, the daemon serves
// the counters, Prometheus scrapes them and its query API has to show them. It is skipped where
// Prometheus is not installed.
TEST_F(MetricsDaemonTest, PrometheusScrapesTheWatchdogAndSeesItsSwap) {
  if (!installed("prometheus")) GTEST_SKIP() << "prometheus not installed (Debian package prometheus): not scraped";
  const std::string failing = murvo::testing::unique_loopback_address();
  const std::string spare = murvo::testing::unique_loopback_address();
  murvo::testing::HealthPage page(failing);
  // A page that answers 500 counts as bad_status, not as unreachable, which is the label queried
  // below.
  page.set_status(500);
  add_node(failing, inv::code(inv::NodeStatus::kInUse));
  add_node(spare, inv::code(inv::NodeStatus::kSpare));
  add_channel(cid(1), "c1", 1, domain("a"));
  add_route(cid(1), failing);

  const int metrics_port = murvo::testing::unused_local_port();
  write_watchdog_config(listen_line(metrics_port));
  Process daemon(MURVO_CHANNELNODE_BIN, {}, dir_.path());
  wait_until_listening(daemon, dir_);

  TempDir prometheus_dir;
  const int prometheus_port = murvo::testing::unused_local_port();
  // A scrape each second keeps the wait short.
  prometheus_dir.write("prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                         "scrape_configs:\n  - job_name: channelnode\n    static_configs:\n"
                                         "      - targets: ['127.0.0.1:" + std::to_string(metrics_port) + "']\n");
  // Settings, data directory and port are all the test's own, so a Prometheus already running on
  // the machine is not disturbed and does not answer for this one.
  Process prometheus("/usr/bin/prometheus",
                     {"--config.file=" + prometheus_dir.file("prometheus.yml"),
                      "--storage.tsdb.path=" + prometheus_dir.file("data"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                     prometheus_dir.path());

  std::string answer;
  // `up` goes first: if the scrape itself fails, this line says so before the counters are looked
  // for.
  EXPECT_TRUE(prometheus_shows(prometheus_port, "up{job=\"channelnode\"}", "1", answer)) << answer;
  EXPECT_TRUE(prometheus_shows(prometheus_port, "murvo_swaps_total{outcome=\"swapped\"}", "1", answer)) << answer;
  EXPECT_TRUE(prometheus_shows(prometheus_port, "murvo_watchdog_probes_total{result=\"bad_status\"}", "1", answer)) << answer;
  // The table is read only now that the swap has shown in the metrics: the two nodes have changed
  // places, the failing one retired and the spare in use.
  EXPECT_EQ(node_status(failing), inv::code(inv::NodeStatus::kRetired));
  EXPECT_EQ(node_status(spare), inv::code(inv::NodeStatus::kInUse));

  prometheus.send_signal(SIGTERM);
  // Only the end within 30 s is checked; the exit status of Prometheus is not this test's concern.
  EXPECT_FALSE(prometheus.wait(seconds(30)).timed_out);
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait(seconds(30)).exit_status, 0);
}

}  // namespace
