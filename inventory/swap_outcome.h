#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// What a swap gives back, and how its channels are written in alerts and records: shared by the
// swap, the publication that names what it could not write, and the programs that report both.
namespace channelnode {

// What a committed swap did: the spare that took the failed address's place (nothing when no
// spare was left, or none was needed because the address served no channel), and the channels
// the address served, de-duplicated and ascending.
struct SwapOutcome {
  std::optional<std::string> spare;
  std::vector<std::int64_t> channels;
};

// The swap's unit was rolled back: nothing was retired, no row moved, no spare taken. The
// failed node stays in use, so the next check tries again. what() describes the failure.
class SwapFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The swap committed, but republishing its channels failed: the inventory changed and the route
// hashes of channels() may still name the old address. channels(): those a publication could not
// write (their rows or their lock could not be read), or all of the swap's when Redis failed
// part-way; ascending, each once. what() is the publication's failure.
class RepublicationFailed : public std::runtime_error {
 public:
  RepublicationFailed(SwapOutcome outcome, const std::string& description)
      : RepublicationFailed(outcome, outcome.channels, description) {}
  RepublicationFailed(SwapOutcome outcome, std::vector<std::int64_t> channels, const std::string& description)
      : std::runtime_error(description), outcome_(std::move(outcome)), channels_(std::move(channels)) {}
  const SwapOutcome& outcome() const { return outcome_; }
  const std::vector<std::int64_t>& channels() const { return channels_; }

 private:
  SwapOutcome outcome_;
  std::vector<std::int64_t> channels_;
};

std::vector<std::int64_t> unique_ascending(std::vector<std::int64_t> ids);

// Channel ids as alerts write them: ascending, each once, joined by ",".
std::string channel_list(const std::vector<std::int64_t>& channels);

// An alert names at most this many channels; the error record beside it names them all.
inline constexpr std::size_t kAlertChannelLimit = 50;

// channel_list for an alert's text: the first kAlertChannelLimit ids, then " 等{n}个" with n the
// number of all the ids, so a node serving a thousand channels still gets a message the chat
// accepts.
std::string alert_channel_list(const std::vector<std::int64_t>& channels);

// One message about a committed swap that left channels naming the failed address: the alert
// names at most kAlertChannelLimit channels, the error record beside it names them all.
struct SwapFollowUp {
  std::string alert;
  std::string record;
};

// `{ip}无备用节点，渠道{ids}仍指向该节点` when no spare took `old_ip`'s place in the channels it
// served; nothing otherwise.
std::optional<SwapFollowUp> no_spare_follow_up(const std::string& old_ip, const SwapOutcome& outcome);

// `渠道路由未能更新：{ids} {description}`, naming the channels the republication left unwritten.
SwapFollowUp republication_follow_up(const RepublicationFailed& failure);

}  // namespace channelnode
