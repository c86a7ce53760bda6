#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inventory/inventory_session.h"
#include "common/redis_client.h"
#include "common/time_source.h"

namespace channelnode {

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
  // RsyncChannel(id) for each id in turn, in one pass: one Redis connection, one scoped block,
  // the publication locks offered for a batch of channels per statement. An id listed twice is
  // published twice. Connects to nothing for an empty list. Throws murvo::RedisError, and stops
  // at the channel that met it; ChannelsNotPublished at the end, as RsyncChannel.
  void RsyncChannels(const std::vector<std::int64_t>& channel_ids);

  const RedisTarget& redis() const { return redis_; }
  const Options& options() const { return options_; }

 private:
  // Nothing when written; else why not (its rows could not be read).
  std::optional<std::string> publish_channel(murvo::RedisClient& redis, std::int64_t channel_id,
                                             const std::string& domain);
  void write_routes(murvo::RedisClient& redis, std::int64_t channel_id, const std::string& domain, const Rows& nodes);

  InventorySession& session_;
  murvo::TimeSource& time_;
  const RedisTarget redis_;
  const Options options_;
};

}  // namespace channelnode
