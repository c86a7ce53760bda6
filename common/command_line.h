#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace murvo {

inline constexpr int kExitUsage = 64;  // EX_USAGE

// How a daemon presents itself in its usage text. Each text ends in a line break.
struct DaemonDescription {
  std::string_view name;          // "murvonode"
  std::string_view summary;       // what the program does, a few lines
  std::string_view run;           // what it does when given no argument, for the flag list
  std::string_view exit_statuses; // "Exit status: ..."
};

// What a daemon's command line asks for. A daemon takes no argument or exactly one flag.
enum class DaemonRequest { kRun, kHelp, kVersion, kCheckConfig, kUsageError };

// `args` are the arguments after the program's name.
[[nodiscard]] DaemonRequest read_daemon_arguments(const std::vector<std::string>& args);

// The text --help prints: a usage line, the summary, the files read from the working directory,
// the flags and the exit statuses.
[[nodiscard]] std::string daemon_usage(const DaemonDescription& description);

// A daemon's whole command line. No argument calls `run`, and --check-config `check_config`;
// each returns the exit status. --help prints the usage on `out` and --version "NAME VERSION",
// both with exit status 0; anything else prints a line naming the argument and the usage on `err`
// and returns kExitUsage. These last three read no file and connect nowhere.
int run_daemon_command_line(const std::vector<std::string>& args, const DaemonDescription& description,
                            std::ostream& out, std::ostream& err, const std::function<int()>& run,
                            const std::function<int()>& check_config);

}  // namespace murvo
