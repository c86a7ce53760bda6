#include "inventory/channels_not_published.h"

#include "inventory/swap_outcome.h"

namespace channelnode {

ChannelsNotPublished::ChannelsNotPublished(std::vector<std::int64_t> channels, const std::string& description)
    : std::runtime_error(description), channels_(unique_ascending(std::move(channels))) {}

void UnpublishedChannels::add(std::int64_t channel_id, const std::string& failure) {
  if (channels_.empty()) first_failure_ = "channel " + std::to_string(channel_id) + ": " + failure;
  channels_.push_back(channel_id);
}

void UnpublishedChannels::throw_if_any() const {
  if (channels_.empty()) return;
  throw ChannelsNotPublished(channels_, "channels " + alert_channel_list(channels_) + " not published: " + first_failure_);
}

}  // namespace channelnode
