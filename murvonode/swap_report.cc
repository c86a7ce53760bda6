#include "murvonode/swap_report.h"

#include <cstdint>

namespace murvonode {
namespace {

// The alert and its record differ only in how many channel ids they write.
template <typename Text>
SwapFollowUp follow_up(const std::vector<std::int64_t>& channels, Text text) {
  return SwapFollowUp{text(channelnode::alert_channel_list(channels)), text(channelnode::channel_list(channels))};
}

}  // namespace

// A swap with no spare that also failed to republish gets both messages: the first asks for
// spares, the second for a look at Redis, and neither fixes the other.
std::vector<SwapFollowUp> swap_follow_ups(const std::string& old_ip, const channelnode::SwapOutcome& outcome,
                                          const channelnode::RepublicationFailed* republication_failure) {
  std::vector<SwapFollowUp> follow_ups;
  if (!outcome.spare && !outcome.channels.empty()) {
    follow_ups.push_back(follow_up(outcome.channels, [&old_ip](const std::string& ids) {
      return old_ip + "无备用节点，渠道" + ids + "仍指向该节点";
    }));
  }
  if (republication_failure != nullptr) {
    const std::string description = republication_failure->what();
    follow_ups.push_back(follow_up(republication_failure->channels(), [&description](const std::string& ids) {
      return "渠道路由未能更新：" + ids + " " + description;
    }));
  }
  return follow_ups;
}

}  // namespace murvonode
