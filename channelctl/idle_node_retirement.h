#pragma once

#include <string>

#include "inventory/channel_node.h"

namespace channelnode::ctl {

// Retires `address`, a spare or a node awaiting recheck that serves no channel, at an operator's
// explicit request, with its `retired` event (reason `reason`) in the same transaction. Returns
// false, with nothing changed, when the node no longer is such a node (claimed as a spare or
// given a channel meanwhile). `dry_run`: logs "dry run: would retire ..." and writes nothing.
// Throws murvo::db::DbError when a statement fails, with the transaction rolled back.
bool retire_idle_node(ChannelNode& node, const std::string& address, bool dry_run, const std::string& reason);

}  // namespace channelnode::ctl
