#include "channelnode/channelctl.h"

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "channelnode/channel_node.h"
#include "common/logging_setup.h"
#include "common/mysql_client.h"
#include "common/settings.h"

namespace channelnode {
namespace {

constexpr const char* kUsageLine = "usage: channelctl {provision [CHANNEL_ID] | publish [CHANNEL_ID] | swap NODE_ADDRESS | "
                                   "info [--id N] [--name NAME] [--project P] | key [--baolu 0|1] | --help}";

constexpr const char* kHelp = R"(channelctl: administer channels, nodes and route hashes of the inventory.
Reads ./config.conf and ./logging.conf, as murvonode and channelnode do.

  channelctl provision [CHANNEL_ID]
      Give every active channel without nodes (or the one active channel CHANNEL_ID, even if it
      has nodes) up to node_num spare nodes on random ports 12000-13000 and a new channel key,
      then publish its route hashes.
  channelctl publish [CHANNEL_ID]
      Rewrite the route hashes (by channel id and by domain) of every active channel, or of one.
  channelctl swap NODE_ADDRESS
      Replace the node NODE_ADDRESS by a spare node in every channel it serves, retire it, and
      republish those channels.
  channelctl info [--id N] [--name NAME] [--project P]
      Print channels, one JSON object per line. The first selector given wins (id, then name,
      then project); with none, every channel, active or not.
  channelctl key [--baolu 0|1]
      Print a new random channel key: 211 characters with --baolu 1 (the default), 220 with 0.
  channelctl --help
      This text.

Exit status: 0 on success, 1 on a failure (including any statement that failed; see the log),
64 on a usage error.
)";

struct UsageError {
  std::string message;
};

std::int64_t parse_id(const std::string& text, const char* what) {
  const auto id = murvo::parse_whole_number(text);
  if (!id) throw UsageError{std::string(what) + " must be a whole number, not '" + text + "'"};
  return *id;
}

nlohmann::ordered_json to_json(const Row& row) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : row) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
      object[name] = *n;
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      object[name] = *s;
    } else {
      object[name] = nullptr;
    }
  }
  return object;
}

// What a subcommand asks of the node manager, once its arguments have been checked.
using Operation = std::function<void(ChannelNode&, std::ostream& out)>;

Operation parse(const std::vector<std::string>& args) {
  const std::string& command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());

  if (command == "provision" || command == "publish") {
    if (rest.size() > 1) throw UsageError{command + " takes at most one CHANNEL_ID"};
    std::optional<std::int64_t> id;
    if (!rest.empty()) id = parse_id(rest[0], "CHANNEL_ID");
    if (command == "provision") return [id](ChannelNode& node, std::ostream&) { node.InitNode(id); };
    return [id](ChannelNode& node, std::ostream&) { node.RsyncChannel(id); };
  }
  if (command == "swap") {
    if (rest.size() != 1 || rest[0].empty()) throw UsageError{"swap takes exactly one NODE_ADDRESS"};
    if (rest[0].rfind("http", 0) == 0) throw UsageError{"swap takes a node address, not a URL"};
    return [address = rest[0]](ChannelNode& node, std::ostream&) { node.UpdateUrl(address); };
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
    return [id, name, project](ChannelNode& node, std::ostream& out) {
      const auto rows = node.get_channel_info(id, name, project);
      if (!rows) return;  // the failed statement is counted and reported
      for (const Row& row : *rows) {
        out << to_json(row).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
      }
    };
  }
  if (command == "key") {
    std::int64_t baolu = 1;
    if (rest.size() == 2 && rest[0] == "--baolu" && (rest[1] == "0" || rest[1] == "1")) {
      baolu = rest[1] == "1";
    } else if (!rest.empty()) {
      throw UsageError{"key takes only --baolu 0 or --baolu 1"};
    }
    return [baolu](ChannelNode& node, std::ostream& out) { out << node.channel_key(baolu) << '\n'; };
  }
  throw UsageError{"unknown command '" + command + "'"};
}

}  // namespace

int run_channelctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, murvo::TimeSource& time) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    out << kHelp;
    return kCtlOk;
  }
  Operation operation;
  try {
    if (args.empty()) throw UsageError{"no command given"};
    operation = parse(args);
  } catch (const UsageError& e) {
    err << "channelctl: " << e.message << "\n" << kUsageLine << "\n";
    return kCtlUsage;
  }

  try {
    murvo::configure_logging("logging.conf");
    ChannelNode node(time);
    operation(node, out);
    out.flush();
    if (node.failed_statements() > 0) {
      err << "channelctl: " << args[0] << ": " << node.failed_statements() << " statement(s) failed; see the log\n";
      return kCtlFailed;
    }
    return kCtlOk;
  } catch (const murvo::db::DbError& e) {
    err << "channelctl: " << args[0] << ": " << e.describe() << "\n";
  } catch (const std::exception& e) {
    err << "channelctl: " << args[0] << ": " << e.what() << "\n";
  }
  return kCtlFailed;
}

}  // namespace channelnode
