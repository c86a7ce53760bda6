// Node swap: a spare node takes a failed node address's place in every channel it serves.
#include <log4cplus/loggingmacros.h>

#include "channelnode/channel_node.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/text_render.h"

namespace channelnode {
namespace {
namespace inv = murvo::inventory;
}  // namespace

// Reading the first spare and marking it in use are two statements, so two swaps (in two
// workers, or the scheduler and the watchdog) could both read the same spare and hand it to two
// channels. The mark is therefore a conditional claim: only the caller whose UPDATE changed the
// row owns the spare; a loser reads the next one.
std::optional<std::string> ChannelNode::claim_spare(const std::string& old_ip) {
  const std::int64_t spare = inv::code(inv::NodeStatus::kSpare);
  while (true) {
    const std::optional<Rows> rows = mysql_select(inv::kSelectFirstSpare, {spare, old_ip});
    if (!rows || rows->empty()) return std::nullopt;  // a failed read counts as no spare
    const auto* ip = std::get_if<std::string>(&rows->front().at("ip"));
    if (ip == nullptr) return std::nullopt;
    const auto claimed = mysql_update(inv::kClaimNode, {inv::code(inv::NodeStatus::kInUse), *ip, spare});
    if (!claimed) return std::nullopt;  // logged; do not spin on a failing statement
    if (*claimed == 1) return *ip;
  }
}

void ChannelNode::UpdateUrl(const std::string& old_ip) {
  const auto logger = murvo::main_logger();
  std::optional<Rows> affected;
  {
    ScopedBlock block(*this);
    const std::optional<std::string> spare = claim_spare(old_ip);
    affected = mysql_select(inv::kSelectChannelsOfNode, {old_ip});
    if (affected) {
      LOG4CPLUS_INFO(logger, "更换节点渠道：" << murvo::render(*affected));
    }
    if (spare) {
      const auto moved = mysql_update(inv::kMoveChannelNodes, {*spare, old_ip});
      // Nothing moved: the address served no channel, or a concurrent swap of the same address
      // moved its rows first. A spare left in use would serve nothing and never come back.
      if (!moved || *moved == 0) {
        mysql_update(inv::kSetNodeStatus, {inv::code(inv::NodeStatus::kSpare), *spare});
      }
    }
    mysql_update(inv::kSetNodeStatus, {inv::code(inv::NodeStatus::kRetired), old_ip});
  }
  if (!affected) {
    LOG4CPLUS_ERROR(logger, "channels served by " << old_ip << " could not be read; their route hashes were not republished");
    return;
  }
  for (const Row& row : *affected) {
    if (const auto* id = std::get_if<std::int64_t>(&row.at("channel_id"))) RsyncChannel(*id);
  }
}

}  // namespace channelnode
