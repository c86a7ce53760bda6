// Route publication: the channel URLs of active channels into their route hashes in Redis.
#include <algorithm>
#include <span>

#include <log4cplus/loggingmacros.h>

#include "channelnode/channel_node.h"
#include "channelnode/publication_lock.h"
#include "channelnode/route_layout.h"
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
template <typename Publish>
void publish_batch(PublicationLock& lock, std::span<const Channel> batch, const Publish& publish) {
  std::vector<std::int64_t> ids;
  ids.reserve(batch.size());
  for (const Channel& channel : batch) ids.push_back(channel.id);
  lock.offer(ids);
  for (const Channel& channel : batch) {
    lock.hold(channel.id);
    publish(channel);
  }
}

// One DEBUG record per batch of reads, not per read: 20,000 channels would write 20,000 records of
// the same statement, several megabytes of log per publication.
void record_reads(std::string_view sql, std::size_t channels) {
  LOG4CPLUS_DEBUG(murvo::main_logger(),
                  "开始查询" << sql << " for " << channels << (channels == 1 ? " channel" : " channels"));
}

}  // namespace

// Every channel of a publication is written through one Redis connection and one pooled
// connection, whose session holds the publication locks; a channel's locks are offered for a
// batch at a time.
void ChannelNode::RsyncChannel(std::optional<std::int64_t> channel_id) {
  if (channel_id && *channel_id != 0) {
    RsyncChannels({*channel_id});
    return;
  }
  murvo::RedisClient redis(redis_host, redis_port, redis_options, options_.redis_timeout);
  ScopedBlock block(*this);
  const std::optional<Rows> rows = mysql_select(inv::kSelectActiveChannels, {inv::kActiveChannel});
  if (!rows) return;  // the failed read is logged; there is nothing to publish
  std::vector<Channel> channels;
  channels.reserve(rows->size());
  append_channels(*rows, channels);
  PublicationLock lock(cursor, options_.publication_lock_wait);
  const std::span<const Channel> all(channels);
  for (std::size_t first = 0; first < all.size(); first += kChannelsPerLockStatement) {
    const std::span<const Channel> batch = all.subspan(first, std::min(kChannelsPerLockStatement, all.size() - first));
    record_reads(inv::kSelectChannelRoutes, batch.size());
    publish_batch(lock, batch, [&](const Channel& channel) {
      const std::optional<Rows> nodes = select_unrecorded(inv::kSelectChannelRoutes, {channel.id});
      if (nodes) write_routes(redis, channel.id, channel.domain, *nodes);
    });
  }
}

// A channel is read by id before its lock is offered for, so that a channel no longer active is
// neither locked nor written. Its node rows are read as RsyncChannel(id) always read them, with a
// DEBUG record each.
void ChannelNode::RsyncChannels(const std::vector<std::int64_t>& channel_ids) {
  if (channel_ids.empty()) return;
  murvo::RedisClient redis(redis_host, redis_port, redis_options, options_.redis_timeout);
  ScopedBlock block(*this);
  PublicationLock lock(cursor, options_.publication_lock_wait);
  std::vector<Channel> batch;
  for (std::size_t first = 0; first < channel_ids.size(); first += kChannelsPerLockStatement) {
    const std::size_t end = std::min(channel_ids.size(), first + kChannelsPerLockStatement);
    batch.clear();
    record_reads(inv::kSelectActiveChannelById, end - first);
    for (std::size_t i = first; i < end; ++i) {
      const std::optional<Rows> rows =
          select_unrecorded(inv::kSelectActiveChannelById, {channel_ids[i], inv::kActiveChannel});
      if (rows) append_channels(*rows, batch);  // a failed read is logged; that channel is left as it is
    }
    publish_batch(lock, batch, [&](const Channel& channel) { publish_channel(redis, channel.id, channel.domain); });
  }
}

// A failed read publishes nothing: a partial list would drop live URLs, so the hashes stay as they are.
void ChannelNode::publish_channel(murvo::RedisClient& redis, std::int64_t channel_id, const std::string& domain) {
  const std::optional<Rows> nodes = mysql_select(inv::kSelectChannelRoutes, {channel_id});
  if (nodes) write_routes(redis, channel_id, domain, *nodes);
}

std::optional<Rows> ChannelNode::select_unrecorded(std::string_view sql, const std::vector<Value>& values) {
  try {
    return murvo::db::to_rows(cursor->run(sql, values));
  } catch (const murvo::db::DbError& e) {
    ++failed_statements_;
    LOG4CPLUS_ERROR(murvo::main_logger(), "mysql_select failed: " << sql << "\n" << e.describe());
  }
  return std::nullopt;
}

void ChannelNode::write_routes(murvo::RedisClient& redis, std::int64_t channel_id, const std::string& domain,
                               const Rows& nodes) {
  const auto logger = murvo::main_logger();
  std::vector<std::string> urls;
  urls.reserve(nodes.size());
  bool reported_missing_channel_text = false;
  for (const Row& node : nodes) {
    if (!publishes_row(node)) {
      LOG4CPLUS_ERROR(logger, "channel " << channel_id << ": channel_node row with an empty or NULL node_ip skipped");
      continue;
    }
    if (!reported_missing_channel_text && (is_null_column(node, "channel_key") || is_null_column(node, "channel_name"))) {
      LOG4CPLUS_ERROR(logger, "channel " << channel_id << ": channel_key or channel_name is NULL; published as empty text");
      reported_missing_channel_text = true;
    }
    urls.push_back(channel_url(node));
  }

  const RouteFields fields = route_fields(urls);
  for (const std::string& hash : route_hash_names(channel_id, domain)) {
    const std::size_t existing = redis.hkeys(hash).size();
    if (fields.empty()) continue;  // no URL: the hash keeps what it held
    redis.rewrite_hash(hash, existing > fields.size(), fields);
  }
}

}  // namespace channelnode
