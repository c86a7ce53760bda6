/*
 * Puts an in-memory appender on the logger that main_logger() returns and answers questions about
 * what it received. The constructor saves the logger's level, lowers it to TRACE and adds the
 * appender; the destructor undoes this. The queries start from records(), which copies the list
 * under the appender's lock, so later messages don't change an answer.
 */
#include "tests/support/log_capture.h"

#include <mutex>

#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include "common/logging_setup.h"

namespace murvo::testing {
namespace {

class RecordingAppender final : public log4cplus::Appender {
 public:
  // log4cplus needs this call in the derived destructor, because close() can no longer reach this
  // class once the base destructor runs.
  ~RecordingAppender() override { destructorImpl(); }
  void close() override {}

  std::vector<LogRecord> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({event.getLogLevel(), event.getMessage()});
  }

 private:
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

RecordingAppender& recorder(const log4cplus::SharedAppenderPtr& p) { return static_cast<RecordingAppender&>(*p); }

}  // namespace

LogCapture::LogCapture() : appender_(new RecordingAppender) {
  log4cplus::Logger logger = main_logger();
  // This is the logger's own level, possibly NOT_SET when it inherits one, so putting it back
  // restores the inheritance too.
  saved_level_ = logger.getLogLevel();
  logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
  logger.addAppender(appender_);
}

LogCapture::~LogCapture() {
  log4cplus::Logger logger = main_logger();
  logger.removeAppender(appender_);
  logger.setLogLevel(saved_level_);
}

std::vector<LogRecord> LogCapture::records() const { return recorder(appender_).snapshot(); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.message);
  return out;
}

std::vector<std::string> LogCapture::messages(log4cplus::LogLevel level) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

int LogCapture::count(std::string_view text) const {
  int n = 0;
  // The comparison yields 0 or 1: with messages "a", "ab", "a", count("a") is 2.
  for (const auto& r : records()) n += r.message == text;
  return n;
}

bool LogCapture::contains(std::string_view text) const {
  for (const auto& r : records()) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& r : records()) out += std::to_string(r.level) + " " + r.message + "\n";
  return out;
}

}  // namespace murvo::testing
