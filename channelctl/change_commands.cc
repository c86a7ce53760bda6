#include "channelctl/change_commands.h"

#include <set>
#include <stdexcept>
#include <string_view>
#include <variant>
#include <vector>

#include <log4cplus/loggingmacros.h>

#include "channelctl/channelctl.h"
#include "channelctl/command_output.h"
#include "channelctl/dry_run_capture.h"
#include "channelctl/idle_node_retirement.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/mysql_client.h"
#include "inventory/audit_trail.h"
#include "inventory/channels_not_published.h"
#include "inventory/node_swap.h"
#include "inventory/route_layout.h"

namespace channelnode::ctl {
namespace {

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
                            std::ostream& err) {
  if (!one_channel(id)) return false;
  const auto why = not_active(node, *id);
  if (why) err << *why << "; " << nothing_done << '\n';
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
  bool idle = false;  // a spare, or awaiting recheck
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
  found.idle = status != nullptr && (*status == murvo::inventory::code(murvo::inventory::NodeStatus::kSpare) ||
                                     *status == murvo::inventory::code(murvo::inventory::NodeStatus::kAwaitingRecheck));
  found.serves = serves != nullptr && *serves != 0;
  return found;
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

}  // namespace

int swap(ChannelNode& node, const SwapRequest& request, const Output& output) {
  const std::string& address = request.address;
  std::ostream& out = output.out;
  std::ostream& err = output.err;
  // URL-form entries come from outside the system: no spare can stand in for them.
  if (address.rfind("http", 0) == 0) {
    err << address << " is in URL form, which is never swapped; nothing changed\n";
    return kCtlFailed;
  }
  const AddressFound found = find_address(node, address);
  if (!found.in_node && !found.serves) {
    err << address << " is not in the inventory; nothing changed\n";
    return kCtlFailed;
  }
  const std::string already_retired = address + " is already retired; nothing changed\n";
  if (found.retired && !found.serves) {
    out << already_retired;
    return kCtlOk;
  }
  const std::string served_none = address + " retired; it served no channel\n";
  // A healthy spare given by mistake (a typo, a copied list) is not retired unasked.
  if (found.idle && !found.serves) {
    if (!request.retire) {
      err << address << " serves no channel and is a spare (or awaiting recheck); nothing changed; add --retire to retire it\n";
      return kCtlFailed;
    }
    if (retire_idle_node(node, address, request.dry_run, "channelctl " + effective_user())) {
      out << served_none;
      return kCtlOk;
    }
    err << address << " not swapped: it was claimed or given a channel meanwhile; nothing changed\n";
    return kCtlFailed;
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
    err << address << " not swapped: " << e.what() << "; nothing changed\n";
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
      out << (found.serves ? already_retired : served_none);
      return kCtlOk;
    }
    // Its hashes name the address whether or not they were rewritten: nothing more to say.
    err << "no spare left: " << address << " retired but still serves channels " << channels << '\n';
    return kCtlFailed;
  }
  const std::string swapped = address + " swapped for " + *outcome.spare + " in channels " + channels;
  if (not_republished.empty()) {
    out << swapped << '\n';
    return kCtlOk;
  }
  err << swapped << ", but the route hashes of channels " << channel_list(not_updated) << " were not updated: " << not_republished
      << '\n';
  return kCtlFailed;
}

// The nodes are given first and published after, so that a publication that fails still leaves
// the operator the list of what was given.
int provision(ChannelNode& node, std::optional<std::int64_t> id, bool dry_run, const Output& output) {
  std::ostream& out = output.out;
  if (names_inactive_channel(node, id, "nothing provisioned", output.err)) return kCtlFailed;
  const std::vector<ProvisionedChannel> channels = node.assign_nodes(id);
  if (channels.empty()) {
    if (node.failed_statements() == 0) out << "nothing to provision\n";  // else the failed read is reported
    return kCtlOk;
  }
  int status = kCtlOk;
  std::vector<std::int64_t> to_publish;
  for (const ProvisionedChannel& channel : channels) {
    const bool failed = channel.untouched || (channel.nodes.empty() && channel.wanted > 0);
    (failed ? output.err : out) << provision_line(channel) << '\n';
    if (failed) status = kCtlFailed;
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
  output.err << "the route hashes of channels " << channel_list(not_published) << " were not published: " << failure << '\n';
  return kCtlFailed;
}

int publish(ChannelNode& node, std::optional<std::int64_t> id, bool dry_run, const Output& output) {
  if (names_inactive_channel(node, id, "nothing published", output.err)) return kCtlFailed;
  const PublicationCount count = plan_publication(node, id, dry_run);
  if (!dry_run) node.RsyncChannel(id);
  // A statement that failed left some channel unwritten: the count would claim too much.
  if (node.failed_statements() == 0) {
    output.out << "published " << count.channels << " channels (" << count.hashes << " route hashes)\n";
  }
  return kCtlOk;
}

}  // namespace channelnode::ctl
