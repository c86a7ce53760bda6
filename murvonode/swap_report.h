#pragma once

#include <optional>
#include <string>
#include <vector>

#include "inventory/swap_outcome.h"

namespace murvonode {

using channelnode::SwapFollowUp;

// What the chat hears after the threshold alert about the committed swap of `old_ip`, in order:
// `{ip}无备用节点，渠道{ids}仍指向该节点` when no spare took its place in the channels it served,
// then `渠道路由未能更新：{ids} {description}` when its republication failed with
// `republication_failure` (not null), naming the channels it left unwritten. Empty for a swap
// that moved every channel and republished them.
std::vector<SwapFollowUp> swap_follow_ups(const std::string& old_ip, const channelnode::SwapOutcome& outcome,
                                          const channelnode::RepublicationFailed* republication_failure);

}  // namespace murvonode
