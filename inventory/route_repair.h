#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inventory/inventory_session.h"
#include "inventory/route_layout.h"
#include "inventory/route_publication.h"
#include "common/time_source.h"

namespace murvo {
class RedisClient;
}

namespace channelnode {

class Fence;

// Route hashes read per round trip (one HGETALL pipeline): few round trips, and a batch of
// answers that stays small in memory.
inline constexpr std::size_t kRouteHashesPerRoundTrip = 1000;

// How one route hash differs from what its channel's node rows give.
struct HashDifference {
  enum class Kind {
    kMissing,    // no such key
    kOtherType,  // the key holds something other than a hash
    kFields,     // a hash with other fields or values
  };
  std::string hash;
  Kind kind = Kind::kFields;
  // For kFields, what differs, by field name only, never a value (the URLs hold the channel key):
  // "url2 differs, url3 missing, extra field foo".
  std::string fields;

  bool operator==(const HashDifference&) const = default;
};

// The differing hashes that one channel's publication writes, in the order it writes them.
struct ChannelDifference {
  std::int64_t channel_id = 0;
  std::vector<HashDifference> hashes;

  bool operator==(const ChannelDifference&) const = default;
};

// One line for a log record or an audit entry, with hash and field names only:
// "hash 12 missing; hash a.example: url2 differs, extra field foo". Odd bytes in a name are shown
// as \xNN and a very long name is cut short.
std::string describe(const std::vector<HashDifference>& hashes);

struct RouteComparison {
  std::size_t channels_compared = 0;  // active channels for which a publication writes URLs
  std::size_t hashes_compared = 0;
  // Channels with a differing hash, in the order a publication of every channel walks them.
  std::vector<ChannelDifference> differing;
  // Node rows of active channels that publication leaves out, in that order too.
  std::vector<UnusableRow> unusable_rows;
};

struct RepairedChannel {
  std::int64_t channel_id = 0;
  std::string what_differed;  // describe() of the hashes rewritten, as logged
};

struct RouteRepairReport {
  std::size_t channels_compared = 0;
  std::size_t hashes_compared = 0;
  std::size_t hashes_repaired = 0;
  std::vector<RepairedChannel> repaired;  // in the order they were repaired
};

// Brings the route hashes back to what a publication of every active channel would leave: after
// a republication that failed half-way, or a Redis server that restarted empty.
//
// What each hash should hold is what publication writes (see route_layout.h): for every active
// channel with at least one URL, its id hash and one hash per domain piece hold exactly the fields
// url1..urlN, with the URLs of its usable node rows (unusable_because() in route_layout.h decides,
// as for publication). The rows come in the database's order, so a hash
// with the same URLs in other fields matches. A hash that several channels name belongs to the
// channel whose publication writes it last, walking the channels in publication's order.
// Channels without URLs and inactive channels are left alone, as publication leaves them.
//
// Uses the session's scoped block and statement runners; one thread at a time, as the session.
// `session` and `time` must outlive the object.
class RouteRepair {
 public:
  // Takes the Redis time-out and the wait for a channel's publication lock from the
  // publication's `options`; `fence`, if any, is checked before each channel's rewrite.
  RouteRepair(InventorySession& session, murvo::TimeSource& time, RedisTarget redis,
              const RoutePublication::Options& options = {}, std::shared_ptr<const Fence> fence = nullptr);

  // Reads every active channel's rows (one statement besides the channel list) and every route
  // hash (in pipelined batches), and says which hashes differ. Writes nothing. Throws
  // std::runtime_error when a read gives nothing (the failure is logged by mysql_select),
  // murvo::RedisError when Redis fails, and what the pool throws when it lends no connection.
  [[nodiscard]] RouteComparison compare();

  // Compares, then for each channel with a differing hash, under that channel's publication lock,
  // reads its rows again (a swap may have changed them meanwhile) and rewrites each of those
  // hashes whole (delete, then every field, in one transaction) from what they give now. Logs
  // "route hashes of channel {id} repaired: {describe()}" at info level for each. A channel that
  // has no URL any more, or is no longer active, is left alone; so is a hash it no longer names.
  // Throws what compare() throws, before anything is written; a failed read of one channel's rows,
  // or a failed statement for its publication lock, ends the run there, with the channels before
  // it repaired.
  RouteRepairReport run();

 private:
  RouteComparison compare_in_block(murvo::RedisClient& redis);

  InventorySession& session_;
  murvo::TimeSource& time_;
  const RedisTarget redis_;
  const std::chrono::milliseconds redis_timeout_;
  const std::chrono::seconds lock_wait_;
  const std::shared_ptr<const Fence> fence_;  // checked before each channel's rewrite
};

}  // namespace channelnode
