#include "murvonode/swap_report.h"

#include <utility>

namespace murvonode {

// A swap with no spare that also failed to republish gets both messages: the first asks for
// spares, the second for a look at Redis, and neither fixes the other.
std::vector<SwapFollowUp> swap_follow_ups(const std::string& old_ip, const channelnode::SwapOutcome& outcome,
                                          const channelnode::RepublicationFailed* republication_failure) {
  std::vector<SwapFollowUp> follow_ups;
  if (std::optional<SwapFollowUp> no_spare = channelnode::no_spare_follow_up(old_ip, outcome)) {
    follow_ups.push_back(std::move(*no_spare));
  }
  if (republication_failure != nullptr) follow_ups.push_back(channelnode::republication_follow_up(*republication_failure));
  return follow_ups;
}

}  // namespace murvonode
