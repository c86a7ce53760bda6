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

}  // namespace channelnode
