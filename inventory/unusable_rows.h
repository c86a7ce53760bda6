#pragma once

#include <cstdint>
#include <vector>

#include "inventory/route_layout.h"

namespace channelnode {

// Logs the node rows that publication leaves out, one error record each (describe() of the row),
// once per process for as long as the row stays as it is: each look at a channel's rows (a
// publication, the watchdog's route repair every cycle) is compared with the rows it had at the
// last look, and only those new since are logged. A row put right and broken again is logged
// again. `rows` are the channel's unusable rows, all of them, as split_rows() gives them. Safe
// from any thread.
void log_unusable_rows(std::int64_t channel_id, const std::vector<UnusableRow>& rows);

// Forgets every row logged, as if the process had just started: for tests that share a process.
void forget_logged_unusable_rows();

}  // namespace channelnode
