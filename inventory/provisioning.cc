// Channel provisioning: spare nodes on random ports and a fresh key for new channels.
#include "inventory/provisioning.h"

#include <algorithm>

#include <log4cplus/loggingmacros.h>

#include "inventory/secure_random.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/text_render.h"

namespace channelnode {
namespace {

namespace inv = murvo::inventory;

constexpr std::string_view kKeyAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kShortKeyLength = 211;
constexpr std::size_t kLongKeyLength = 220;
constexpr std::int64_t kLowestPort = 12000;
constexpr std::int64_t kHighestPort = 13000;

// Why a channel got fewer nodes than node_num.
constexpr const char* kNoSpareLeft = "no spare left";
constexpr const char* kStatementFailed = "a statement failed; see the log";
constexpr const char* kSparesUnread = "the spares could not be read; see the log";

bool flag_is_set(const Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n != 0;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty() && *s != "0";
  return false;
}

// One node's claim, its channel_node row and its event commit together or not at all: a failure
// between them leaves the node spare, with no row and no event naming it.
class NodeGrant {
 public:
  explicit NodeGrant(InventorySession& session) : session_(session) {
    open_ = session_.mysql_update("START TRANSACTION").has_value();
  }
  // A connection that is gone has nothing pending: the server rolled it back.
  ~NodeGrant() {
    if (!open_) return;
    try {
      session_.cursor->run("ROLLBACK");
    } catch (const murvo::db::DbError&) {
    }
  }
  NodeGrant(const NodeGrant&) = delete;
  NodeGrant& operator=(const NodeGrant&) = delete;

  bool open() const { return open_; }
  // False when the COMMIT failed (logged): the server has then rolled the grant back.
  bool commit() {
    open_ = false;
    return session_.mysql_update("COMMIT").has_value();
  }

 private:
  InventorySession& session_;
  bool open_ = false;
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

Provisioning::Provisioning(InventorySession& session, const AuditTrail& audit, RoutePublication& publication,
                           SpareCheck& spare_check, std::int64_t node_num, bool dry_run)
    : session_(session),
      audit_(audit),
      publication_(publication),
      spare_check_(spare_check),
      node_num_(node_num),
      dry_run_(dry_run) {}

std::string Provisioning::channel_key(const Value& is_baolu) {
  SecureRandom random;
  const std::size_t length = flag_is_set(is_baolu) ? kShortKeyLength : kLongKeyLength;
  std::string key;
  key.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    key.push_back(kKeyAlphabet[static_cast<std::size_t>(random.uniform(0, kKeyAlphabet.size() - 1))]);
  }
  return key;
}

void Provisioning::InitNode(std::optional<std::int64_t> channel_id) {
  const std::vector<ProvisionedChannel> granted = assign_nodes(channel_id);
  if (dry_run_) return;
  for (const ProvisionedChannel& channel : granted) {
    if (!channel.untouched) publication_.RsyncChannel(channel.channel_id);
  }
}

std::vector<ProvisionedChannel> Provisioning::assign_nodes(std::optional<std::int64_t> channel_id) {
  const auto logger = murvo::main_logger();
  const std::int64_t spare = inv::code(inv::NodeStatus::kSpare);
  const std::int64_t in_use = inv::code(inv::NodeStatus::kInUse);
  SecureRandom random;
  ScopedBlock block(session_);

  const bool one = channel_id && *channel_id != 0;
  const std::optional<Rows> channels =
      one ? session_.mysql_select(inv::kSelectProvisionChannelById, {*channel_id, inv::kActiveChannel})
          : session_.mysql_select(inv::kSelectUnprovisionedChannels, {inv::kActiveChannel});
  if (!channels) return {};  // logged; nothing was written
  LOG4CPLUS_INFO(logger, murvo::render(*channels));

  const std::string reason = audit_.actor() == "channelctl" ? "channelctl " + effective_user() : audit_.actor();
  std::vector<std::string> planned;  // dry run: the spares an earlier channel of the plan takes
  std::vector<ProvisionedChannel> provisioned;
  for (const Row& channel : *channels) {
    const auto* id = std::get_if<std::int64_t>(&channel.at("channel_id"));
    if (id == nullptr) continue;
    const Value& project = channel.at("project");
    const std::int64_t wanted = std::max<std::int64_t>(node_num_, 0);
    ProvisionedChannel& result = provisioned.emplace_back();
    result.channel_id = *id;
    result.wanted = wanted;

    SpareSearch search(spare_check_, "channel " + std::to_string(*id));
    if (dry_run_) {
      // Nothing is claimed nor set aside, so the spares of earlier channels, and those that failed
      // their check, are read again and passed over.
      std::vector<std::string> ips, ports;
      bool unread = false;
      while (static_cast<std::int64_t>(ips.size()) < wanted) {
        const auto limit = wanted + static_cast<std::int64_t>(planned.size());
        const std::optional<Rows> spares = session_.mysql_select(inv::kSelectSpares, {spare, limit});
        if (!spares) {
          unread = true;
          break;
        }
        LOG4CPLUS_INFO(logger, murvo::render(*spares));
        bool offered = false;
        for (const Row& node : *spares) {
          const auto* ip = std::get_if<std::string>(&node.at("ip"));
          if (ip == nullptr || std::find(planned.begin(), planned.end(), *ip) != planned.end()) continue;
          if (static_cast<std::int64_t>(ips.size()) >= wanted) break;
          offered = true;
          planned.push_back(*ip);
          if (!search.admit(*ip)) continue;
          ips.push_back(*ip);
          ports.push_back(std::to_string(random.uniform(kLowestPort, kHighestPort)));
          result.nodes.emplace_back(ips.back(), ports.back());
        }
        if (!offered || static_cast<std::int64_t>(spares->size()) < limit) break;
      }
      if (unread && ips.empty()) {
        result.untouched = true;
        result.shortfall = kSparesUnread;
        continue;
      }
      if (static_cast<std::int64_t>(ips.size()) < wanted) result.shortfall = kNoSpareLeft;
      if (ips.empty()) {
        LOG4CPLUS_INFO(logger, "dry run: would give channel " << *id << " a new key and no nodes");
      } else {
        LOG4CPLUS_INFO(logger, "dry run: would give channel " << *id << " nodes " << joined(ips) << " on ports "
                                                              << joined(ports));
      }
      continue;
    }

    std::optional<Rows> spares = session_.mysql_select(inv::kSelectSpares, {spare, wanted});
    if (!spares) {  // logged; this channel keeps its key and rows as they were
      result.untouched = true;
      result.shortfall = kSparesUnread;
      continue;
    }
    const std::string key = channel_key(channel.at("is_baolu"));
    LOG4CPLUS_INFO(logger, murvo::render(*spares));
    if (session_.mysql_update(inv::kSetChannelKey, {key, *id})) {
      // The old key stops working at once, whether or not a node follows: the trail says when.
      NodeEvent replaced;
      replaced.event = "key_replaced";
      replaced.channels = std::vector<std::int64_t>{*id};
      replaced.reason = reason;
      audit_.record_alone(*session_.cursor, replaced);
    }

    // A spare claimed by a concurrent swap or provisioning between the read and the claim is made
    // good from further spares, until the channel has its share or none is left.
    // A failing statement ends the loop: re-reading would return the same spares for ever.
    // A spare that failed its check and is still spare (its setting aside failed) is passed over.
    std::int64_t assigned = 0;
    bool failed = false;
    std::vector<std::string> rejected;
    while (!failed && spares && !spares->empty()) {
      bool offered = false;
      for (const Row& node : *spares) {
        const auto* ip = std::get_if<std::string>(&node.at("ip"));
        if (ip == nullptr || std::find(rejected.begin(), rejected.end(), *ip) != rejected.end()) continue;
        offered = true;
        if (!search.admit(*ip)) {
          rejected.push_back(*ip);
          continue;
        }
        NodeGrant grant(session_);
        if (!grant.open()) {
          failed = true;
          break;
        }
        const auto claimed = session_.mysql_update(inv::kClaimNode, {in_use, *ip, spare});
        if (!claimed) {
          failed = true;
          break;
        }
        if (*claimed != 1) continue;
        const std::string port = std::to_string(random.uniform(kLowestPort, kHighestPort));
        if (!session_.mysql_update(inv::kInsertChannelNode, {*id, *ip, port, project})) {
          failed = true;
          break;
        }
        NodeEvent event;
        event.event = "provisioned";
        event.node_ip = *ip;
        event.channels = std::vector<std::int64_t>{*id};
        event.reason = reason;
        try {
          audit_.record_in(*session_.cursor, event);
        } catch (const murvo::db::DbError& e) {
          session_.count_failed_statement();
          LOG4CPLUS_ERROR(logger, "audit trail: provisioned of " << *ip << " not recorded: " << e.describe());
          failed = true;
          break;
        }
        if (!grant.commit()) {
          failed = true;
          break;
        }
        ++assigned;
        result.nodes.emplace_back(*ip, port);
      }
      if (failed || assigned >= wanted || !offered) break;
      spares = session_.mysql_select(inv::kSelectSpares,
                                     {spare, wanted - assigned + static_cast<std::int64_t>(rejected.size())});
    }
    // A failed re-read of the spares also ends the loop, with fewer nodes than wanted.
    if (assigned < wanted) result.shortfall = failed || !spares ? kStatementFailed : kNoSpareLeft;
  }

  if (dry_run_ && provisioned.empty()) LOG4CPLUS_INFO(logger, "dry run: would provision no channel");
  return provisioned;
}

}  // namespace channelnode
