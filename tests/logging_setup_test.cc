/*
 * Drives configure_logging and log_past_console with small log4cplus set-ups written to a
 * temporary directory, and checks the errors raised, the files filled and the text on standard
 * output and standard error. log4cplus keeps one default hierarchy for the whole process, so the
 * fixture resets it around each test and the table-driven tests reset it again before each row. A
 * test that logs follows one order: write the set-up, configure, log, shut the hierarchy down so
 * that its appenders are closed, then compare. Where console text matters, the buffers of
 * std::cout or std::cerr are swapped for local ones just around the logging.
 */
#include "common/logging_setup.h"

#include <gtest/gtest.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace murvo {
namespace {

using testing::TempDir;

class LoggingSetupTest : public ::testing::Test {
 protected:
  // Appenders left over from an earlier test in this process would still be attached to main or
  // the root, and a set-up that has to fail with "has no appender" could then pass.
  void SetUp() override { log4cplus::Logger::getDefaultHierarchy().resetConfiguration(); }
  void TearDown() override { log4cplus::Logger::getDefaultHierarchy().resetConfiguration(); }
  TempDir dir_;
};

// Each row has to end in a LoggingSetupError. Rows expecting "log4cplus:ERROR" need the library's
// own complaint inside the exception's text; the others need the check that main can reach an
// appender, its own or the root's.
TEST_F(LoggingSetupTest, RejectsMissingAndInvalidSetUps) {
  struct Case {
    const char* label;
    const char* content;  // nullptr: no file at all
    const char* message_part;
  } cases[] = {
      {"missing file", nullptr, "cannot open the logging set-up"},
      {"empty file", "", "logger 'main' has no appender"},
      {"garbage", "this is not a log4cplus file\n", "logger 'main' has no appender"},
      {"unknown appender class",
       "log4cplus.logger.main=DEBUG, A\nlog4cplus.appender.A=log4cplus::NoSuchAppender\n", "log4cplus:ERROR"},
      {"misspelt appender name",
       "log4cplus.logger.main=DEBUG, A\nlog4cplus.appender.B=log4cplus::ConsoleAppender\n", "log4cplus:ERROR"},
      {"only other loggers configured",
       "log4cplus.logger.other=DEBUG, A\nlog4cplus.appender.A=log4cplus::ConsoleAppender\n",
       "logger 'main' has no appender"},
      {"main cut off from the root's appender",
       "log4cplus.rootLogger=DEBUG, A\nlog4cplus.appender.A=log4cplus::ConsoleAppender\n"
       "log4cplus.additivity.main=false\nlog4cplus.logger.main=DEBUG\n",
       "logger 'main' has no appender"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
    // The row's index makes the name, logging-0.conf for the first, so the missing-file row cannot
    // find a file that another row wrote.
    const std::string path = dir_.file(std::string("logging-") + std::to_string(&c - cases) + ".conf");
    // write() gets a name relative to the directory, so the part after the last slash is cut out
    // of the path. An empty string still creates a file; only nullptr leaves it out.
    if (c.content != nullptr) dir_.write(path.substr(path.rfind('/') + 1), c.content);
    try {
      configure_logging(path);
      // FAIL() returns from the test, so the rows after an accepted set-up do not run.
      FAIL() << "accepted";
    } catch (const LoggingSetupError& e) {
      const std::string what = e.what();
      // rfind with position 0 can match at the start only, which makes it a prefix test: the
      // message has to begin with the path of the set-up.
      EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << "one line only: " << what;
    }
  }
}

// main gets no appender or level of its own here and relies on additivity, which log4cplus has on
// by default. It is the counterpart of the row above that sets additivity.main=false and is
// refused.
TEST_F(LoggingSetupTest, RootAppenderServesMain) {
  const std::string path = dir_.write("logging.conf",
                                      "log4cplus.rootLogger=DEBUG, A\n"
                                      "log4cplus.appender.A=log4cplus::NullAppender\n");
  EXPECT_NO_THROW(configure_logging(path));
}

// 8 threads write 500 lines each, and each pair of thread and line number is unique. A lost line
// lowers the count below 4000, a torn one fails the prefix check or changes the count, and a
// repeated one makes the set smaller than the count.
TEST_F(LoggingSetupTest, ManyThreadsWriteWholeUtf8Lines) {
  const std::string log_path = dir_.file("out.log");
  configure_logging(dir_.write("logging.conf", testing::logging_conf_to_file(log_path)));
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LOG4CPLUS_INFO(main_logger(), "线程" << t << ", 节点 " << i);
    });
  }
  for (auto& th : threads) th.join();
  // Comes after the joins, so no thread is still logging, and before the read, so the file is
  // closed and complete.
  log4cplus::Logger::getDefaultHierarchy().shutdown();

  std::istringstream lines(dir_.read("out.log"));
  std::set<std::string> seen;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.rfind("INFO  线程", 0), 0u) << line;
    seen.insert(line);
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines)) << "every line intact and distinct";
}

// For a line the program prints on standard error itself: the files get it, a console does not.
TEST_F(LoggingSetupTest, PastTheConsoleReachesEveryOtherAppenderOnce) {
  const std::string console = "log4cplus.appender.CONSOLE=log4cplus::ConsoleAppender\n"
                              "log4cplus.appender.CONSOLE.layout=log4cplus::PatternLayout\n"
                              "log4cplus.appender.CONSOLE.layout.ConversionPattern=%-5p %m%n\n";
  // Gives the set-up text of one file appender. For "A" it contains File=A.log, a bare name that
  // is replaced below by a path in the row's own directory.
  const auto file = [](const char* name) {
    return std::string("log4cplus.appender.") + name + "=log4cplus::FileAppender\nlog4cplus.appender." + name +
           ".File=" + name + ".log\nlog4cplus.appender." + name + ".layout=log4cplus::PatternLayout\n" +
           "log4cplus.appender." + name + ".layout.ConversionPattern=%-5p %m%n\n";
  };
  // Both file appenders are defined in every row, but a row's loggers decide which of them a
  // record of main can reach. The one out of reach has to stay empty.
  struct Case {
    const char* label;
    std::string loggers;
    log4cplus::LogLevel level;
    const char* in_a;  // what A.log and B.log hold afterwards
    const char* in_b;
  } cases[] = {
      {"console and file on main", "log4cplus.logger.main=DEBUG, CONSOLE, A\n", log4cplus::ERROR_LOG_LEVEL, "ERROR line\n", ""},
      {"through additivity to the root", "log4cplus.rootLogger=DEBUG, CONSOLE, B\nlog4cplus.logger.main=DEBUG, A\n",
       log4cplus::ERROR_LOG_LEVEL, "ERROR line\n", "ERROR line\n"},
      {"not past additivity off", "log4cplus.rootLogger=DEBUG, B\nlog4cplus.logger.main=DEBUG, CONSOLE, A\nlog4cplus.additivity.main=false\n",
       log4cplus::ERROR_LOG_LEVEL, "ERROR line\n", ""},
      {"below the logger's level", "log4cplus.logger.main=ERROR, CONSOLE, A\n", log4cplus::WARN_LOG_LEVEL, "", ""},
      {"below an appender's threshold", "log4cplus.logger.main=DEBUG, CONSOLE, A\nlog4cplus.appender.A.Threshold=FATAL\n",
       log4cplus::ERROR_LOG_LEVEL, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
    TempDir dir;
    const std::string a = dir.file("A.log");
    const std::string b = dir.file("B.log");
    std::string conf = c.loggers + console + file("A") + file("B");
    // "File=A.log" occurs once in the text, since the class name FileAppender has no equals sign
    // after File. Left as they are, the bare names would put the logs in the test's working
    // directory.
    for (const auto& [from, to] : {std::pair{std::string("File=A.log"), "File=" + a}, std::pair{std::string("File=B.log"), "File=" + b}}) {
      conf.replace(conf.find(from), from.size(), to);
    }
    configure_logging(dir.write("logging.conf", conf));

    std::ostringstream shown;
    // ConsoleAppender writes through std::cout, so a record that slipped to the console would land
    // in `shown`. The old buffer has to go back before `shown` is destroyed, or std::cout would
    // keep a dangling pointer.
    std::streambuf* const saved = std::cout.rdbuf(shown.rdbuf());
    // In the additivity row the record goes to A on main and to B on the root, once each, while
    // the root's CONSOLE is left out. In the level row WARN is below main's ERROR, so neither file
    // gets it.
    log_past_console(c.level, "line");
    std::cout.rdbuf(saved);
    log4cplus::Logger::getDefaultHierarchy().shutdown();

    EXPECT_EQ(shown.str(), "");
    EXPECT_EQ(dir.read("A.log"), c.in_a);
    EXPECT_EQ(dir.read("B.log"), c.in_b);
  }
}

// channelctl's standard output carries its results: with kStandardError every console appender
// writes to standard error, whatever the file says; as configured, the file decides (the daemons).
TEST_F(LoggingSetupTest, ConsoleAppendersWriteToStandardErrorWhenAsked) {
  // `extra` is appended as it is, so it has to be empty or end in a line feed. The pattern pads
  // the level to five characters and adds a blank, hence the two blanks in "INFO  line".
  const auto console = [](const char* name, const char* extra) {
    return std::string("log4cplus.appender.") + name + "=log4cplus::ConsoleAppender\nlog4cplus.appender." + name +
           ".layout=log4cplus::PatternLayout\nlog4cplus.appender." + name + ".layout.ConversionPattern=%-5p %m%n\n" +
           extra;
  };
  struct Case {
    const char* label;
    std::string conf;
    // nullptr here and in on_stderr marks the shipped file, whose lines carry a time and so cannot
    // be compared whole.
    const char* on_stdout_as_configured;  // what a record of main shows there, left as configured
    const char* on_stderr_as_configured;
    const char* on_stderr;  // with kStandardError (standard output then stays empty)
  } cases[] = {
      {"a console on main", "log4cplus.logger.main=DEBUG, C\n" + console("C", ""), "INFO  line\n", "", "INFO  line\n"},
      {"logToStdErr=false", "log4cplus.logger.main=DEBUG, C\n" + console("C", "log4cplus.appender.C.logToStdErr=false\n"),
       "INFO  line\n", "", "INFO  line\n"},
      {"already on standard error",
       "log4cplus.logger.main=DEBUG, C\n" + console("C", "log4cplus.appender.C.logToStdErr=true\n"), "", "INFO  line\n",
       "INFO  line\n"},
      {"two consoles, one through the root",
       "log4cplus.rootLogger=DEBUG, R\nlog4cplus.logger.main=DEBUG, C\n" + console("C", "") + console("R", ""),
       "INFO  line\nINFO  line\n", "", "INFO  line\nINFO  line\n"},
      {"the shipped logging.conf", testing::read_file(std::string(MURVO_SOURCE_DIR) + "/logging.conf"), nullptr, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row runs twice from a fresh reset and a fresh directory, so the first mode's appenders
    // cannot answer for the second.
    for (const ConsoleOutput output : {ConsoleOutput::kAsConfigured, ConsoleOutput::kStandardError}) {
      SCOPED_TRACE(output == ConsoleOutput::kAsConfigured ? "as configured" : "to standard error");
      log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
      TempDir dir;
      std::string conf = c.conf;
      // 14 is the length of "logs/murvo.log". Only a set-up naming that path is changed, so that
      // its file lands in the temporary directory; the rows' own texts pass through untouched.
      if (const auto at = conf.find("logs/murvo.log"); at != std::string::npos) conf.replace(at, 14, dir.file("murvo.log"));
      configure_logging(dir.write("logging.conf", conf), output);

      std::ostringstream out, err;
      // Both streams are captured over the same stretch, so a record on the wrong one is seen as
      // well as one missing from the right one.
      std::streambuf* const saved_out = std::cout.rdbuf(out.rdbuf());
      std::streambuf* const saved_err = std::cerr.rdbuf(err.rdbuf());
      LOG4CPLUS_INFO(main_logger(), "line");
      // The appenders are closed while the captures are still in place, so whatever they write on
      // closing is compared too.
      log4cplus::Logger::getDefaultHierarchy().shutdown();
      std::cout.rdbuf(saved_out);
      std::cerr.rdbuf(saved_err);

      if (output == ConsoleOutput::kStandardError) {
        EXPECT_EQ(out.str(), "");
        if (c.on_stderr != nullptr) {
          EXPECT_EQ(err.str(), c.on_stderr);
        } else {  // the shipped pattern begins with the time
          EXPECT_TRUE(err.str().find("INFO  [") != std::string::npos && err.str().ends_with(" line\n")) << err.str();
        }
      } else {
        if (c.on_stdout_as_configured != nullptr) {
          EXPECT_EQ(out.str(), c.on_stdout_as_configured);
        } else {
          EXPECT_NE(out.str().find("line"), std::string::npos) << "the daemons' console is standard output";
        }
        // Unlike the two fields that may be nullptr, this one is a string in every row, so the
        // shipped file too is held to an empty standard error.
        EXPECT_EQ(err.str(), c.on_stderr_as_configured);
      }
    }
  }
}

}  // namespace
}  // namespace murvo
