#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inventory/inventory_session.h"
#include "common/redis_client.h"
#include "common/time_source.h"

namespace channelnode {

class PublicationLock;
class UnpublishedChannels;

// Where the route hashes live, as the settings give it.
struct RedisTarget {
  std::string host;
  std::string port;             // the setting's text, unconverted
  murvo::RedisOptions options;  // [redis] password, username and db; never logged
};

// Writes the channel URLs of active channels into their route hashes: one named by the channel
// id, one per domain, each channel under its publication lock (see publication_lock.h).
//
// Uses the session's scoped blocks and statement runners; one thread at a time, as the session.
// `session` and `time` must outlive the object.
class RoutePublication {
 public:
  struct Options {
    std::chrono::milliseconds redis_timeout{5000};  // connecting and each command
    std::chrono::seconds publication_lock_wait{10};
  };

  RoutePublication(InventorySession& session, murvo::TimeSource& time, RedisTarget redis, Options options);

  // Writes one active channel (or every active channel) into its route hashes. Throws
  // murvo::RedisError; a channel whose rows could not be read, or whose publication lock
  // statement failed, is passed over and the others written, then ChannelsNotPublished names
  // them; std::runtime_error when the list of active channels could not be read.
  void RsyncChannel(std::optional<std::int64_t> channel_id = std::nullopt);
  // RsyncChannel(id) for each id, in one pass: one Redis connection, one scoped block. The ids go
  // in rounds of kChannelsPerRound: the active channels among them read in one statement, their
  // publication locks offered for in one and held, their node rows read in one, and their hashes
  // written in two pipelines (the fields each holds, then a MULTI/EXEC per hash). A failed read
  // fails every channel of its round. An id listed twice is published twice. Connects to nothing
  // for an empty list. Throws murvo::RedisError, and writes nothing of the channel that met it nor
  // of those after it in its round; ChannelsNotPublished at the end, as RsyncChannel.
  void RsyncChannels(const std::vector<std::int64_t>& channel_ids);

  // How many channels one round of a publication reads, locks and writes together.
  static constexpr std::size_t kChannelsPerRound = 1024;

  const RedisTarget& redis() const { return redis_; }
  const Options& options() const { return options_; }

 private:
  struct Channel {
    std::int64_t id;
    std::string domain;
  };
  // Locks, reads and writes one round of channels, in the order given.
  void publish_round(murvo::RedisClient& redis, PublicationLock& lock, const std::vector<Channel>& channels,
                     bool record_each_read, UnpublishedChannels& unpublished);
  // Reads the rows of the channels of `held` (ascending ids, their locks held or gone without) and
  // writes those of `channels` among them, in order.
  void write_held(murvo::RedisClient& redis, const std::vector<Channel>& channels,
                  const std::vector<std::int64_t>& held, bool record_each_read, UnpublishedChannels& unpublished);

  InventorySession& session_;
  murvo::TimeSource& time_;
  const RedisTarget redis_;
  const Options options_;
};

}  // namespace channelnode
