#pragma once

#include "common/time_source.h"

namespace murvonode {

// Exit statuses of the probe scheduler.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRunFailed = 1;  // debug mode: the node list, or an address, could not be read or checked
inline constexpr int kExitBadStart = 2;   // logging set-up or settings unusable, audit trail table missing

// The whole program after signal set-up: logging from ./logging.conf, settings from
// ./config.conf, the inventory's audit trail table checked, then put_task with workers that judge
// each node through the probe service and swap failing nodes through the node manager, as many
// as the swap cap lets each run, then waiting for the workers. Returns the exit status.
int run_program(murvo::TimeSource& time);

}  // namespace murvonode
