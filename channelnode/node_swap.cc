// Node swap: a spare node takes a failed node address's place in every channel it serves.
#include <log4cplus/loggingmacros.h>

#include "channelnode/channel_node.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/text_render.h"

namespace channelnode {
namespace {
namespace inv = murvo::inventory;

// The claim of the spare, the move of the rows and the retirement are one unit. Run one by one, a
// connection lost between them (the database stopping while the move waits, say) leaves the spare
// claimed and no row moved to it: in use, serving nothing, and never again a spare. The server
// rolls back the transaction of a lost connection, so such a swap leaves no trace and the next
// check swaps the node again. READ COMMITTED, because the claim's retry must see spares that other
// swaps took meanwhile: under a repeatable read it would be shown the same spare for ever.
// A failed statement inside is logged by mysql_update and the unit goes on, as without it.
class SwapTransaction {
 public:
  explicit SwapTransaction(ChannelNode& node) : node_(node) {
    open_ = node_.mysql_update("SET TRANSACTION ISOLATION LEVEL READ COMMITTED") &&
            node_.mysql_update("START TRANSACTION");
  }
  // Left by an exception: the block's connection goes back to the pool with nothing pending.
  ~SwapTransaction() {
    if (open_) node_.mysql_update("ROLLBACK");
  }
  SwapTransaction(const SwapTransaction&) = delete;
  SwapTransaction& operator=(const SwapTransaction&) = delete;

  void commit() {
    if (open_) node_.mysql_update("COMMIT");
    open_ = false;
  }

 private:
  ChannelNode& node_;
  bool open_ = false;
};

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
    affected = mysql_select(inv::kSelectChannelsOfNode, {old_ip});
    if (affected) {
      LOG4CPLUS_INFO(logger, "更换节点渠道：" << murvo::render(*affected));
    }
    SwapTransaction unit(*this);
    // A spare is claimed only for rows to move (or when they could not be read): a second swap of
    // an address already swapped claims nothing, and no other swap waits on a claim made for nothing.
    const std::optional<std::string> spare = affected && affected->empty() ? std::nullopt : claim_spare(old_ip);
    if (spare) {
      const auto moved = mysql_update(inv::kMoveChannelNodes, {*spare, old_ip});
      // Nothing moved: another swap of the address moved the rows since they were read. A spare
      // left in use would serve nothing and never come back.
      if (!moved || *moved == 0) {
        mysql_update(inv::kSetNodeStatus, {inv::code(inv::NodeStatus::kSpare), *spare});
      }
    }
    mysql_update(inv::kSetNodeStatus, {inv::code(inv::NodeStatus::kRetired), old_ip});
    unit.commit();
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
