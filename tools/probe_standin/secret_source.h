#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/probe_standin/command_line.h"

namespace murvo::standin {

// Where a stand-in takes the one secret it accepts (the probe key, the bot token) from: a file
// named on its command line, or an environment variable. Never the command line itself, which
// every user of the machine reads with `ps` (/proc/PID/cmdline); a process's environment and a
// mode-600 file are its owner's alone.
struct SecretSource {
  std::string what;          // how messages name it: "key", "token"
  std::string variable;      // MURVO_PROBE_KEY
  std::string file_flag;     // --key-file
  std::string refused_flag;  // --key: refused with a message that says where the secret goes
};

// The value of an environment variable; nothing when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// This process's own environment (getenv).
Environment process_environment();

// What CommandLine refuses for `source`: its refused_flag, with the way to give the secret instead.
RefusedFlag secret_flag_refusal(const SecretSource& source);

// The secret: the contents of the file named by `source.file_flag` when that flag is given
// (without one line end: `echo KEY >file` works), otherwise the value of `source.variable`.
// Throws UsageError when neither gives one, the variable is empty, or the file cannot be read,
// is empty or holds more than one line. Messages name the variable or the file, never the secret.
std::string read_secret(CommandLine& line, const SecretSource& source, const Environment& environment);

}  // namespace murvo::standin
