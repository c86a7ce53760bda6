#include "channelctl/channelctl.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/spi/loggingevent.h>
#include <nlohmann/json.hpp>

#include "channelctl/command_output.h"
#include "channelctl/dry_run_capture.h"
#include "inventory/audit_trail.h"
#include "inventory/channel_node.h"
#include "inventory/fleet_status.h"
#include "inventory/route_layout.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/mysql_client.h"
#include "common/program_start.h"
#include "common/server_names.h"
#include "common/settings.h"

namespace channelnode {
namespace {

using ctl::DryRunCapture;
using ctl::dump;
using ctl::kDryRunPrefix;
using ctl::print_json_lines;
using ctl::statements_failed;
using ctl::to_json;

constexpr const char* kUsageLine =
    "usage: channelctl {provision [CHANNEL_ID] [--dry-run] | publish [CHANNEL_ID] [--dry-run] | "
    "swap NODE_ADDRESS [--dry-run] | status [--json] [--check] | history [--node ADDR] [--channel ID] [--limit N] | "
    "info [--id N] [--name NAME] [--project P] | key [--baolu 0|1] | --help}";

constexpr const char* kHelp = R"(channelctl: administer channels, nodes and route hashes of the inventory.
Reads ./config.conf and ./logging.conf, as murvonode and channelnode do.

  channelctl provision [CHANNEL_ID]
      Give every active channel without nodes (or the one active channel CHANNEL_ID, even if it
      has nodes) up to node_num spare nodes on random ports 12000-13000 and a new channel key,
      then publish its route hashes. Prints one line per channel, or "nothing to provision":
        provisioned channel 12 with 2 nodes: 198.51.100.1:12345,198.51.100.2:12873
        provisioned channel 12 with 1 of 2 nodes (no spare left): 198.51.100.1:12345
      Fails when CHANNEL_ID is missing or inactive, or when a channel got no node.
  channelctl publish [CHANNEL_ID]
      Rewrite the route hashes (by channel id and by domain) of every active channel, or of one.
      Prints one line:
        published N channels (M route hashes)
      A channel with no node keeps what its hashes hold and is not counted. A channel_node row
      that makes no working URL (an address with a blank, or one holding / ? # @ :, or a port
      that is not a whole number from 1 to 65535) is left out, with one error record in the
      log. Fails when CHANNEL_ID is missing or inactive, and (exit 1, naming them) when the rows
      or the publication lock of some channels could not be read: those keep their hashes.
  channelctl swap NODE_ADDRESS
      Replace the node NODE_ADDRESS by a spare node in every channel it serves, retire it, and
      republish those channels. Prints one line:
        ADDR swapped for SPARE in channels 12,15                        exit 0
        ADDR retired; it served no channel                              exit 0
        no spare left: ADDR retired but still serves channels 12,15     exit 1
        ADDR not swapped: REASON; nothing changed                       exit 1
        ADDR swapped for SPARE in channels 12,15, but the route hashes
          of channels 12,15 were not updated: REASON                    exit 1
        ADDR is not in the inventory; nothing changed                   exit 1
        ADDR is already retired; nothing changed                        exit 0
      The last: ADDR was retired and served no channel, or another swap (another channelctl
      swap ADDR at the same time, say) moved its channels first. The route hashes of a channel
      whose rows or publication lock could not be read (a lost database connection) are left
      as they were and named, as when Redis fails; exit 1. An address in URL form (beginning
      "http") is never swapped: exit 1, nothing changed. NODE_ADDRESS may not begin or end with
      a blank.
  channelctl provision|publish|swap ... --dry-run
      Read what the operation would read and print what it would do, one "dry run: would ..."
      line each, then the outcome the real run would print; write nothing to the inventory or to
      Redis; exit as the real run would.
  channelctl status [--json] [--check]
      The fleet at a glance: nodes by status, spares left against the low-spare threshold (5),
      active channels, those with no node and those still served by a retired node, the route
      hashes that differ from the inventory, the channel_node rows publication leaves out and
      the last 5 events of the audit trail. --json prints one JSON object. --check makes the
      exit status say what it found, for cron or a monitoring check: 0 all well, 3 something
      needs an operator (5 spares or fewer, an active channel served by a retired node or by
      none, a row left out, a differing route hash unless repair_routes = False in [main]: the
      front end then writes the hashes).
  channelctl history [--node ADDR] [--channel ID] [--limit N]
      Print the audit trail, newest first, one JSON object per line (at most N, default 50):
      every event, or those of the node ADDR, or those whose channels include ID.
  channelctl info [--id N] [--name NAME] [--project P]
      Print channels, one JSON object per line. The first selector given wins (id, then name,
      then project); with none, every channel, active or not.
  channelctl key [--baolu 0|1]
      Print a new random channel key: 211 characters with --baolu 1 (the default), 220 with 0.
  channelctl --help
      This text.

The mass-swap guard (max_swap_share in [main], default 50%) holds a watchdog cycle, or caps a
check run, when too many nodes fail at once; channelctl swap is never held by it. A dry run
reads as the operation would and writes nothing. The audit trail, table node_event, records each
change to the fleet by murvonode, channelnode and channelctl: who, when, which nodes and why.

Outcomes go to standard output, failed ones too; a failure to do the work at all (a server out
of reach, a statement that failed: see the log) is one line on standard error.

Exit status: 0 on success; 1 on a failure, or when status could not find out; 2 on an error in
config.conf or logging.conf, or when the inventory database has no table node_event (apply
schema.sql); 3 from status --check when something needs an operator; 64 on a usage error.
)";

constexpr std::int64_t kDefaultHistoryLimit = 50;
constexpr std::int64_t kStatusEvents = 5;
constexpr const char* kConfigPath = "config.conf";

struct UsageError {
  std::string message;
};

std::int64_t parse_id(const std::string& text, const char* what) {
  const auto id = murvo::parse_whole_number(text);
  if (!id) throw UsageError{std::string(what) + " must be a whole number, not '" + text + "'"};
  return *id;
}

// The inventory compares text with trailing blanks ignored, so "10.0.0.1 " would reach the rows of
// 10.0.0.1 while naming another address in the audit trail; a leading blank names no node at all.
void refuse_edge_blanks(const std::string& address, const char* what) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  if (blank(address.front()) || blank(address.back())) {
    throw UsageError{std::string(what) + " must not begin or end with a blank: '" + shown(address) + "'"};
  }
}

// What a subcommand asks of the node manager, once its arguments have been checked: it writes
// what it did or found to `out` and returns the exit status.
using Operation = std::function<int(ChannelNode&, std::ostream& out)>;

struct Command {
  Operation operation;
  bool dry_run = false;
};

struct HistoryFilter {
  std::optional<std::string> node;
  std::optional<std::int64_t> channel;
  std::int64_t limit = kDefaultHistoryLimit;
};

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

// Why the one channel an operation names cannot be its subject; nothing when it is active.
std::optional<std::string> not_active(ChannelNode& node, std::int64_t id) {
  const std::string channel = "channel " + std::to_string(id);
  const auto rows = node.get_channel_info(id);
  if (!rows) throw std::runtime_error(channel + " could not be read; see the log");
  if (rows->empty()) return channel + " is not in the inventory";
  const auto* status = std::get_if<std::int64_t>(&rows->front().at("status"));
  if (status != nullptr && *status == murvo::inventory::kActiveChannel) return std::nullopt;
  return channel + " is not active (status " + (status == nullptr ? "NULL" : std::to_string(*status)) + ")";
}

bool one_channel(std::optional<std::int64_t> id) { return id && *id != 0; }  // 0 names none, as in InitNode

// Prints why the one channel `id` names cannot be the operation's subject, then `nothing_done`;
// false when it can, or when `id` names none.
bool names_inactive_channel(ChannelNode& node, std::optional<std::int64_t> id, std::string_view nothing_done,
                            std::ostream& out) {
  if (!one_channel(id)) return false;
  const auto why = not_active(node, *id);
  if (why) out << *why << "; " << nothing_done << '\n';
  return why.has_value();
}

// In either table: an address only in channel_node is swapped like any other.
constexpr std::string_view kFindAddress =
    "SELECT (SELECT status FROM node WHERE ip = ?) AS status, "
    "EXISTS(SELECT 1 FROM channel_node WHERE node_ip = ?) AS serves";

// What the inventory held of an address before its swap.
struct AddressFound {
  bool in_node = false;
  bool retired = false;
  bool serves = false;  // named by a channel_node row
};

AddressFound find_address(ChannelNode& node, const std::string& address) {
  std::optional<Rows> rows;
  {
    ScopedBlock block(node);
    rows = node.mysql_select(kFindAddress, {address, address});
  }
  if (!rows || rows->empty()) throw std::runtime_error("the inventory could not be read; see the log");
  const Row& row = rows->front();
  const auto* status = std::get_if<std::int64_t>(&row.at("status"));
  const auto* serves = std::get_if<std::int64_t>(&row.at("serves"));
  AddressFound found;
  found.in_node = status != nullptr;
  found.retired = status != nullptr && *status == murvo::inventory::code(murvo::inventory::NodeStatus::kRetired);
  found.serves = serves != nullptr && *serves != 0;
  return found;
}

int swap(ChannelNode& node, const std::string& address, std::ostream& out) {
  // URL-form entries come from outside the system: no spare can stand in for them.
  if (address.rfind("http", 0) == 0) {
    out << address << " is in URL form, which is never swapped; nothing changed\n";
    return kCtlFailed;
  }
  const AddressFound found = find_address(node, address);
  if (!found.in_node && !found.serves) {
    out << address << " is not in the inventory; nothing changed\n";
    return kCtlFailed;
  }
  const std::string already_retired = address + " is already retired; nothing changed\n";
  if (found.retired && !found.serves) {
    out << already_retired;
    return kCtlOk;
  }
  SwapOutcome outcome;
  std::vector<std::int64_t> not_updated;
  std::string not_republished;
  try {
    outcome = node.UpdateUrl(address, "channelctl " + effective_user());
    // The swap itself runs its statements unguarded; what failed after it is the publication's.
    if (node.failed_statements() > 0) {
      not_updated = outcome.channels;
      not_republished = statements_failed(node);
    }
  } catch (const SwapFailed& e) {
    out << address << " not swapped: " << e.what() << "; nothing changed\n";
    return kCtlFailed;
  } catch (const RepublicationFailed& e) {
    outcome = e.outcome();
    not_updated = e.channels();
    not_republished = e.what();
  }
  const std::string channels = channel_list(outcome.channels);
  if (!outcome.spare) {
    if (outcome.channels.empty()) {
      // Rows it had a moment ago and no longer has were moved by another swap, which retired it
      // in the same unit.
      out << (found.serves ? already_retired : address + " retired; it served no channel\n");
      return kCtlOk;
    }
    // Its hashes name the address whether or not they were rewritten: nothing more to say.
    out << "no spare left: " << address << " retired but still serves channels " << channels << '\n';
    return kCtlFailed;
  }
  out << address << " swapped for " << *outcome.spare << " in channels " << channels;
  if (not_republished.empty()) {
    out << '\n';
    return kCtlOk;
  }
  out << ", but the route hashes of channels " << channel_list(not_updated) << " were not updated: " << not_republished
      << '\n';
  return kCtlFailed;
}

std::string provision_line(const ProvisionedChannel& channel) {
  const std::string id = std::to_string(channel.channel_id);
  if (channel.untouched) return "channel " + id + " not provisioned: " + channel.shortfall;
  const std::size_t got = channel.nodes.size();
  std::string line = "provisioned channel " + id + " with " + std::to_string(got);
  if (!channel.shortfall.empty()) line += " of " + std::to_string(channel.wanted);
  line += got == 1 && channel.shortfall.empty() ? " node" : " nodes";
  if (!channel.shortfall.empty()) line += " (" + channel.shortfall + ")";
  const char* joint = ": ";
  for (const auto& [ip, port] : channel.nodes) {
    line += joint + ip + ":" + port;
    joint = ",";
  }
  return line;
}

// The nodes are given first and published after, so that a publication that fails still leaves
// the operator the list of what was given.
int provision(ChannelNode& node, std::optional<std::int64_t> id, bool dry_run, std::ostream& out) {
  if (names_inactive_channel(node, id, "nothing provisioned", out)) return kCtlFailed;
  const std::vector<ProvisionedChannel> channels = node.assign_nodes(id);
  if (channels.empty()) {
    if (node.failed_statements() == 0) out << "nothing to provision\n";  // else the failed read is reported
    return kCtlOk;
  }
  int status = kCtlOk;
  std::vector<std::int64_t> to_publish;
  for (const ProvisionedChannel& channel : channels) {
    out << provision_line(channel) << '\n';
    if (channel.untouched || (channel.nodes.empty() && channel.wanted > 0)) status = kCtlFailed;
    if (!channel.untouched) to_publish.push_back(channel.channel_id);
  }
  if (dry_run) return status;
  std::string failure;
  std::vector<std::int64_t> not_published = to_publish;
  try {
    node.RsyncChannels(to_publish);
  } catch (const ChannelsNotPublished& e) {
    not_published = e.channels();
    failure = e.what();
  } catch (const murvo::db::DbError& e) {
    failure = e.describe();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) return status;
  out << "the route hashes of channels " << channel_list(not_published) << " were not published: " << failure << '\n';
  return kCtlFailed;
}

struct PublicationCount {
  std::size_t channels = 0;  // with at least one URL: a channel without keeps what its hashes hold
  std::size_t hashes = 0;    // each name once, though several channels may write it
};

// What a publication of `id` (or of every active channel) is to write, read before it runs;
// logged as the plan when `dry_run`, since a publication writes as it goes.
PublicationCount plan_publication(ChannelNode& node, std::optional<std::int64_t> id, bool dry_run) {
  namespace inv = murvo::inventory;
  const auto logger = murvo::main_logger();
  const bool one = one_channel(id);
  std::optional<Rows> channels, routes;
  {
    ScopedBlock block(node);
    channels = one ? node.mysql_select(inv::kSelectActiveChannelById, {*id, inv::kActiveChannel})
                   : node.mysql_select(inv::kSelectActiveChannels, {inv::kActiveChannel});
    if (channels) {
      routes = one ? node.mysql_select(inv::kSelectActiveChannelRoutes, {*id, inv::kActiveChannel})
                   : node.mysql_select(inv::kSelectActiveRoutes, {inv::kActiveChannel});
    }
  }
  if (!channels || !routes) throw std::runtime_error("the channels to publish could not be read; see the log");
  std::set<std::int64_t> with_url;
  for (const Row& row : *routes) {
    if (unusable_because(row)) continue;  // each is logged by the publication itself
    const auto* channel_id = one ? &*id : std::get_if<std::int64_t>(&row.at("channel_id"));
    if (channel_id != nullptr) with_url.insert(*channel_id);
  }
  PublicationCount count;
  std::set<std::string> hashes;
  for (const Row& channel : *channels) {
    const auto* channel_id = std::get_if<std::int64_t>(&channel.at("channel_id"));
    if (channel_id == nullptr) continue;
    if (with_url.count(*channel_id) == 0) {
      if (dry_run) {
        LOG4CPLUS_INFO(logger, kDryRunPrefix << "would leave the route hashes of channel " << *channel_id
                                             << " as they are (no node to publish)");
      }
      continue;
    }
    ++count.channels;
    std::string names;
    for (const std::string& name : route_hash_names(*channel_id, column_text(channel, "domain"))) {
      hashes.insert(name);
      names += (names.empty() ? "" : ",") + name;
    }
    if (dry_run) LOG4CPLUS_INFO(logger, kDryRunPrefix << "would publish channel " << *channel_id << " to hashes " << names);
  }
  if (dry_run && channels->empty()) LOG4CPLUS_INFO(logger, kDryRunPrefix << "would publish no channel (none active)");
  count.hashes = hashes.size();
  return count;
}

int publish(ChannelNode& node, std::optional<std::int64_t> id, bool dry_run, std::ostream& out) {
  if (names_inactive_channel(node, id, "nothing published", out)) return kCtlFailed;
  const PublicationCount count = plan_publication(node, id, dry_run);
  if (!dry_run) node.RsyncChannel(id);
  // A statement that failed left some channel unwritten: the count would claim too much.
  if (node.failed_statements() == 0) {
    out << "published " << count.channels << " channels (" << count.hashes << " route hashes)\n";
  }
  return kCtlOk;
}

struct StatusRequest {
  bool json = false;
  bool check = false;
};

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

std::int64_t parse_limit(const std::string& text) {
  const auto n = murvo::parse_whole_number(text);
  if (!n || *n < 1) throw UsageError{"--limit must be a whole number of at least 1, not '" + text + "'"};
  return *n;
}

Command parse(const std::vector<std::string>& args) {
  const std::string& command = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const bool dry_run = std::find(rest.begin(), rest.end(), "--dry-run") != rest.end();
  if (dry_run) {
    if (command != "provision" && command != "publish" && command != "swap") {
      throw UsageError{"--dry-run is only for provision, publish and swap"};
    }
    rest.erase(std::remove(rest.begin(), rest.end(), "--dry-run"), rest.end());
  }

  if (command == "provision" || command == "publish") {
    if (rest.size() > 1) throw UsageError{command + " takes at most one CHANNEL_ID"};
    std::optional<std::int64_t> id;
    if (!rest.empty()) id = parse_id(rest[0], "CHANNEL_ID");
    if (command == "provision") {
      return {[id, dry_run](ChannelNode& node, std::ostream& out) { return provision(node, id, dry_run, out); }, dry_run};
    }
    return {[id, dry_run](ChannelNode& node, std::ostream& out) { return publish(node, id, dry_run, out); }, dry_run};
  }
  if (command == "swap") {
    if (rest.size() != 1 || rest[0].empty()) throw UsageError{"swap takes exactly one NODE_ADDRESS"};
    refuse_edge_blanks(rest[0], "NODE_ADDRESS");
    return {[address = rest[0]](ChannelNode& node, std::ostream& out) { return swap(node, address, out); }, dry_run};
  }
  if (command == "status") {
    StatusRequest request;
    for (const std::string& option : rest) {
      if (option == "--json") {
        request.json = true;
      } else if (option == "--check") {
        request.check = true;
      } else {
        throw UsageError{"status takes only --json and --check, not '" + option + "'"};
      }
    }
    return {[request](ChannelNode& node, std::ostream& out) { return status(node, request, out); }};
  }
  if (command == "history") {
    HistoryFilter filter;
    for (std::size_t i = 0; i < rest.size(); i += 2) {
      if (i + 1 >= rest.size()) throw UsageError{rest[i] + " needs a value"};
      if (rest[i] == "--node") {
        if (rest[i + 1].empty()) throw UsageError{"--node needs a node address"};
        refuse_edge_blanks(rest[i + 1], "--node");
        filter.node = rest[i + 1];
      } else if (rest[i] == "--channel") {
        filter.channel = parse_id(rest[i + 1], "--channel");
      } else if (rest[i] == "--limit") {
        filter.limit = parse_limit(rest[i + 1]);
      } else {
        throw UsageError{"unknown option " + rest[i]};
      }
    }
    return {[filter](ChannelNode& node, std::ostream& out) {
      const auto rows = read_events(node, filter);
      if (rows) print_json_lines(*rows, out, {"channels"});  // a failed read is counted and reported
      return kCtlOk;
    }};
  }
  if (command == "info") {
    std::optional<std::int64_t> id;
    std::optional<std::string> name, project;
    for (std::size_t i = 0; i < rest.size(); i += 2) {
      if (i + 1 >= rest.size()) throw UsageError{rest[i] + " needs a value"};
      if (rest[i] == "--id") {
        id = parse_id(rest[i + 1], "--id");
      } else if (rest[i] == "--name") {
        name = rest[i + 1];
      } else if (rest[i] == "--project") {
        project = rest[i + 1];
      } else {
        throw UsageError{"unknown option " + rest[i]};
      }
    }
    return {[id, name, project](ChannelNode& node, std::ostream& out) {
      const auto rows = node.get_channel_info(id, name, project);
      if (rows) print_json_lines(*rows, out);  // a failed statement is counted and reported
      return kCtlOk;
    }};
  }
  if (command == "key") {
    std::int64_t baolu = 1;
    if (rest.size() == 2 && rest[0] == "--baolu" && (rest[1] == "0" || rest[1] == "1")) {
      baolu = rest[1] == "1";
    } else if (!rest.empty()) {
      throw UsageError{"key takes only --baolu 0 or --baolu 1"};
    }
    return {[baolu](ChannelNode& node, std::ostream& out) {
      out << node.channel_key(baolu) << '\n';
      return kCtlOk;
    }};
  }
  throw UsageError{"unknown command '" + command + "'"};
}

}  // namespace

int run_channelctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, murvo::TimeSource& time) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    out << kHelp;
    return kCtlOk;
  }
  Command command;
  try {
    if (args.empty()) throw UsageError{"no command given"};
    command = parse(args);
  } catch (const UsageError& e) {
    err << "channelctl: " << e.message << "\n" << kUsageLine << "\n";
    return kCtlUsage;
  }

  try {
    murvo::configure_logging("logging.conf");
    murvo::log_settings_warnings("config.conf");
    Options options;
    options.actor = "channelctl";
    options.dry_run = command.dry_run;
    ChannelNode node(time, options);
    node.check_audit_table();
    std::optional<DryRunCapture> capture;
    if (command.dry_run) capture.emplace();
    std::ostringstream outcome;  // a dry run's outcome follows its plan
    const auto print_plan = [&] {
      if (capture) {
        for (const std::string& line : capture->lines()) out << line << '\n';
        out << outcome.str();
      }
      out.flush();
    };
    // A plan cut short by a failure is printed as far as it went.
    int status = kCtlFailed;
    try {
      status = command.operation(node, command.dry_run ? outcome : out);
    } catch (...) {
      print_plan();
      throw;
    }
    print_plan();
    // An operation that failed has said so in its outcome.
    if (status != kCtlFailed && node.failed_statements() > 0) {
      err << "channelctl: " << args[0] << ": " << statements_failed(node) << "\n";
      return kCtlFailed;
    }
    return status;
  } catch (const AuditTableMissing& e) {
    err << "channelctl: " << e.what() << "\n";
    return kCtlSetup;
  } catch (const murvo::SettingsError& e) {
    err << "channelctl: " << args[0] << ": " << e.what() << "\n";
    return kCtlSetup;
  } catch (const murvo::LoggingSetupError& e) {
    err << "channelctl: " << args[0] << ": " << e.what() << "\n";
    return kCtlSetup;
  } catch (const murvo::db::DbError& e) {
    err << "channelctl: " << args[0] << ": " << murvo::inventory_database_name("config.conf") << ": " << e.describe()
        << "\n";
  } catch (const std::exception& e) {
    err << "channelctl: " << args[0] << ": " << e.what() << "\n";
  }
  return kCtlFailed;
}

}  // namespace channelnode
