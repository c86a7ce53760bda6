#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/loglevel.h>

namespace murvo::testing {

struct LogRecord {
  log4cplus::LogLevel level;
  std::string message;
};

// Records every message sent to logger "main" while it lives, at every level. Thread-safe.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(log4cplus::LogLevel level) const;
  // Number of records whose message equals `text` exactly, at any level.
  int count(std::string_view text) const;
  // True when some record's message contains `text`.
  bool contains(std::string_view text) const;
  // Everything recorded, one message per line, for failure output.
  std::string dump() const;

 private:
  log4cplus::SharedAppenderPtr appender_;
  log4cplus::LogLevel saved_level_;
};

}  // namespace murvo::testing
