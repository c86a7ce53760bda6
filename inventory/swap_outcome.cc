#include "inventory/swap_outcome.h"

#include <algorithm>

namespace channelnode {

std::vector<std::int64_t> unique_ascending(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string channel_list(const std::vector<std::int64_t>& channels) {
  std::string out;
  for (const std::int64_t id : unique_ascending(channels)) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

std::string alert_channel_list(const std::vector<std::int64_t>& channels) {
  std::vector<std::int64_t> ids = unique_ascending(channels);
  if (ids.size() <= kAlertChannelLimit) return channel_list(ids);
  const std::size_t all = ids.size();
  ids.resize(kAlertChannelLimit);
  return channel_list(ids) + " 等" + std::to_string(all) + "个";
}

namespace {

SwapFollowUp naming_channels(const std::string& before, const std::vector<std::int64_t>& channels,
                             const std::string& after) {
  return {before + alert_channel_list(channels) + after, before + channel_list(channels) + after};
}

}  // namespace

std::optional<SwapFollowUp> no_spare_follow_up(const std::string& old_ip, const SwapOutcome& outcome) {
  if (outcome.spare || outcome.channels.empty()) return std::nullopt;
  return naming_channels(old_ip + "无备用节点，渠道", outcome.channels, "仍指向该节点");
}

SwapFollowUp republication_follow_up(const RepublicationFailed& failure) {
  return naming_channels("渠道路由未能更新：", failure.channels(), std::string(" ") + failure.what());
}

}  // namespace channelnode
