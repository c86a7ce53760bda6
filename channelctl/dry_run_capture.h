#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

namespace channelnode::ctl {

// What begins each record of a dry run's plan.
inline constexpr std::string_view kDryRunPrefix = "dry run: ";

// Collects the "dry run: " records of logger "main", in the order made, whatever levels
// logging.conf sets, from construction to destruction; the log itself stays as configured.
// Not for two captures at once: each restores the levels it found. lines() may be called from
// any thread.
class DryRunCapture {
 public:
  DryRunCapture();
  ~DryRunCapture();
  DryRunCapture(const DryRunCapture&) = delete;
  DryRunCapture& operator=(const DryRunCapture&) = delete;

  std::vector<std::string> lines() const;

 private:
  class Recorder;

  log4cplus::Logger logger_;
  log4cplus::LogLevel saved_level_;
  log4cplus::SharedAppenderPtr recorder_;
  std::vector<std::pair<log4cplus::SharedAppenderPtr, log4cplus::LogLevel>> held_;
};

}  // namespace channelnode::ctl
