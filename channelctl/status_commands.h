#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "inventory/channel_node.h"

// The commands that read the fleet and its audit trail: status and history. Each writes what it
// found to `out` and returns channelctl's exit status; a failure to read is thrown
// (std::runtime_error, murvo::db::DbError) for run_channelctl to report.
namespace channelnode::ctl {

inline constexpr std::int64_t kDefaultHistoryLimit = 50;

struct StatusRequest {
  bool json = false;   // one JSON object instead of the text
  bool check = false;  // exit 3 when something needs an operator
};

// Which events history prints: those of `node`, those whose channels include `channel`, or all.
struct HistoryFilter {
  std::optional<std::string> node;
  std::optional<std::int64_t> channel;
  std::int64_t limit = kDefaultHistoryLimit;
};

// The fleet at a glance, as text or as one JSON object; reads repair_routes from ./config.conf.
// kCtlAttention when `request.check` and something needs an operator, else kCtlOk.
int status(ChannelNode& node, StatusRequest request, std::ostream& out);

// The events `filter` selects, newest first, one JSON object per line. A read that failed
// prints nothing; the node counts it, and run_channelctl reports it.
int history(ChannelNode& node, const HistoryFilter& filter, std::ostream& out);

}  // namespace channelnode::ctl
