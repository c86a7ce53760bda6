#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "inventory/channel_node.h"

// The commands that look a thing up or make one without changing the fleet: info and key. Each
// writes what it found to `out` and returns kCtlOk; a statement that failed prints nothing, and
// the node counts it for run_channelctl to report.
namespace channelnode::ctl {

// The channels the first selector given names (id, then name, then project), or every channel,
// one JSON object per line.
int info(ChannelNode& node, std::optional<std::int64_t> id, const std::optional<std::string>& name,
         const std::optional<std::string>& project, std::ostream& out);

// A new random channel key on one line; `baolu` 1 or 0 chooses its length.
int key(ChannelNode& node, std::int64_t baolu, std::ostream& out);

}  // namespace channelnode::ctl
