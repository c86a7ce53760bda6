#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "inventory/channel_node.h"

// The commands that change the fleet: swap, provision and publish. Each writes its outcome to
// `out`, failed or not, and returns channelctl's exit status; a failure to do the work at all
// is thrown (std::runtime_error, murvo::db::DbError) for run_channelctl to report. `node` was
// made with dry_run set when the run is a dry one: a command then reads as it would, writes
// nothing, and logs its plan in "dry run: " records.
namespace channelnode::ctl {

// Replaces `address` by a spare in every channel it serves, retires it, and republishes those
// channels. An address in URL form, or one the inventory does not know, changes nothing (exit 1).
int swap(ChannelNode& node, const std::string& address, std::ostream& out);

// Gives nodes to the active channels without any, or to the one active channel `id` names (0
// names none), then publishes their route hashes. One line per channel.
int provision(ChannelNode& node, std::optional<std::int64_t> id, bool dry_run, std::ostream& out);

// Rewrites the route hashes of every active channel, or of the one `id` names, and prints how
// many channels and hashes it wrote.
int publish(ChannelNode& node, std::optional<std::int64_t> id, bool dry_run, std::ostream& out);

}  // namespace channelnode::ctl
