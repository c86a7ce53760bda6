// The daemons' command lines and what they say at start about their settings, as an operator
// meets them: the real binaries in folders of their own.
#include "common/command_line.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "murvo_version.h"

#include "tests/support/http_stub.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_services.h"

namespace {

using murvo::testing::HttpStub;
using murvo::testing::Process;
using murvo::testing::run_process;
using murvo::testing::TempDir;
using murvo::testing::TestDatabase;
using std::chrono::seconds;

struct Daemon {
  const char* name;
  const char* binary;
};
// The names double as expected text: the tests below compare them with the first word of the
// usage, version, error and start lines, so an entry must carry the name its binary prints of
// itself.
constexpr Daemon kDaemons[] = {{"murvonode", MURVO_MURVONODE_BIN}, {"channelnode", MURVO_CHANNELNODE_BIN}};

// Apart from the captured standard output and error.
bool is_empty_dir(const std::string& path) {
  // The iterator lists hidden entries too but does not descend, so a subfolder counts as something
  // written by its own name.
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    const std::string name = entry.path().filename().string();
    if (name != ".stdout" && name != ".stderr") return false;
  }
  return true;
}

TEST(DaemonCommandLineTest, HelpAndVersionPrintAndExitWithoutReadingAnything) {
  for (const Daemon& d : kDaemons) {
    SCOPED_TRACE(d.name);
    TempDir dir;  // no config.conf, no logging.conf: a daemon that read them would fail
    const auto help = run_process(d.binary, {"--help"}, dir.path(), seconds(30));
    EXPECT_EQ(help.exit_status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    // rfind with start position 0 can match at 0 and nowhere else, so this is a prefix test: 0
    // when the output begins with the usage line, npos when the line is missing or comes later.
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + d.name + " [--check-config | --version | --help]\n", 0), 0u)
        << help.out;
    for (const char* part : {"config.conf", "logging.conf", "--check-config", "--version", "Exit status:"}) {
      EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
    }

    const auto version = run_process(d.binary, {"--version"}, dir.path(), seconds(30));
    EXPECT_EQ(version.exit_status, 0) << version.err;
    // The whole output is compared, so an extra line such as a build note would fail here, while
    // the help text above is held to its first line and a few fragments.
    EXPECT_EQ(version.out, std::string(d.name) + " " + murvo::kVersion + "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_TRUE(is_empty_dir(dir.path())) << "nothing written, no log file opened";
  }
}

TEST(DaemonCommandLineTest, AnyOtherArgumentIsAUsageErrorOnStandardError) {
  // `problem` is the text between the program's name and the blank line. An empty argument still
  // counts as an argument, and two valid options together are refused for their number, not for
  // their spelling.
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"-h"}, "unknown argument '-h'"},
      {{"help"}, "unknown argument 'help'"},
      {{"--check"}, "unknown argument '--check'"},
      {{""}, "unknown argument ''"},
      {{"--help", "--version"}, "takes at most one argument"},
      {{"--check-config", "extra"}, "takes at most one argument"},
  };
  for (const Daemon& d : kDaemons) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.name) + " " + c.problem);
      TempDir dir;
      const auto r = run_process(d.binary, c.args, dir.path(), seconds(30));
      EXPECT_EQ(r.exit_status, murvo::kExitUsage);
      EXPECT_EQ(r.out, "");
      // A usage error goes to standard error as a whole: the problem, a blank line, then the
      // usage. For channelnode and -h it begins "channelnode: unknown argument '-h'", and standard
      // output stays empty.
      EXPECT_EQ(r.err.rfind(std::string(d.name) + ": " + c.problem + "\n\nusage: " + d.name + " ", 0), 0u) << r.err;
      // The colon matters: the help text names config.conf as well, while a message about its
      // content has the form "config.conf:2: ...". The folder has no such file, so a program that
      // tried to read it would have something to report.
      EXPECT_EQ(r.err.find("config.conf:"), std::string::npos) << "no settings read: " << r.err;
      EXPECT_TRUE(is_empty_dir(dir.path()));
    }
  }
}

TEST(DaemonCommandLineTest, ReadsTheArgumentsAsADaemonTakesThem) {
  using murvo::DaemonRequest;
  // The arguments come without the program's name, so an empty list means a plain run. Matching is
  // exact: upper case and a trailing "=" are refused, and the same option given twice is already
  // one argument too many.
  const std::pair<std::vector<std::string>, DaemonRequest> cases[] = {
      {{}, DaemonRequest::kRun},
      {{"--help"}, DaemonRequest::kHelp},
      {{"--version"}, DaemonRequest::kVersion},
      {{"--check-config"}, DaemonRequest::kCheckConfig},
      {{"--HELP"}, DaemonRequest::kUsageError},
      {{"--help="}, DaemonRequest::kUsageError},
      {{"--help", "--help"}, DaemonRequest::kUsageError},
  };
  for (const auto& [args, request] : cases) {
    // args[0] on an empty list would be undefined behaviour, hence the separate label for the case
    // without arguments.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(murvo::read_daemon_arguments(args), request);
  }
}

// A settings file that every program of the system starts with, with lines of the test's own.
class StartWarningsTest : public ::testing::Test {
 protected:
  StartWarningsTest() {
    // The log's name is relative, and every program here is started with dir_ as its working
    // folder, so that is where log() finds the file.
    dir_.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));
    telegram_.set_handler([](const HttpStub::Request&) {
      HttpStub::Answer answer;
      answer.body = R"({"ok":true})";
      return answer;
    });
  }

  // Line 1 is "[main]"; `extra_main` follows the keys every program needs.
  std::string config(const std::string& http_codes, const std::string& extra_main, const std::string& extra_sections) {
    return "[main]\n"
           "chat_id = -100123\n"
           "bot_token = 1:secret-token\n"
           "telegram_api = " + telegram_.base_url() + "\n"
           "probe_api = http://127.0.0.1:" + std::to_string(murvo::testing::unused_local_port()) + "\n"
           "probe_key = 0123456789abcdef0123456789abcdef\n"
           "num = 5\n"
           "http_codes = " + http_codes + "\n"
           "check_time = 08\n"
           "debug = True\n"
           "bad_nodes =\n"
           "thread_num = 1\n"
           "node_num = 1\n" +
           extra_main + db_.mysql_section() + "[redis]\nhost = " + murvo::testing::test_env("MURVO_TEST_REDIS_HOST") +
           "\nport = " + murvo::testing::test_env("MURVO_TEST_REDIS_PORT") + "\n" + extra_sections;
  }
  std::string log() const { return dir_.read("murvo.log"); }

  TestDatabase db_;
  TempDir dir_;
  HttpStub telegram_;
};

TEST_F(StartWarningsTest, EveryProgramWarnsOfTyposWithFileAndLineAndStillStarts) {
  // The file: [main] on lines 1 to 15 (the two extra keys last), [mysql] on 16 to 21, [redis] on
  // 22 to 24, [redsi] on 25.
  struct Typo {
    // `label` names the case in a failure message; `warning` is the logged line without its level.
    const char* label;
    const char* warning;
  } typos[] = {
      {"a key one letter off", "config.conf:14: unknown key 'nun' in [main]; did you mean 'num'?"},
      {"a key far from any", "config.conf:15: unknown key 'alert_colour' in [main]"},
      {"a section typo", "config.conf:25: unknown section [redsi]; did you mean [redis]?"},
      {"a list item with a blank", "config.conf:8: [main] http_codes: item ' 301' begins with a blank; list items are taken as written"},
  };
  // The list is cut at the comma alone, so "200, 301" gives the items "200" and " 301", and the
  // second one draws the warning about the blank.
  dir_.write("config.conf", config("200, 301", "nun = 3\nalert_colour = red\n", "[redsi]\nhost = 127.0.0.1\n"));

  // The programs end in different ways: murvonode and channelctl stop by themselves, while
  // channelnode runs on until it gets a signal. Each entry hides that and returns the finished
  // process's result.
  struct Run {
    const char* program;
    std::function<murvo::testing::ProcessResult()> run;
  } runs[] = {
      {"murvonode", [&] { return run_process(MURVO_MURVONODE_BIN, {}, dir_.path(), seconds(60)); }},
      {"channelnode",
       [&] {
         Process p(MURVO_CHANNELNODE_BIN, {}, dir_.path());
         // The signal waits for this text, which the watchdog logs when a cycle is done; sent
         // sooner, it could end the program before the start had logged its warnings.
         EXPECT_TRUE(p.wait_for_text(dir_.file("murvo.log"), "检查完毕", seconds(60))) << log();
         p.send_signal(SIGTERM);
         return p.wait(seconds(15));
       }},
      {"channelctl", [&] { return run_process(MURVO_CHANNELCTL_BIN, {"key"}, dir_.path(), seconds(60)); }},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.program);
    // The three programs share one log file. Without emptying it, the warnings of the first
    // program would satisfy the searches made for the next two.
    dir_.write("murvo.log", "");
    const auto r = run.run();
    EXPECT_EQ(r.exit_status, 0) << r.err << log();
    const std::string text = log();
    for (const Typo& typo : typos) {
      SCOPED_TRACE(typo.label);
      // The level is padded to five characters and followed by a blank, hence two blanks after
      // WARN. The closing newline makes the match run to the end of the line, so 'alert_colour'
      // must come without any "did you mean".
      EXPECT_NE(text.find(std::string("WARN  ") + typo.warning + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
  }
}

// The start failure is printed on standard error by the program itself; a console appender in
// logging.conf must not print it a second time, while the log file still records it.
TEST(StartFailureTest, ReachesTheConsoleOnceAndTheLogFile) {
  // The message gives the place but not the offending text: the search for this line plus a
  // newline further down leaves no room for quoting it.
  const std::string line = "config.conf:2: not a section, a setting or a comment";
  const char* consoles[] = {"false", "true"};  // a console appender on standard output, then on standard error
  for (const Daemon& d : kDaemons) {
    for (const char* to_stderr : consoles) {
      SCOPED_TRACE(std::string(d.name) + ", console on " + (std::string(to_stderr) == "true" ? "stderr" : "stdout"));
      TempDir dir;
      // Additivity is off, so records of the logger "main" reach CONSOLE and FILE but not the
      // root's NullAppender.
      dir.write("logging.conf",
                "log4cplus.rootLogger=ERROR, NULL\n"
                "log4cplus.appender.NULL=log4cplus::NullAppender\n"
                "log4cplus.logger.main=DEBUG, CONSOLE, FILE\n"
                "log4cplus.additivity.main=false\n"
                "log4cplus.appender.CONSOLE=log4cplus::ConsoleAppender\n"
                "log4cplus.appender.CONSOLE.logToStdErr=" + std::string(to_stderr) + "\n"
                "log4cplus.appender.CONSOLE.layout=log4cplus::PatternLayout\n"
                "log4cplus.appender.CONSOLE.layout.ConversionPattern=%-5p %m%n\n"
                "log4cplus.appender.FILE=log4cplus::FileAppender\n"
                "log4cplus.appender.FILE.File=murvo.log\n"
                "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
                "log4cplus.appender.FILE.layout.ConversionPattern=%-5p %m%n\n");
      dir.write("config.conf", "[main]\nhunter2\n");

      const auto r = run_process(d.binary, {}, dir.path(), seconds(30));

      EXPECT_EQ(r.exit_status, 2);
      // Both streams are joined so that one count serves both settings. With the console on
      // standard error, a failure printed by the program and again by the appender would give 2.
      const std::string console = r.out + r.err;
      std::size_t shown = 0;
      for (auto at = console.find(line); at != std::string::npos; at = console.find(line, at + 1)) ++shown;
      EXPECT_EQ(shown, 1u) << "stdout:\n" << r.out << "stderr:\n" << r.err;
      EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.err;
      const std::string& console_stream = std::string(to_stderr) == "true" ? r.err : r.out;
      // This shows that the console appender is at work; with a silent one, the count of 1 above
      // would prove nothing. The pattern %-5p pads INFO to five characters, which gives the two
      // blanks.
      EXPECT_NE(console_stream.find("INFO  " + std::string(d.name) + " " + murvo::kVersion + " starting"), std::string::npos)
          << "the console shows the other records: " << console_stream;
      EXPECT_NE(dir.read("murvo.log").find("ERROR " + line + "\n"), std::string::npos) << dir.read("murvo.log");
    }
  }
}

}  // namespace
