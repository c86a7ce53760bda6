#pragma once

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

}  // namespace murvo
