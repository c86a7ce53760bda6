#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/time_source.h"

namespace channelnode {

inline constexpr int kCtlOk = 0;
inline constexpr int kCtlFailed = 1;
// A settings or logging.conf error, or an inventory database without the audit trail's table.
inline constexpr int kCtlSetup = 2;
inline constexpr int kCtlAttention = 3;  // status --check: something needs an operator
inline constexpr int kCtlUsage = 64;     // EX_USAGE

// The operators' admin tool: `args` without the program name. Reads ./logging.conf and
// ./config.conf like the daemons, calls the node manager, and writes to `out` its result lines
// (with --json only JSON), and to `err` each line that reports a failure and the one line that
// says it could not do its work at all. No log record reaches `out`: logging.conf's console
// appenders write to standard error. Returns the exit status: 0; 1 on any failure (a
// statement that failed inside the operation included); 2 on a settings or logging.conf error,
// or when the database has no `node_event` table; 3 from status --check when something needs an
// operator; 64 on a usage error. Its events name actor channelctl and, as the reason,
// "channelctl {user}" (the effective user). A dry run prints the "dry run: ..." lines of the
// operation, in the order made, to `out`, then the outcome the real run would print. --version
// prints "channelctl VERSION", as the daemons do.
int run_channelctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, murvo::TimeSource& time);

}  // namespace channelnode
