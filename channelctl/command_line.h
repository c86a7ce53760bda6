#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "inventory/channel_node.h"

// channelctl's command line: what each command takes, and the texts that say so.
namespace channelnode::ctl {

// The one line a usage error prints after the error, and the text of --help.
extern const char* const kUsageLine;
extern const char* const kHelp;

// Arguments that do not make a command; `message` says why, without the program's name.
struct UsageError {
  std::string message;
};

// Where a subcommand writes: its result lines to `out`, each line that reports a failure (one
// that makes the exit status 1) to `err`.
struct Output {
  std::ostream& out;
  std::ostream& err;
};

// What a subcommand asks of the node manager, once its arguments have been checked: it writes
// what it did or found to `output` and returns the exit status.
using Operation = std::function<int(ChannelNode&, const Output& output)>;

struct Command {
  Operation operation;
  bool dry_run = false;
};

// `args`: the command and its arguments, at least the command. Reads nothing and reaches no
// server; throws UsageError when the arguments make no command.
Command parse(const std::vector<std::string>& args);

}  // namespace channelnode::ctl
