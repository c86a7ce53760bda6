#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace murvo {

// Applies the logging set-up at `path`. On failure writes its one-line reason to `err` and
// returns false: a daemon must not run with its logging silently off.
[[nodiscard]] bool set_up_logging(const std::string& path, std::ostream& err);

// The first record of a daemon's run: program, version and the settings file it reads (by its
// full path, so an operator sees which of several copies is in use). Then a warning when that
// file can be read by other users, since it holds the database password and the bot token.
void log_start(std::string_view program, const std::string& settings_path);

// The warning log_start() gives when the settings file at `path` can be read by other users;
// nothing when it cannot, or cannot be looked at.
std::optional<std::string> settings_file_exposure(const std::string& path);

// For a daemon whose settings say dry_run = True, right after its start records: one info record
// that it writes nothing, so a log read later is not taken for one of real swaps.
void log_runs_dry(std::string_view program);

// Logs at warn level each finding of settings_warnings() (common/known_settings.h) in the
// settings file at `path`: keys and sections no program reads, list items with blanks. A file
// that cannot be read or parsed logs nothing here; the program's own reading reports it.
void log_settings_warnings(const std::string& path);

// A start that failed for `line`: written to `err`, and logged at error level to every appender
// but the console ones, so that an operator at the console reads it once and the log still
// tells why the program stopped.
void report_start_failure(const std::string& line, std::ostream& err);

}  // namespace murvo
