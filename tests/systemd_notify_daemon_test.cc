// Each daemon as systemd runs it (Type=notify): the real binary with NOTIFY_SOCKET naming a
// socket of the test's own, which hears READY, then the watchdog's pings, then STOPPING on a
// SIGTERM. The daemons ping every 10 s, so each case waits one interval.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/notify_socket.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_services.h"

namespace {

using murvo::testing::test_env;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The returned line ends in a line break, so a following section such as "[redis]" can be appended
// to it directly. Telegram calls go to a loopback port that nobody uses, so a daemon under test
// sends no alert off the machine.
std::string telegram_api() { return "telegram_api = http://127.0.0.1:" + std::to_string(murvo::testing::unused_local_port()) + "\n"; }

// main_section is a function, not a string, because kDaemons is built during static
// initialization. Calling test_env() there would abort the whole binary before GoogleTest could
// select a test.
struct Daemon {
  const char* name;
  const char* binary;
  std::string (*main_section)();
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would show the
// struct's raw bytes.
void PrintTo(const Daemon& daemon, std::ostream* out) { *out << daemon.name; }

const Daemon kDaemons[] = {
    {"channelnode", MURVO_CHANNELNODE_BIN,
     [] {
       return "[main]\nchat_id = -100123\nbot_token = 1:secret\nnode_num = 1\n" + telegram_api() + "[redis]\nhost = " +
              test_env("MURVO_TEST_REDIS_HOST") + "\nport = " + test_env("MURVO_TEST_REDIS_PORT") + "\n";
     }},
    // No listed hour: the scheduler waits for a check run that never comes, and stays alive.
    {"murvonode", MURVO_MURVONODE_BIN,
     [] {
       return "[main]\nchat_id = -100123\nnum = 5\nhttp_codes = 200\ncheck_time =\ndebug = False\nbad_nodes =\n"
              "thread_num = 2\nprobe_key = 0123456789abcdef0123456789abcdef\nbot_token = 1:secret\n"
              "probe_api = http://127.0.0.1:" + std::to_string(murvo::testing::unused_local_port()) + "\n" + telegram_api();
     }},
};

class SystemdNotifyDaemonTest : public ::testing::TestWithParam<Daemon> {
 protected:
  // Receives datagrams until one holds `line` as one of its assignments; false after `timeout`.
  bool receive_until(const std::string& line, milliseconds timeout) {
    // One deadline covers all the datagrams, so messages that do not match cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= milliseconds(0)) return false;
      const std::optional<std::string> message = socket_.receive(left);
      if (!message) return false;
      // Kept before the comparison, so that received() also shows the datagrams that did not
      // match.
      messages_.push_back(*message);
      // Line breaks around both sides make this a comparison of whole lines: "READY=1" is found in
      // "READY=1\nSTATUS=ok: starting", while "WATCHDOG=1" would not be found in "WATCHDOG=10".
      if (("\n" + *message + "\n").find("\n" + line + "\n") != std::string::npos) return true;
    }
  }
  std::string received() const {
    std::string all;
    for (const std::string& m : messages_) all += "[" + m + "] ";
    return all;
  }

  murvo::testing::NotifySocket socket_;
  // Grows over all calls of receive_until(), which lets the test judge the first message and the
  // total.
  std::vector<std::string> messages_;
};

TEST_P(SystemdNotifyDaemonTest, ReadyThenPingsThenStoppingOnATerminationSignal) {
  const Daemon& daemon = GetParam();
  murvo::testing::TestDatabase db;
  murvo::testing::TempDir dir;
  dir.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
  dir.write("config.conf", daemon.main_section() + db.mysql_section());

  ::setenv("NOTIFY_SOCKET", socket_.path().c_str(), 1);
  // The child takes its environment when it starts, so the variable is set just before and can be
  // removed straight after.
  murvo::testing::Process process(daemon.binary, {}, dir.path());
  ::unsetenv("NOTIFY_SOCKET");

  ASSERT_TRUE(receive_until("READY=1", seconds(30))) << received() << "\n" << dir.read("murvo.log");
  EXPECT_EQ(messages_.front().rfind("READY=1\nSTATUS=ok: ", 0), 0u) << received();
  ASSERT_TRUE(receive_until("WATCHDOG=1", seconds(15))) << received() << "\n" << dir.read("murvo.log");
  // READY and one ping make two; a third message would mean an extra ping or a repeated status.
  EXPECT_EQ(messages_.size(), 2u) << "one ping an interval: " << received();

  process.send_signal(SIGTERM);
  ASSERT_TRUE(receive_until("STOPPING=1", seconds(5))) << received();
  const murvo::testing::ProcessResult ended = process.wait(seconds(30));
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
  // The process has ended by now, so a short wait is enough to find a late datagram.
  EXPECT_EQ(socket_.receive(milliseconds(100)), std::nullopt) << "nothing after STOPPING=1: " << received();
}

INSTANTIATE_TEST_SUITE_P(EachDaemon, SystemdNotifyDaemonTest, ::testing::ValuesIn(kDaemons),
                         [](const ::testing::TestParamInfo<Daemon>& info) { return std::string(info.param.name); });

}  // namespace
