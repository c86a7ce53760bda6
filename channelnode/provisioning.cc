// Channel provisioning: spare nodes on random ports and a fresh key for new channels.
#include <log4cplus/loggingmacros.h>

#include "channelnode/channel_node.h"
#include "channelnode/secure_random.h"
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

bool flag_is_set(const Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n != 0;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty() && *s != "0";
  return false;
}

}  // namespace

std::string ChannelNode::channel_key(const Value& is_baolu) {
  SecureRandom random;
  const std::size_t length = flag_is_set(is_baolu) ? kShortKeyLength : kLongKeyLength;
  std::string key;
  key.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    key.push_back(kKeyAlphabet[static_cast<std::size_t>(random.uniform(0, kKeyAlphabet.size() - 1))]);
  }
  return key;
}

void ChannelNode::InitNode(std::optional<std::int64_t> channel_id) {
  const auto logger = murvo::main_logger();
  const std::int64_t spare = inv::code(inv::NodeStatus::kSpare);
  const std::int64_t in_use = inv::code(inv::NodeStatus::kInUse);
  SecureRandom random;
  ScopedBlock block(*this);

  const bool one = channel_id && *channel_id != 0;
  const std::optional<Rows> channels =
      one ? mysql_select(inv::kSelectProvisionChannelById, {*channel_id, inv::kActiveChannel})
          : mysql_select(inv::kSelectUnprovisionedChannels, {inv::kActiveChannel});
  if (!channels) return;  // logged; nothing was written
  LOG4CPLUS_INFO(logger, murvo::render(*channels));

  std::vector<std::int64_t> provisioned;
  for (const Row& channel : *channels) {
    const auto* id = std::get_if<std::int64_t>(&channel.at("channel_id"));
    if (id == nullptr) continue;
    const Value& project = channel.at("project");

    const std::int64_t wanted = std::max<std::int64_t>(node_num, 0);
    std::optional<Rows> spares = mysql_select(inv::kSelectSpares, {spare, wanted});
    if (!spares) continue;  // logged; this channel keeps its key and rows as they were
    const std::string key = channel_key(channel.at("is_baolu"));
    LOG4CPLUS_INFO(logger, murvo::render(*spares));
    mysql_update(inv::kSetChannelKey, {key, *id});

    // A spare claimed by a concurrent swap or provisioning between the read and the claim is made
    // good from further spares, until the channel has its share or none is left.
    // A failing statement ends the loop: re-reading would return the same spares for ever.
    std::int64_t assigned = 0;
    bool failed = false;
    while (!failed && spares && !spares->empty()) {
      for (const Row& node : *spares) {
        const auto* ip = std::get_if<std::string>(&node.at("ip"));
        if (ip == nullptr) continue;
        const auto claimed = mysql_update(inv::kClaimNode, {in_use, *ip, spare});
        if (!claimed) {
          failed = true;
          break;
        }
        if (*claimed != 1) continue;
        const std::string port = std::to_string(random.uniform(kLowestPort, kHighestPort));
        if (!mysql_update(inv::kInsertChannelNode, {*id, *ip, port, project})) {
          mysql_update(inv::kSetNodeStatus, {spare, *ip});  // do not strand a node that serves nothing
          failed = true;
          break;
        }
        ++assigned;
      }
      if (failed || assigned >= wanted) break;
      spares = mysql_select(inv::kSelectSpares, {spare, wanted - assigned});
    }
    provisioned.push_back(*id);
  }

  for (std::int64_t id : provisioned) RsyncChannel(id);
}

}  // namespace channelnode
