#include "common/logging_setup.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/spi/loggingevent.h>

namespace murvo {
namespace {

// The loggers whose appenders a record of `logger` reaches: itself, then its ancestors for as
// long as additivity lets it through.
std::vector<log4cplus::Logger> reached_loggers(log4cplus::Logger logger) {
  std::vector<log4cplus::Logger> chain{logger};
  // Asking the root for its parent prints a log4cplus error.
  const log4cplus::tstring root = log4cplus::Logger::getRoot().getName();
  while (chain.back().getAdditivity() && chain.back().getName() != root) chain.push_back(chain.back().getParent());
  return chain;
}

bool has_destination(log4cplus::Logger logger) {
  for (log4cplus::Logger& at : reached_loggers(logger)) {
    if (!at.getAllAppenders().empty()) return true;
  }
  return false;
}

// Sets logToStdErr on every ConsoleAppender of the file before the appenders are made; the
// properties it holds have the "log4cplus." prefix removed.
class ConsoleToStandardError final : public log4cplus::PropertyConfigurator {
 public:
  using PropertyConfigurator::PropertyConfigurator;
  void configure() override {
    const log4cplus::helpers::Properties appenders = properties.getPropertySubset(LOG4CPLUS_TEXT("appender."));
    for (const log4cplus::tstring& name : appenders.propertyNames()) {
      if (name.find('.') != log4cplus::tstring::npos) continue;  // an option, not an appender
      if (appenders.getProperty(name) != LOG4CPLUS_TEXT("log4cplus::ConsoleAppender")) continue;
      properties.setProperty(LOG4CPLUS_TEXT("appender.") + name + LOG4CPLUS_TEXT(".logToStdErr"), LOG4CPLUS_TEXT("true"));
    }
    PropertyConfigurator::configure();
  }
};

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

void configure_logging(const std::string& path, ConsoleOutput console) {
  if (!std::ifstream(path)) throw LoggingSetupError(path + ": cannot open the logging set-up");

  std::ostringstream diagnostics;
  std::streambuf* const saved = std::cerr.rdbuf(diagnostics.rdbuf());
  try {
    if (console == ConsoleOutput::kStandardError) {
      ConsoleToStandardError(path).configure();
    } else {
      log4cplus::PropertyConfigurator::doConfigure(path);
    }
  } catch (...) {
    std::cerr.rdbuf(saved);
    throw;
  }
  std::cerr.rdbuf(saved);

  const std::string diag = diagnostics.str();
  const auto error_at = diag.find("log4cplus:ERROR");
  if (error_at != std::string::npos) {
    throw LoggingSetupError(path + ": invalid logging set-up: " + first_line(diag.substr(error_at)));
  }
  if (!has_destination(main_logger())) {
    throw LoggingSetupError(path + ": invalid logging set-up: logger 'main' has no appender");
  }
}

log4cplus::Logger main_logger() { return log4cplus::Logger::getInstance("main"); }

void log_past_console(log4cplus::LogLevel level, const std::string& message) {
  const log4cplus::Logger logger = main_logger();
  // Handing events straight to appenders skips the logger's level check, so it is made here. Each
  // appender's own threshold still applies in doAppend.
  if (!logger.isEnabledFor(level)) return;
  const log4cplus::spi::InternalLoggingEvent event(logger.getName(), level, message, __FILE__, __LINE__);
  for (log4cplus::Logger& at : reached_loggers(logger)) {
    for (const log4cplus::SharedAppenderPtr& appender : at.getAllAppenders()) {
      if (dynamic_cast<log4cplus::ConsoleAppender*>(appender.get()) == nullptr) appender->doAppend(event);
    }
  }
}

}  // namespace murvo
