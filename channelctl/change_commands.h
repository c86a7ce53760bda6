#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "channelctl/command_line.h"
#include "inventory/channel_node.h"

// The commands that change the fleet: swap, provision and publish. Each writes its outcome, its
// result lines to `out` and each line that reports a failure to `err`, and returns channelctl's
// exit status; a failure to do the work at all
// is thrown (std::runtime_error, murvo::db::DbError) for run_channelctl to report. `node` was
// made with dry_run set when the run is a dry one: a command then reads as it would, writes
// nothing, and logs its plan in "dry run: " records.
namespace channelnode::ctl {

struct SwapRequest {
  std::string address;
  bool dry_run = false;
  // Also retire an address that serves no channel and is a spare or awaiting recheck (without
  // it, such an address changes nothing: exit 1).
  bool retire = false;
};

// Replaces the address by a spare in every channel it serves, retires it, and republishes those
// channels. An address in URL form, or one the inventory does not know, changes nothing (exit 1).
int swap(ChannelNode& node, const SwapRequest& request, const Output& output);

// Gives nodes to the active channels without any, or to the one active channel `id` names (0
// names none), then publishes their route hashes. One line per channel.
int provision(ChannelNode& node, std::optional<std::int64_t> id, bool dry_run, const Output& output);

// Rewrites the route hashes of every active channel, or of the one `id` names, and prints how
// many channels and hashes it wrote.
int publish(ChannelNode& node, std::optional<std::int64_t> id, bool dry_run, const Output& output);

}  // namespace channelnode::ctl
