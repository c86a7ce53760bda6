#include "inventory/fleet_status.h"

#include <algorithm>
#include <stdexcept>

#include "inventory/route_layout.h"
#include "inventory/swap_outcome.h"
#include "common/inventory.h"

namespace channelnode {
namespace {

namespace inv = murvo::inventory;

constexpr std::string_view kCountNodesPerStatus =
    "SELECT status, COUNT(*) AS num FROM node GROUP BY status ORDER BY status";
constexpr std::string_view kCountChannelsByStatus = "SELECT COUNT(*) AS num FROM channel_info WHERE status = ?";
// Parameters: (node status, channel status).
constexpr std::string_view kSelectActiveChannelsOfNodesByStatus =
    "SELECT DISTINCT cn.node_ip, cn.channel_id FROM channel_node cn JOIN node n ON n.ip = cn.node_ip "
    "JOIN channel_info ci ON ci.channel_id = cn.channel_id WHERE n.status = ? AND ci.status = ? "
    "ORDER BY cn.node_ip, cn.channel_id";

Rows read(InventorySession& session, std::string_view sql, const std::vector<Value>& values, const char* what) {
  std::optional<Rows> rows = session.mysql_select(sql, values);
  if (!rows) throw std::runtime_error(std::string("the ") + what + " could not be read; see the log");
  return std::move(*rows);
}

std::int64_t number(const Row& row, std::string_view column) {
  const Value* value = row.find(column);
  const auto* n = value == nullptr ? nullptr : std::get_if<std::int64_t>(value);
  return n == nullptr ? 0 : *n;
}

}  // namespace

std::vector<std::string> FleetStatus::concerns() const {
  std::vector<std::string> out;
  if (spares <= kLowSpareCount) {
    out.push_back(std::to_string(spares) + (spares == 1 ? " spare" : " spares") + " left, at or below " +
                  std::to_string(kLowSpareCount));
  }
  if (!channels_without_node.empty()) out.push_back("active channels with no node: " + channel_list(channels_without_node));
  for (const RetiredInUse& retired : retired_in_use) {
    out.push_back("retired node " + retired.node_ip + " still serves channels " + channel_list(retired.channels));
  }
  if (!routes.unusable_rows.empty()) {
    std::vector<std::int64_t> channels;
    for (const UnusableRow& row : routes.unusable_rows) channels.push_back(row.channel_id);
    out.push_back("channel_node rows left out of the route hashes of channels " + channel_list(channels));
  }
  if (differing_routes_count && !routes.differing.empty()) {
    std::vector<std::int64_t> channels;
    for (const ChannelDifference& channel : routes.differing) channels.push_back(channel.channel_id);
    out.push_back("route hashes of channels " + channel_list(channels) + " differ from the inventory");
  }
  return out;
}

FleetStatus read_fleet_status(InventorySession& session, murvo::TimeSource& time, const RedisTarget& redis,
                              bool differing_routes_count) {
  FleetStatus status;
  status.differing_routes_count = differing_routes_count;
  {
    ScopedBlock block(session);
    for (const Row& row : read(session, kCountNodesPerStatus, {}, "node counts")) {
      const std::int64_t code = number(row, "status"), count = number(row, "num");
      status.nodes_by_status.emplace_back(code, count);
      if (code == inv::code(inv::NodeStatus::kSpare)) status.spares = count;
    }
    const Rows active = read(session, kCountChannelsByStatus, {inv::kActiveChannel}, "active channels");
    if (!active.empty()) status.active_channels = number(active.front(), "num");
    const Rows unprovisioned = read(session, inv::kSelectUnprovisionedChannels, {inv::kActiveChannel}, "channels without nodes");
    for (const Row& row : unprovisioned) status.channels_without_node.push_back(number(row, "channel_id"));
    std::sort(status.channels_without_node.begin(), status.channels_without_node.end());
    const Rows retired = read(session, kSelectActiveChannelsOfNodesByStatus,
                              {inv::code(inv::NodeStatus::kRetired), inv::kActiveChannel}, "retired nodes in use");
    for (const Row& row : retired) {
      const std::string ip = column_text(row, "node_ip");
      if (status.retired_in_use.empty() || status.retired_in_use.back().node_ip != ip) {
        status.retired_in_use.push_back({ip, {}});
      }
      status.retired_in_use.back().channels.push_back(number(row, "channel_id"));
    }
  }
  status.routes = RouteRepair(session, time, redis).compare();
  return status;
}

}  // namespace channelnode
