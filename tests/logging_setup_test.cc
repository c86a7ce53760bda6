#include "common/logging_setup.h"

#include <gtest/gtest.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <set>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace murvo {
namespace {

using testing::TempDir;

class LoggingSetupTest : public ::testing::Test {
 protected:
  void SetUp() override { log4cplus::Logger::getDefaultHierarchy().resetConfiguration(); }
  void TearDown() override { log4cplus::Logger::getDefaultHierarchy().resetConfiguration(); }
  TempDir dir_;
};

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
    const std::string path = dir_.file(std::string("logging-") + std::to_string(&c - cases) + ".conf");
    if (c.content != nullptr) dir_.write(path.substr(path.rfind('/') + 1), c.content);
    try {
      configure_logging(path);
      FAIL() << "accepted";
    } catch (const LoggingSetupError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << "one line only: " << what;
    }
  }
}

TEST_F(LoggingSetupTest, RootAppenderServesMain) {
  const std::string path = dir_.write("logging.conf",
                                      "log4cplus.rootLogger=DEBUG, A\n"
                                      "log4cplus.appender.A=log4cplus::NullAppender\n");
  EXPECT_NO_THROW(configure_logging(path));
}

TEST_F(LoggingSetupTest, ManyThreadsWriteWholeUtf8Lines) {
  const std::string log_path = dir_.file("out.log");
  configure_logging(dir_.write("logging.conf", testing::logging_conf_to_file(log_path)));
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LOG4CPLUS_INFO(main_logger(), "线程" << t << ", 节点 " << i);
    });
  }
  for (auto& th : threads) th.join();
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

}  // namespace
}  // namespace murvo
