#pragma once

#include <stdexcept>
#include <string>

#include <log4cplus/logger.h>

namespace murvo {

// The logging set-up could not be applied. what() is one line naming the file.
class LoggingSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the console appenders of a logging set-up write.
enum class ConsoleOutput {
  kAsConfigured,
  // Every ConsoleAppender writes to standard error, whatever the file says: for a program whose
  // standard output carries its results.
  kStandardError,
};

// Applies the log4cplus properties file at `path` to the default hierarchy.
//
// log4cplus itself never fails: a missing or broken file only prints a diagnostic and leaves
// logging silently off. This call turns every such diagnostic, and a set-up in which logger
// `main` has nowhere to write, into a LoggingSetupError, so a program can refuse to run blind.
// Call it once at start, before other threads log: it captures std::cerr while it runs.
void configure_logging(const std::string& path, ConsoleOutput console = ConsoleOutput::kAsConfigured);

// The one logger that every record of the system goes to. Safe to call and use from any thread.
log4cplus::Logger main_logger();

// Logs `message` to logger `main` at `level` through every appender that a record of `main`
// reaches, except console appenders: for a line that the program writes to standard error itself,
// so that a console shows it once while the log files still hold it.
void log_past_console(log4cplus::LogLevel level, const std::string& message);

}  // namespace murvo
