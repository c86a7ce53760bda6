#include "inventory/swap_guard.h"

namespace channelnode {

bool SwapGuard::too_many(std::size_t failing, std::size_t with_verdict) const {
  return failing >= kFewest &&
         static_cast<std::int64_t>(failing) * 100 > max_share_ * static_cast<std::int64_t>(with_verdict);
}

GuardDecision SwapGuard::decide_spares(std::size_t failing, std::size_t with_verdict) const {
  GuardDecision decision;
  if (!too_many(failing, with_verdict)) return decision;
  decision.hold = true;
  decision.alert = "检测异常：本轮" + std::to_string(failing) + "/" + std::to_string(with_verdict) + "个备用节点不通，超过" +
                   std::to_string(max_share_) + "%，未移出备用池";
  decision.reason = std::to_string(failing) + "/" + std::to_string(with_verdict) + " spares failing, over " +
                    std::to_string(max_share_) + "%";
  return decision;
}

GuardDecision SwapGuard::decide(const std::vector<std::string>& failing, std::size_t with_verdict,
                                std::optional<bool> references_answered) const {
  GuardDecision decision;
  if (failing.empty()) return decision;
  if (references_answered && !*references_answered) {
    decision.hold = true;
    decision.alert = "检测异常：参考地址均不可达，本轮未更换节点";
    decision.reason = "no reference address answered; " + std::to_string(failing.size()) + "/" +
                      std::to_string(with_verdict) + " nodes in use failing";
    return decision;
  }
  if (!too_many(failing.size(), with_verdict)) return decision;

  std::string shown;
  for (std::size_t i = 0; i < failing.size() && i < kAddressesShown; ++i) {
    if (i > 0) shown += ',';
    shown += failing[i];
  }
  if (failing.size() > kAddressesShown) shown += " 等" + std::to_string(failing.size()) + "个";
  decision.hold = true;
  decision.alert = "检测异常：本轮" + std::to_string(failing.size()) + "/" + std::to_string(with_verdict) + "个在用节点不通，超过" +
                   std::to_string(max_share_) + "%，本轮未更换节点：" + shown;
  decision.reason = std::to_string(failing.size()) + "/" + std::to_string(with_verdict) + " nodes in use failing, over " +
                    std::to_string(max_share_) + "%";
  return decision;
}

}  // namespace channelnode
