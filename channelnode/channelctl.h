#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/time_source.h"

namespace channelnode {

inline constexpr int kCtlOk = 0;
inline constexpr int kCtlFailed = 1;
inline constexpr int kCtlUsage = 64;  // EX_USAGE

// The operators' admin tool: `args` without the program name. Reads ./logging.conf and
// ./config.conf like the daemons, calls the node manager, writes results to `out` and one line
// per failure to `err`. Returns the exit status: 0, 1 on any failure (a statement that failed
// inside the operation included), 64 on a usage error.
int run_channelctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, murvo::TimeSource& time);

}  // namespace channelnode
