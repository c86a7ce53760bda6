#pragma once

#include "channelnode/channel_node.h"
#include "common/time_source.h"

namespace channelnode {

inline constexpr std::int64_t kCyclePauseSeconds = 100;
inline constexpr int kWatchdogExitOk = 0;
inline constexpr int kWatchdogExitBadStart = 2;

// One watchdog cycle: "开始检测", the in-use check, the recheck, "检查完毕". A failure that escapes
// either check (database unreachable, no pooled connection, a read that gave nothing) is logged
// and the other still runs, so one bad cycle never ends the watchdog.
void watchdog_cycle(ChannelNode& node);

// The watchdog program after signal set-up: logging from ./logging.conf, one ChannelNode from
// ./config.conf, then cycles separated by a 100 s pause until a stop is requested.
// Returns the exit status: 0 when stopped, 2 when it could not start.
int run_watchdog(murvo::TimeSource& time, Options options = {});

}  // namespace channelnode
