#include "channelctl/status_commands.h"

#include <algorithm>
#include <stdexcept>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "channelctl/channelctl.h"
#include "channelctl/command_output.h"
#include "common/inventory.h"
#include "common/settings.h"
#include "inventory/fleet_status.h"
#include "inventory/node_swap.h"
#include "inventory/route_layout.h"
#include "inventory/route_repair.h"

namespace channelnode::ctl {
namespace {

constexpr std::int64_t kStatusEvents = 5;
constexpr const char* kConfigPath = "config.conf";

// Newest first; `at` ties (the same millisecond) are broken by the order of insertion. Nothing
// when the read failed (counted and logged).
std::optional<Rows> read_events(ChannelNode& node, const HistoryFilter& filter) {
  std::string sql = "SELECT id, at, actor, host, event, node_ip, spare_ip, channels, reason FROM node_event";
  std::vector<Value> values;
  const char* joint = " WHERE ";
  if (filter.node) {
    sql += joint + std::string("node_ip = ?");
    values.emplace_back(*filter.node);
    joint = " AND ";
  }
  if (filter.channel) {
    sql += joint + std::string("JSON_CONTAINS(channels, ?)");
    values.emplace_back(std::to_string(*filter.channel));
  }
  sql += " ORDER BY at DESC, id DESC LIMIT ?";
  values.emplace_back(filter.limit);
  ScopedBlock block(node);
  return node.mysql_select(sql, values);
}

struct NodeStatusName {
  std::int64_t code;
  const char* text;
  const char* key;  // in --json
};
constexpr NodeStatusName kNodeStatusNames[] = {
    {murvo::inventory::code(murvo::inventory::NodeStatus::kSpare), "spare", "spare"},
    {murvo::inventory::code(murvo::inventory::NodeStatus::kInUse), "in use", "in_use"},
    {murvo::inventory::code(murvo::inventory::NodeStatus::kAwaitingRecheck), "awaiting recheck", "awaiting_recheck"},
    {murvo::inventory::code(murvo::inventory::NodeStatus::kRetired), "retired", "retired"},
};

const NodeStatusName* status_name(std::int64_t code) {
  for (const NodeStatusName& name : kNodeStatusNames) {
    if (name.code == code) return &name;
  }
  return nullptr;
}

// Differing channels named on the text line; the rest are counted (--json lists them all).
constexpr std::size_t kDifferingChannelsShown = 5;

const char* kind_name(HashDifference::Kind kind) {
  switch (kind) {
    case HashDifference::Kind::kMissing:
      return "missing";
    case HashDifference::Kind::kOtherType:
      return "other_type";
    case HashDifference::Kind::kFields:
      break;
  }
  return "fields";
}

// An event of the audit trail on one line:
// "2025-03-01 10:00:00.000 channelnode@h swapped 203.0.113.7 -> 198.51.100.1 channels 12,15: watchdog: 500".
std::string event_line(const Row& event) {
  std::string line = column_text(event, "at") + " " + column_text(event, "actor") + "@" + column_text(event, "host") + " " +
                     column_text(event, "event");
  if (const std::string ip = column_text(event, "node_ip"); !ip.empty()) line += " " + ip;
  if (const std::string spare = column_text(event, "spare_ip"); !spare.empty()) line += " -> " + spare;
  if (const std::string channels = column_text(event, "channels"); !channels.empty()) {
    const auto ids = nlohmann::json::parse(channels, nullptr, false);
    std::vector<std::int64_t> list;
    if (ids.is_array()) {
      for (const auto& item : ids) {
        if (item.is_number_integer()) list.push_back(item.get<std::int64_t>());
      }
    }
    line += " channels " + (ids.is_array() && list.size() == ids.size() ? channel_list(list) : channels);
  }
  if (const std::string reason = column_text(event, "reason"); !reason.empty()) line += ": " + reason;
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return line;
}

void write_status_text(const FleetStatus& fleet, const Rows& events, std::ostream& out) {
  out << "nodes: ";
  if (fleet.nodes_by_status.empty()) out << "none";
  const char* joint = "";
  for (const auto& [code, count] : fleet.nodes_by_status) {
    const NodeStatusName* name = status_name(code);
    out << joint << count << " " << (name != nullptr ? name->text : "with status " + std::to_string(code));
    joint = ", ";
  }
  out << "\nspares left: " << fleet.spares << " (low at " << kLowSpareCount << " or fewer)\n";
  out << "active channels: " << fleet.active_channels << "\n";
  out << "active channels with no node: "
      << (fleet.channels_without_node.empty() ? "none" : channel_list(fleet.channels_without_node)) << "\n";
  out << "active channels served by a retired node: ";
  if (fleet.retired_in_use.empty()) out << "none";
  joint = "";
  for (const RetiredInUse& retired : fleet.retired_in_use) {
    out << joint << channel_list(retired.channels) << " by " << retired.node_ip;
    joint = "; ";
  }
  out << "\nroute hashes: ";
  std::size_t differing = 0;
  for (const ChannelDifference& channel : fleet.routes.differing) differing += channel.hashes.size();
  out << fleet.routes.hashes_compared << " compared, ";
  if (differing == 0) {
    out << "none differs";
  } else {
    out << differing << (differing == 1 ? " differs" : " differ");
  }
  joint = ": ";
  std::size_t shown = 0;
  for (const ChannelDifference& channel : fleet.routes.differing) {
    if (shown++ == kDifferingChannelsShown) {
      out << "; and " << fleet.routes.differing.size() - kDifferingChannelsShown << " more channels";
      break;
    }
    out << joint << "channel " << channel.channel_id << ": " << describe(channel.hashes);
    joint = "; ";
  }
  if (differing > 0 && !fleet.differing_routes_count) out << " (repair_routes = False: the front end writes them)";
  out << "\nchannel_node rows left out of the route hashes: ";
  if (fleet.routes.unusable_rows.empty()) out << "none";
  joint = "";
  shown = 0;
  for (const UnusableRow& row : fleet.routes.unusable_rows) {
    if (shown++ == kDifferingChannelsShown) {
      out << "; and " << fleet.routes.unusable_rows.size() - kDifferingChannelsShown << " more";
      break;
    }
    out << joint << "channel " << row.channel_id << " " << row.row << ": " << row.why;
    joint = "; ";
  }
  out << "\nlast events:" << (events.empty() ? " none" : "") << "\n";
  for (const Row& event : events) out << "  " << event_line(event) << "\n";
  const std::vector<std::string> concerns = fleet.concerns();
  if (concerns.empty()) {
    out << "all well\n";
    return;
  }
  out << "needs an operator: ";
  joint = "";
  for (const std::string& concern : concerns) {
    out << joint << concern;
    joint = "; ";
  }
  out << "\n";
}

nlohmann::ordered_json status_json(const FleetStatus& fleet, const Rows& events) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  nlohmann::ordered_json nodes = nlohmann::ordered_json::object();
  for (const NodeStatusName& name : kNodeStatusNames) nodes[name.key] = 0;
  for (const auto& [code, count] : fleet.nodes_by_status) {
    const NodeStatusName* name = status_name(code);
    nodes[name != nullptr ? name->key : "status_" + std::to_string(code)] = count;
  }
  document["nodes"] = nodes;
  document["spares_left"] = fleet.spares;
  document["low_spare_threshold"] = kLowSpareCount;
  document["active_channels"] = fleet.active_channels;
  document["channels_without_node"] = fleet.channels_without_node;
  nlohmann::ordered_json retired = nlohmann::ordered_json::array();
  for (const RetiredInUse& node : fleet.retired_in_use) {
    retired.push_back({{"node_ip", node.node_ip}, {"channels", node.channels}});
  }
  document["channels_served_by_retired_nodes"] = retired;
  nlohmann::ordered_json differing = nlohmann::ordered_json::array();
  for (const ChannelDifference& channel : fleet.routes.differing) {
    nlohmann::ordered_json hashes = nlohmann::ordered_json::array();
    for (const HashDifference& hash : channel.hashes) {
      nlohmann::ordered_json item = {{"hash", hash.hash}, {"kind", kind_name(hash.kind)}};
      if (hash.kind == HashDifference::Kind::kFields) item["fields"] = hash.fields;
      hashes.push_back(item);
    }
    differing.push_back({{"channel_id", channel.channel_id}, {"hashes", hashes}});
  }
  document["route_hashes"] = {{"channels_compared", fleet.routes.channels_compared},
                              {"hashes_compared", fleet.routes.hashes_compared},
                              {"differing", differing},
                              {"repaired_by_watchdog", fleet.differing_routes_count}};
  nlohmann::ordered_json left_out = nlohmann::ordered_json::array();
  for (const UnusableRow& row : fleet.routes.unusable_rows) {
    left_out.push_back({{"channel_id", row.channel_id}, {"row", row.row}, {"why", row.why}});
  }
  document["rows_left_out"] = left_out;
  nlohmann::ordered_json last = nlohmann::ordered_json::array();
  for (const Row& event : events) last.push_back(to_json(event, {"channels"}));
  document["last_events"] = last;
  document["needs_operator"] = fleet.concerns();
  return document;
}

}  // namespace

int status(ChannelNode& node, StatusRequest request, std::ostream& out) {
  // Compared always; not counted where an operator turned the repair off, as the front end then
  // writes the hashes.
  const bool repaired = murvo::SettingsFile::load(kConfigPath).flag("main", "repair_routes", true);
  const FleetStatus fleet = read_fleet_status(node, repaired);
  HistoryFilter last;
  last.limit = kStatusEvents;
  const std::optional<Rows> events = read_events(node, last);
  if (!events) throw std::runtime_error("the audit trail could not be read; see the log");
  if (request.json) {
    out << dump(status_json(fleet, *events)) << '\n';
  } else {
    write_status_text(fleet, *events, out);
  }
  return request.check && !fleet.concerns().empty() ? kCtlAttention : kCtlOk;
}

int history(ChannelNode& node, const HistoryFilter& filter, std::ostream& out) {
  const auto rows = read_events(node, filter);
  if (rows) print_json_lines(*rows, out, {"channels"});  // a failed read is counted and reported
  return kCtlOk;
}

}  // namespace channelnode::ctl
