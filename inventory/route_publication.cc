// Route publication: the channel URLs of active channels into their route hashes in Redis.
#include "inventory/route_publication.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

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

// One DEBUG record per batch of kChannelsPerLockStatement reads, not per read: 20,000 channels
// would write 20,000 records of the same statement, several megabytes of log per publication.
void record_reads(std::string_view sql, std::size_t channels) {
  for (std::size_t first = 0; first < channels; first += kChannelsPerLockStatement) {
    const std::size_t n = std::min(kChannelsPerLockStatement, channels - first);
    LOG4CPLUS_DEBUG(murvo::main_logger(), "开始查询" << sql << " for " << n << (n == 1 ? " channel" : " channels"));
  }
}

// A statement's list of ids is padded to one of a few lengths, repeating the last id, so that a
// connection prepares a handful of texts and not one per count.
std::size_t padded_count(std::size_t n) {
  for (const std::size_t bucket : {std::size_t{1}, std::size_t{8}, std::size_t{64}, std::size_t{256}}) {
    if (n <= bucket) return bucket;
  }
  return std::max(n, RoutePublication::kChannelsPerRound);
}

// `head` ending in "IN (", with a placeholder for each of `ids` (padded) bound after `leading`.
std::optional<Rows> select_in(InventorySession& session, std::string_view head, std::vector<Value> leading,
                              const std::vector<std::int64_t>& ids, std::string& failure) {
  const std::size_t count = padded_count(ids.size());
  std::string sql(head);
  for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  leading.reserve(leading.size() + count);
  for (std::size_t i = 0; i < count; ++i) leading.emplace_back(ids[std::min(i, ids.size() - 1)]);
  return session.select_unrecorded(sql, leading, &failure);
}

std::vector<std::int64_t> distinct_ids(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> out = ids;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void log_null_key(std::int64_t channel_id, const Rows& nodes) {
  for (const Row& node : nodes) {
    if (unusable_because(node)) continue;
    if (is_null_column(node, "channel_key") || is_null_column(node, "channel_name")) {
      LOG4CPLUS_ERROR(murvo::main_logger(),
                      "channel " << channel_id << ": channel_key or channel_name is NULL; published as empty text");
      return;
    }
  }
}

// What one channel's publication writes: its fields into each of its hashes.
struct Planned {
  std::int64_t channel_id;
  RouteFields fields;
  std::vector<std::string> hashes;
};

}  // namespace

RoutePublication::RoutePublication(InventorySession& session, murvo::TimeSource& time, RedisTarget redis,
                                   Options options)
    : session_(session), time_(time), redis_(std::move(redis)), options_(options) {}

// Every channel of a publication is written through one Redis connection and one pooled
// connection, whose session holds the publication locks. A channel that cannot be written is
// passed over and named at the end.
void RoutePublication::RsyncChannel(std::optional<std::int64_t> channel_id) {
  if (channel_id && *channel_id != 0) {
    RsyncChannels({*channel_id});
    return;
  }
  murvo::RedisClient redis(redis_.host, redis_.port, redis_.options, options_.redis_timeout);
  ScopedBlock block(session_);
  const std::optional<Rows> rows = session_.mysql_select(inv::kSelectActiveChannels, {inv::kActiveChannel});
  if (!rows) throw std::runtime_error("the active channels could not be read; nothing published (see the log)");
  UnpublishedChannels unpublished;
  {
    PublicationLock lock(session_.cursor, options_.publication_lock_wait, "publishing", &time_);
    std::vector<Channel> round;
    for (std::size_t first = 0; first < rows->size(); first += kChannelsPerRound) {
      round.clear();
      const std::size_t end = std::min(rows->size(), first + kChannelsPerRound);
      for (std::size_t i = first; i < end; ++i) {
        const auto* id = std::get_if<std::int64_t>(&(*rows)[i].at("channel_id"));
        if (id != nullptr) round.push_back({*id, column_text((*rows)[i], "domain")});  // the key is never NULL
      }
      record_reads(inv::kSelectChannelRoutes, round.size());
      publish_round(redis, lock, round, false, unpublished);
    }
  }
  unpublished.throw_if_any();
}

// A channel is read by id before its lock is offered for, so that a channel no longer active is
// neither locked nor written. Its node rows get a DEBUG record each, as RsyncChannel(id) always
// gave them.
void RoutePublication::RsyncChannels(const std::vector<std::int64_t>& channel_ids) {
  if (channel_ids.empty()) return;
  murvo::RedisClient redis(redis_.host, redis_.port, redis_.options, options_.redis_timeout);
  ScopedBlock block(session_);
  UnpublishedChannels unpublished;
  {
    PublicationLock lock(session_.cursor, options_.publication_lock_wait, "publishing", &time_);
    std::vector<Channel> round;
    for (std::size_t first = 0; first < channel_ids.size(); first += kChannelsPerRound) {
      const std::vector<std::int64_t> ids(channel_ids.begin() + static_cast<std::ptrdiff_t>(first),
                                          channel_ids.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                    channel_ids.size(), first + kChannelsPerRound)));
      record_reads(inv::kSelectActiveChannelById, ids.size());
      std::string failure;
      const std::optional<Rows> rows =
          select_in(session_, inv::kSelectActiveChannelsIn, {inv::kActiveChannel}, distinct_ids(ids), failure);
      if (!rows) {
        for (const std::int64_t id : ids) unpublished.add(id, "channel row not read: " + failure);
        continue;
      }
      std::unordered_map<std::int64_t, std::string> domains;
      for (const Row& row : *rows) {
        if (const auto* id = std::get_if<std::int64_t>(&row.at("channel_id"))) domains[*id] = column_text(row, "domain");
      }
      round.clear();
      for (const std::int64_t id : ids) {
        const auto found = domains.find(id);
        if (found != domains.end()) round.push_back({id, found->second});
      }
      publish_round(redis, lock, round, true, unpublished);
    }
  }
  unpublished.throw_if_any();
}

// The locks of a round are offered for in one statement and each then held, in ascending order
// (a wait gives up the higher ones, which the next holds take again). Before a wait, the channels
// held so far are read and written, so that they do not wait for another writer's channel. A
// channel whose lock statement failed is not written, since its rows could not be read on that
// connection either.
void RoutePublication::publish_round(murvo::RedisClient& redis, PublicationLock& lock,
                                     const std::vector<Channel>& channels, bool record_each_read,
                                     UnpublishedChannels& unpublished) {
  if (channels.empty()) return;
  std::vector<std::int64_t> ids;
  ids.reserve(channels.size());
  for (const Channel& channel : channels) ids.push_back(channel.id);
  ids = distinct_ids(ids);
  lock.offer(ids);
  std::vector<std::int64_t> held;
  held.reserve(ids.size());
  for (const std::int64_t id : ids) {
    if (lock.busy(id) && !held.empty()) {
      write_held(redis, channels, held, record_each_read, unpublished);
      held.clear();
    }
    if (const std::optional<std::string> failure = lock.hold(id)) {
      unpublished.add(id, "publication lock failed: " + *failure);
    } else {
      held.push_back(id);
    }
  }
  if (!held.empty()) write_held(redis, channels, held, record_each_read, unpublished);
}

// A failed read publishes nothing of these channels: a partial list would drop live URLs, so the
// hashes stay as they are.
//
// Each hash is rewritten as one channel alone would: deleted first when it holds more fields than
// the rows give, left alone when they give none. The field counts come from one pipeline of HLEN
// before any rewrite, so a hash written twice (a domain two channels share, an id listed twice)
// is counted from what the earlier rewrite left.
void RoutePublication::write_held(murvo::RedisClient& redis, const std::vector<Channel>& channels,
                                  const std::vector<std::int64_t>& held, bool record_each_read,
                                  UnpublishedChannels& unpublished) {
  std::string failure;
  std::optional<Rows> rows = select_in(session_, inv::kSelectRoutesOfChannelsIn, {}, held, failure);
  if (!rows) {
    for (const std::int64_t id : held) unpublished.add(id, "node rows not read: " + failure);
    return;
  }
  std::unordered_map<std::int64_t, Rows> nodes_of;
  for (Row& row : *rows) {
    const auto* id = std::get_if<std::int64_t>(&row.at("channel_id"));
    if (id != nullptr) nodes_of[*id].push_back(std::move(row));
  }

  std::vector<Planned> planned;
  std::vector<std::string> hashes;
  const Rows none;
  for (const Channel& channel : channels) {
    if (!std::binary_search(held.begin(), held.end(), channel.id)) continue;
    if (record_each_read) LOG4CPLUS_DEBUG(murvo::main_logger(), "开始查询" << inv::kSelectChannelRoutes);
    const auto found = nodes_of.find(channel.id);
    const Rows& nodes = found == nodes_of.end() ? none : found->second;
    const ChannelRows split = split_rows(channel.id, nodes);
    log_unusable_rows(channel.id, split.unusable);
    log_null_key(channel.id, nodes);
    Planned plan{channel.id, route_fields(split.urls), route_hash_names(channel.id, channel.domain)};
    hashes.insert(hashes.end(), plan.hashes.begin(), plan.hashes.end());
    planned.push_back(std::move(plan));
  }

  const std::vector<murvo::HashLength> lengths = redis.hlen_many(hashes);
  std::unordered_map<std::string_view, std::size_t> left;  // fields a hash holds after the rewrites so far
  std::vector<murvo::HashRewrite> rewrites;
  std::optional<std::string> error;
  std::size_t at = 0;
  for (const Planned& plan : planned) {
    // The channel that met an error and those after it are not written, as when each went alone.
    for (std::size_t i = 0; i < plan.hashes.size() && !error; ++i) error = lengths[at + i].error;
    if (error) break;
    for (const std::string& hash : plan.hashes) {
      const auto it = left.try_emplace(hash, lengths[at].fields).first;
      ++at;
      if (plan.fields.empty()) continue;  // no URL: the hash keeps what it held
      rewrites.push_back({hash, it->second > plan.fields.size(), plan.fields});
      it->second = plan.fields.size();
    }
  }
  redis.rewrite_hashes(rewrites);
  if (error) throw murvo::RedisError(*error);
}

}  // namespace channelnode
