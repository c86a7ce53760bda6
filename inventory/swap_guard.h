#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace channelnode {

// What the guard decided for one watchdog cycle.
struct GuardDecision {
  bool hold = false;
  std::string alert;   // the one alert of a held cycle; empty when not held
  std::string reason;  // for the audit trail: the counts, or the reference check
};

// Decides, between judging the nodes of a cycle and acting on them, whether the cycle may swap.
// A checker whose own uplink fails finds every node unreachable; swapping them all would move every
// channel to spares it cannot judge either. So when the failing nodes are many (at least 3, and
// more than `max_share` percent of the nodes with a verdict) or no reference address answers, the
// cycle swaps none and says so once. The next cycle judges afresh. Fixed after construction.
class SwapGuard {
 public:
  static constexpr std::size_t kFewest = 3;
  static constexpr std::size_t kAddressesShown = 20;

  explicit SwapGuard(std::int64_t max_share) : max_share_(max_share) {}

  // `failing`: the addresses the cycle would swap, in the order read; `with_verdict`: the nodes
  // whose probe said something about the node (up, or failing on the far side), `failing`
  // among them: a node failing on our own side, cut off or left unjudged by a stop counts in
  // neither; `references_answered`: nothing when no reference check was made.
  GuardDecision decide(const std::vector<std::string>& failing, std::size_t with_verdict,
                       std::optional<bool> references_answered) const;
  // The same rule over the spare pool: when it holds, no spare of the cycle is set aside.
  GuardDecision decide_spares(std::size_t failing, std::size_t with_verdict) const;

 private:
  bool too_many(std::size_t failing, std::size_t with_verdict) const;

  const std::int64_t max_share_;
};

}  // namespace channelnode
