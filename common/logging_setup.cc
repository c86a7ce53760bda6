#include "common/logging_setup.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include <log4cplus/configurator.h>

namespace murvo {
namespace {

// A logger writes somewhere if it, or an ancestor reached through additivity, has an appender.
bool has_destination(log4cplus::Logger logger) {
  while (true) {
    if (!logger.getAllAppenders().empty()) return true;
    if (!logger.getAdditivity()) return false;
    const log4cplus::Logger parent = logger.getParent();
    if (parent.getName() == logger.getName()) return false;  // the root is its own parent
    logger = parent;
  }
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

void configure_logging(const std::string& path) {
  if (!std::ifstream(path)) throw LoggingSetupError(path + ": cannot open the logging set-up");

  std::ostringstream diagnostics;
  std::streambuf* const saved = std::cerr.rdbuf(diagnostics.rdbuf());
  try {
    log4cplus::PropertyConfigurator::doConfigure(path);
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

}  // namespace murvo
