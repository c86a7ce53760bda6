// Route publication: the channel URLs of active channels into their route hashes in Redis.
#include "inventory/route_publication.h"

#include <algorithm>
#include <span>
#include <stdexcept>

#include <log4cplus/loggingmacros.h>

#include "inventory/channels_not_published.h"
#include "inventory/publication_lock.h"
#include "inventory/route_layout.h"
#include "inventory/unusable_rows.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/redis_client.h"

namespace channelnode {
namespace {

namespace inv = murvo::inventory;

bool is_null_column(const Row& row, std::string_view column) {
  const Value* v = row.find(column);
  return v == nullptr || murvo::db::is_null(*v);
}

struct Channel {
  std::int64_t id;
  std::string domain;
};

// Rows of channel_id and domain, as the channel reads give them.
void append_channels(const Rows& rows, std::vector<Channel>& channels) {
  for (const Row& row : rows) {
    const auto* id = std::get_if<std::int64_t>(&row.at("channel_id"));
    if (id == nullptr) continue;  // the key column is never NULL
    channels.push_back({*id, column_text(row, "domain")});
  }
}

// Offers for the locks of one batch at once, then writes each channel in turn under its own.
// `publish` writes one channel and says why it could not; a channel whose lock statement failed
// is not written, since its rows could not be read on that connection either.
template <typename Publish>
void publish_batch(PublicationLock& lock, std::span<const Channel> batch, UnpublishedChannels& unpublished,
                   const Publish& publish) {
  std::vector<std::int64_t> ids;
  ids.reserve(batch.size());
  for (const Channel& channel : batch) ids.push_back(channel.id);
  lock.offer(ids);
  for (const Channel& channel : batch) {
    if (const std::optional<std::string> failure = lock.hold(channel.id)) {
      unpublished.add(channel.id, "publication lock failed: " + *failure);
      continue;
    }
    if (const std::optional<std::string> failure = publish(channel)) unpublished.add(channel.id, *failure);
  }
}

// One DEBUG record per batch of reads, not per read: 20,000 channels would write 20,000 records of
// the same statement, several megabytes of log per publication.
void record_reads(std::string_view sql, std::size_t channels) {
  LOG4CPLUS_DEBUG(murvo::main_logger(),
                  "开始查询" << sql << " for " << channels << (channels == 1 ? " channel" : " channels"));
}

}  // namespace

RoutePublication::RoutePublication(InventorySession& session, murvo::TimeSource& time, RedisTarget redis,
                                   Options options)
    : session_(session), time_(time), redis_(std::move(redis)), options_(options) {}

// Every channel of a publication is written through one Redis connection and one pooled
// connection, whose session holds the publication locks; a channel's locks are offered for a
// batch at a time. A channel that cannot be written is passed over and named at the end.
void RoutePublication::RsyncChannel(std::optional<std::int64_t> channel_id) {
  if (channel_id && *channel_id != 0) {
    RsyncChannels({*channel_id});
    return;
  }
  murvo::RedisClient redis(redis_.host, redis_.port, redis_.options, options_.redis_timeout);
  ScopedBlock block(session_);
  const std::optional<Rows> rows = session_.mysql_select(inv::kSelectActiveChannels, {inv::kActiveChannel});
  if (!rows) throw std::runtime_error("the active channels could not be read; nothing published (see the log)");
  std::vector<Channel> channels;
  channels.reserve(rows->size());
  append_channels(*rows, channels);
  UnpublishedChannels unpublished;
  {
    PublicationLock lock(session_.cursor, options_.publication_lock_wait, "publishing", &time_);
    const std::span<const Channel> all(channels);
    for (std::size_t first = 0; first < all.size(); first += kChannelsPerLockStatement) {
      const std::span<const Channel> batch = all.subspan(first, std::min(kChannelsPerLockStatement, all.size() - first));
      record_reads(inv::kSelectChannelRoutes, batch.size());
      publish_batch(lock, batch, unpublished, [&](const Channel& channel) -> std::optional<std::string> {
        std::string failure;
        const std::optional<Rows> nodes = session_.select_unrecorded(inv::kSelectChannelRoutes, {channel.id}, &failure);
        if (!nodes) return "node rows not read: " + failure;
        write_routes(redis, channel.id, channel.domain, *nodes);
        return std::nullopt;
      });
    }
  }
  unpublished.throw_if_any();
}

// A channel is read by id before its lock is offered for, so that a channel no longer active is
// neither locked nor written. Its node rows are read as RsyncChannel(id) always read them, with a
// DEBUG record each.
void RoutePublication::RsyncChannels(const std::vector<std::int64_t>& channel_ids) {
  if (channel_ids.empty()) return;
  murvo::RedisClient redis(redis_.host, redis_.port, redis_.options, options_.redis_timeout);
  ScopedBlock block(session_);
  UnpublishedChannels unpublished;
  {
    PublicationLock lock(session_.cursor, options_.publication_lock_wait, "publishing", &time_);
    std::vector<Channel> batch;
    for (std::size_t first = 0; first < channel_ids.size(); first += kChannelsPerLockStatement) {
      const std::size_t end = std::min(channel_ids.size(), first + kChannelsPerLockStatement);
      batch.clear();
      record_reads(inv::kSelectActiveChannelById, end - first);
      for (std::size_t i = first; i < end; ++i) {
        std::string failure;
        const std::optional<Rows> rows =
            session_.select_unrecorded(inv::kSelectActiveChannelById, {channel_ids[i], inv::kActiveChannel}, &failure);
        if (rows) {
          append_channels(*rows, batch);
        } else {
          unpublished.add(channel_ids[i], "channel row not read: " + failure);
        }
      }
      publish_batch(lock, batch, unpublished,
                    [&](const Channel& channel) { return publish_channel(redis, channel.id, channel.domain); });
    }
  }
  unpublished.throw_if_any();
}

// A failed read publishes nothing: a partial list would drop live URLs, so the hashes stay as they are.
std::optional<std::string> RoutePublication::publish_channel(murvo::RedisClient& redis, std::int64_t channel_id,
                                                             const std::string& domain) {
  LOG4CPLUS_DEBUG(murvo::main_logger(), "开始查询" << inv::kSelectChannelRoutes);
  std::string failure;
  const std::optional<Rows> nodes = session_.select_unrecorded(inv::kSelectChannelRoutes, {channel_id}, &failure);
  if (!nodes) return "node rows not read: " + failure;
  write_routes(redis, channel_id, domain, *nodes);
  return std::nullopt;
}

void RoutePublication::write_routes(murvo::RedisClient& redis, std::int64_t channel_id, const std::string& domain,
                                    const Rows& nodes) {
  const auto logger = murvo::main_logger();
  const ChannelRows rows = split_rows(channel_id, nodes);
  log_unusable_rows(channel_id, rows.unusable);
  for (const Row& node : nodes) {
    if (unusable_because(node)) continue;
    if (is_null_column(node, "channel_key") || is_null_column(node, "channel_name")) {
      LOG4CPLUS_ERROR(logger, "channel " << channel_id << ": channel_key or channel_name is NULL; published as empty text");
      break;
    }
  }

  const RouteFields fields = route_fields(rows.urls);
  for (const std::string& hash : route_hash_names(channel_id, domain)) {
    const std::size_t existing = redis.hkeys(hash).size();
    if (fields.empty()) continue;  // no URL: the hash keeps what it held
    redis.rewrite_hash(hash, existing > fields.size(), fields);
  }
}

}  // namespace channelnode
