/*
 * Turns a daemon's arguments into one action and an exit status. run_daemon_command_line has
 * read_daemon_arguments classify them, then calls one of the two callbacks or prints text;
 * daemon_usage builds the help for both --help and usage errors.
 */
#include "common/command_line.h"

#include "murvo_version.h"

namespace murvo {

// The size tests come first, so args[0] exists when it is read. Flags match exactly, and two valid
// flags together are still a usage error.
DaemonRequest read_daemon_arguments(const std::vector<std::string>& args) {
  if (args.empty()) return DaemonRequest::kRun;
  if (args.size() > 1) return DaemonRequest::kUsageError;
  if (args[0] == "--help") return DaemonRequest::kHelp;
  if (args[0] == "--version") return DaemonRequest::kVersion;
  if (args[0] == "--check-config") return DaemonRequest::kCheckConfig;
  return DaemonRequest::kUsageError;
}

std::string daemon_usage(const DaemonDescription& d) {
  std::string text = "usage: " + std::string(d.name) + " [--check-config | --version | --help]\n\n";
  text.append(d.summary);
  text.append(
      "\nReads from its working directory:\n"
      "  config.conf     the settings ([main], [mysql], [redis]; see config.conf.example)\n"
      "  logging.conf    the logging set-up (log4cplus properties)\n"
      "\n"
      "  (no argument)   ");
  // The label before this is 18 characters wide, like the flag column below, so further lines of
  // d.run need 18 leading spaces to align.
  text.append(d.run);
  text.append(
      "  --check-config  check the logging set-up, the settings, the inventory database (tables and\n"
      "                  rights), Redis and the Telegram bot and chat, one line each, then exit: 0\n"
      "                  when all pass, 2 otherwise. Sends no alert and writes nothing.\n"
      "  --version       print the version and exit\n"
      "  --help          print this text and exit\n\n");
  text.append(d.exit_statuses);
  return text;
}

int run_daemon_command_line(const std::vector<std::string>& args, const DaemonDescription& description,
                            std::ostream& out, std::ostream& err, const std::function<int()>& run,
                            const std::function<int()>& check_config) {
  switch (read_daemon_arguments(args)) {
    case DaemonRequest::kRun:
      return run();
    case DaemonRequest::kCheckConfig:
      return check_config();
    case DaemonRequest::kHelp:
      out << daemon_usage(description);
      return 0;
    case DaemonRequest::kVersion:
      out << description.name << ' ' << kVersion << '\n';
      return 0;
    case DaemonRequest::kUsageError:
      break;
  }
  // Empty args were classed as kRun, so at least one argument exists here. A lone "--verbose"
  // gives "unknown argument '--verbose'".
  const std::string problem = args.size() > 1 ? "takes at most one argument" : "unknown argument '" + args[0] + "'";
  err << description.name << ": " << problem << "\n\n" << daemon_usage(description);
  return kExitUsage;
}

}  // namespace murvo
