#include "channelctl/command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "channelctl/change_commands.h"
#include "channelctl/lookup_commands.h"
#include "channelctl/status_commands.h"
#include "common/settings.h"
#include "inventory/route_layout.h"

namespace channelnode::ctl {

const char* const kUsageLine =
    "usage: channelctl {provision [CHANNEL_ID] [--dry-run] | publish [CHANNEL_ID] [--dry-run] | "
    "swap NODE_ADDRESS [--retire] [--dry-run] | status [--json] [--check] | history [--node ADDR] [--channel ID] [--limit N] | "
    "info [--id N] [--name NAME] [--project P] | key [--baolu 0|1] | --version | --help}";

const char* const kHelp = R"(channelctl: administer channels, nodes and route hashes of the inventory.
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
  channelctl swap NODE_ADDRESS [--retire]
      Replace the node NODE_ADDRESS by a spare node in every channel it serves, retire it, and
      republish those channels. Prints one line (those of exit 1 on standard error):
        ADDR swapped for SPARE in channels 12,15                        exit 0
        ADDR retired; it served no channel                              exit 0
        no spare left: ADDR retired but still serves channels 12,15     exit 1
        ADDR not swapped: REASON; nothing changed                       exit 1
        ADDR swapped for SPARE in channels 12,15, but the route hashes
          of channels 12,15 were not updated: REASON                    exit 1
        ADDR is not in the inventory; nothing changed                   exit 1
        ADDR serves no channel and is a spare (or awaiting recheck);
          nothing changed; add --retire to retire it                    exit 1
        ADDR is already retired; nothing changed                        exit 0
      The last: ADDR was retired and served no channel, or another swap (another channelctl
      swap ADDR at the same time, say) moved its channels first. --retire retires a spare or a
      node awaiting recheck that serves no channel (event retired): "ADDR retired; it served no
      channel". The route hashes of a channel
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
  channelctl --version
      Print "channelctl VERSION".
  channelctl --help
      This text.

The mass-swap guard (max_swap_share in [main], default 50%) holds a watchdog cycle, or caps a
check run, when too many nodes fail at once; channelctl swap is never held by it. A dry run
reads as the operation would and writes nothing. The audit trail, table node_event, records each
change to the fleet by murvonode, channelnode and channelctl: who, when, which nodes and why.

Standard output carries only the result lines (with --json, only JSON); a line that reports a
failure (exit 1) goes to standard error, as does the one line of a failure to do the work at all
(a server out of reach, a statement that failed: see the log). No log record is written to
standard output: a ConsoleAppender of logging.conf writes to standard error for channelctl.

Exit status: 0 on success; 1 on a failure, or when status could not find out; 2 on an error in
config.conf or logging.conf, or when the inventory database has no table node_event (apply
schema.sql); 3 from status --check when something needs an operator; 64 on a usage error.
)";

namespace {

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

std::int64_t parse_limit(const std::string& text) {
  const auto n = murvo::parse_whole_number(text);
  if (!n || *n < 1) throw UsageError{"--limit must be a whole number of at least 1, not '" + text + "'"};
  return *n;
}

}  // namespace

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
      return {[id, dry_run](ChannelNode& node, const Output& o) { return provision(node, id, dry_run, o); }, dry_run};
    }
    return {[id, dry_run](ChannelNode& node, const Output& o) { return publish(node, id, dry_run, o); }, dry_run};
  }
  if (command == "swap") {
    SwapRequest request;
    request.dry_run = dry_run;
    request.retire = std::find(rest.begin(), rest.end(), "--retire") != rest.end();
    rest.erase(std::remove(rest.begin(), rest.end(), "--retire"), rest.end());
    if (rest.size() != 1 || rest[0].empty()) throw UsageError{"swap takes exactly one NODE_ADDRESS"};
    refuse_edge_blanks(rest[0], "NODE_ADDRESS");
    request.address = rest[0];
    return {[request](ChannelNode& node, const Output& o) { return swap(node, request, o); }, dry_run};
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
    return {[request](ChannelNode& node, const Output& o) { return status(node, request, o.out); }};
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
    return {[filter](ChannelNode& node, const Output& o) { return history(node, filter, o.out); }};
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
    return {[id, name, project](ChannelNode& node, const Output& o) { return info(node, id, name, project, o.out); }};
  }
  if (command == "key") {
    std::int64_t baolu = 1;
    if (rest.size() == 2 && rest[0] == "--baolu" && (rest[1] == "0" || rest[1] == "1")) {
      baolu = rest[1] == "1";
    } else if (!rest.empty()) {
      throw UsageError{"key takes only --baolu 0 or --baolu 1"};
    }
    return {[baolu](ChannelNode& node, const Output& o) { return key(node, baolu, o.out); }};
  }
  throw UsageError{"unknown command '" + command + "'"};
}

}  // namespace channelnode::ctl
