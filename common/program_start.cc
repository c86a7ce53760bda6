/*
 * Reports a daemon's start: it applies the logging set-up, then records the version, the settings
 * path and warnings about the settings file. The logging functions rely on set_up_logging() having
 * succeeded, which is why that one reports its own failure to a stream. Nothing here ends the
 * program; that is left to the caller.
 */
#include "common/program_start.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <log4cplus/loggingmacros.h>

#include "common/known_settings.h"
#include "common/logging_setup.h"
#include "common/settings.h"
#include "murvo_version.h"

namespace murvo {

bool set_up_logging(const std::string& path, std::ostream& err) {
  // Only LoggingSetupError becomes false; any other exception passes through to the caller.
  try {
    configure_logging(path);
    return true;
  } catch (const LoggingSetupError& e) {
    err << e.what() << '\n';
    return false;
  }
}

namespace {

std::string full_path(const std::string& path) {
  // The error_code overload reports failure without throwing filesystem_error; the path then comes
  // back empty.
  std::error_code ignored;
  return std::filesystem::absolute(path, ignored).string();
}

}  // namespace

// stat() follows symbolic links, so the mode judged is the target's. For 0640 the group read bit
// is set and a warning results; 0600 gives none.
std::optional<std::string> settings_file_exposure(const std::string& path) {
  struct stat info {};
  // A folder in its place is no settings file: the read fails on it, and chmod 600 is no advice.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    return std::nullopt;
  }
  char mode[8];
  // The mask drops the file type bits: 0100644 becomes "0644". At most four octal digits remain,
  // so the buffer suffices.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  const std::string full = full_path(path);
  return full + " is readable by other users (mode " + mode +
         ") but holds the database password and the bot token; run: chmod 600 " + full;
}

void log_start(std::string_view program, const std::string& settings_path) {
  const auto logger = main_logger();
  LOG4CPLUS_INFO(logger, program << " " << kVersion << " starting; settings from " << full_path(settings_path));
  if (const auto exposed = settings_file_exposure(settings_path)) LOG4CPLUS_WARN(logger, *exposed);
}

void log_runs_dry(std::string_view program) {
  LOG4CPLUS_INFO(main_logger(), program << " runs dry: nothing is written to the inventory or to Redis");
}

void log_settings_warnings(const std::string& path) {
  std::vector<std::string> warnings;
  try {
    warnings = settings_warnings(SettingsFile::load(path));
  } catch (const SettingsError&) {
    return;
  }
  const auto logger = main_logger();
  for (const std::string& warning : warnings) LOG4CPLUS_WARN(logger, warning);
}

void report_start_failure(const std::string& line, std::ostream& err) {
  err << line << '\n';
  log_past_console(log4cplus::ERROR_LOG_LEVEL, line);
}

}  // namespace murvo
