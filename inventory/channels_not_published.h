#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace channelnode {

// A publication that went through every channel it was given but could not write some of them:
// their rows could not be read, or their publication lock statement failed (a lost connection).
// Their hashes are left as they were. what(): "channels 12,15 not published: channel 12: {the
// first failure}", the channels as an alert lists them.
class ChannelsNotPublished : public std::runtime_error {
 public:
  ChannelsNotPublished(std::vector<std::int64_t> channels, const std::string& description);
  // De-duplicated, ascending: all of them, however many the description shows.
  const std::vector<std::int64_t>& channels() const { return channels_; }

 private:
  std::vector<std::int64_t> channels_;
};

// Collects the channels a publication could not write as it goes, to fail with them at its end.
class UnpublishedChannels {
 public:
  // `failure`: what went wrong for this channel ("node rows not read: ..."); the first is kept.
  void add(std::int64_t channel_id, const std::string& failure);
  // Throws ChannelsNotPublished when any channel was added.
  void throw_if_any() const;

 private:
  std::vector<std::int64_t> channels_;
  std::string first_failure_;
};

}  // namespace channelnode
