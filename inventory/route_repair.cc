#include "inventory/route_repair.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <log4cplus/loggingmacros.h>

#include "inventory/lease.h"
#include "inventory/publication_lock.h"
#include "inventory/route_layout.h"
#include "inventory/unusable_rows.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/redis_client.h"

namespace channelnode {
namespace {

namespace inv = murvo::inventory;

// Items of one hash's description before the rest are only counted.
constexpr std::size_t kItemsShown = 5;
// One active channel for which a publication writes URLs.
struct Channel {
  std::int64_t id = 0;
  std::vector<std::string> hashes;        // as publication writes them, in its order
  std::vector<std::string> sorted_urls;   // the rows' URLs; sorted, as their order never counts
};

// A hash to read, and the channel (index into the channel list) whose URLs it should hold.
struct PlannedHash {
  std::size_t channel;
  std::string name;
};

std::int64_t channel_id_of(const Row& row) {
  const auto* id = std::get_if<std::int64_t>(&row.at("channel_id"));
  return id == nullptr ? 0 : *id;  // the key column is never NULL
}

// The active channels that a publication writes, in its order, with their URLs; the node rows
// it leaves out go to `unusable`, each logged once (see log_unusable_rows).
std::vector<Channel> read_channels(InventorySession& session, std::vector<UnusableRow>& unusable) {
  // The channel list is publication's own statement, so its order is the one publication walks.
  const std::optional<Rows> channels = session.mysql_select(inv::kSelectActiveChannels, {inv::kActiveChannel});
  if (!channels) throw std::runtime_error("route repair: the read of the active channels failed; nothing repaired");
  std::optional<Rows> routes = session.mysql_select(inv::kSelectActiveRoutes, {inv::kActiveChannel});
  if (!routes) {
    throw std::runtime_error("route repair: the read of the active channels' node rows failed; nothing repaired");
  }
  std::unordered_map<std::int64_t, Rows> rows_of;
  for (Row& row : *routes) {
    const std::int64_t id = channel_id_of(row);
    rows_of[id].push_back(std::move(row));
  }
  std::vector<Channel> out;
  out.reserve(rows_of.size());
  for (const Row& row : *channels) {
    const std::int64_t id = channel_id_of(row);
    const auto found = rows_of.find(id);
    if (found == rows_of.end()) continue;  // no row: a publication writes nothing
    ChannelRows split = split_rows(id, found->second);
    rows_of.erase(found);
    log_unusable_rows(id, split.unusable);
    unusable.insert(unusable.end(), split.unusable.begin(), split.unusable.end());
    if (split.urls.empty()) continue;  // no URL: a publication writes nothing
    Channel& channel = out.emplace_back();
    channel.id = id;
    channel.hashes = route_hash_names(id, column_text(row, "domain"));
    channel.sorted_urls = std::move(split.urls);
    std::sort(channel.sorted_urls.begin(), channel.sorted_urls.end());
  }
  return out;
}

// Every hash once, with the channel a publication of every channel writes it last for, grouped
// by channel in walking order and, within one, in the order the channel writes them.
std::vector<PlannedHash> plan_hashes(const std::vector<Channel>& channels) {
  constexpr std::size_t kPlanned = std::numeric_limits<std::size_t>::max();
  std::unordered_map<std::string, std::size_t> last_writer;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    for (const std::string& name : channels[i].hashes) last_writer[name] = i;
  }
  std::vector<PlannedHash> plan;
  plan.reserve(last_writer.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    for (const std::string& name : channels[i].hashes) {
      std::size_t& writer = last_writer.at(name);
      if (writer != i) continue;  // written later by another channel, or listed twice by this one
      plan.push_back({i, name});
      writer = kPlanned;
    }
  }
  return plan;
}

// Takes one URL equal to `value` out of the expected ones still unmatched.
bool take(const std::vector<std::string>& sorted_urls, std::vector<bool>& taken, const std::string& value) {
  auto at = std::lower_bound(sorted_urls.begin(), sorted_urls.end(), value);
  for (; at != sorted_urls.end() && *at == value; ++at) {
    const auto i = static_cast<std::size_t>(at - sorted_urls.begin());
    if (!taken[i]) {
      taken[i] = true;
      return true;
    }
  }
  return false;
}

// Nothing when the hash holds exactly url1..urlN with the expected URLs in any order.
std::optional<HashDifference> difference(const std::string& name, const murvo::HashRead& read,
                                         const std::vector<std::string>& sorted_urls) {
  using Kind = HashDifference::Kind;
  if (read.other_type) return HashDifference{name, Kind::kOtherType, {}};
  if (read.fields.empty()) return HashDifference{name, Kind::kMissing, {}};

  const std::size_t n = sorted_urls.size();
  std::vector<const std::string*> value_at(n + 1, nullptr);  // by position, from 1
  std::vector<std::string_view> extra;
  for (const auto& [field, value] : read.fields) {
    const std::size_t k = url_position(field, n);
    if (k == 0) {
      extra.push_back(field);
    } else {
      value_at[k] = &value;  // a hash holds each field once
    }
  }
  std::vector<std::string> items;
  std::vector<bool> taken(n, false);
  for (std::size_t k = 1; k <= n; ++k) {
    if (value_at[k] == nullptr) {
      items.push_back(url_field(k) + " missing");
    } else if (!take(sorted_urls, taken, *value_at[k])) {
      items.push_back(url_field(k) + " differs");
    }
  }
  std::sort(extra.begin(), extra.end());
  for (std::string_view field : extra) items.push_back("extra field " + shown(field));
  if (items.empty()) return std::nullopt;

  std::string fields;
  for (std::size_t i = 0; i < items.size() && i < kItemsShown; ++i) fields += (i == 0 ? "" : ", ") + items[i];
  if (items.size() > kItemsShown) fields += ", and " + std::to_string(items.size() - kItemsShown) + " more";
  return HashDifference{name, Kind::kFields, std::move(fields)};
}

}  // namespace

std::string describe(const std::vector<HashDifference>& hashes) {
  std::string out;
  for (const HashDifference& d : hashes) {
    if (!out.empty()) out += "; ";
    out += "hash " + shown(d.hash);
    switch (d.kind) {
      case HashDifference::Kind::kMissing:
        out += " missing";
        break;
      case HashDifference::Kind::kOtherType:
        out += " holds another type";
        break;
      case HashDifference::Kind::kFields:
        out += ": " + d.fields;
        break;
    }
  }
  return out;
}

RouteRepair::RouteRepair(InventorySession& session, murvo::TimeSource& time, RedisTarget redis,
                         const RoutePublication::Options& options, std::shared_ptr<const Fence> fence)
    : session_(session),
      time_(time),
      redis_(std::move(redis)),
      redis_timeout_(options.redis_timeout),
      lock_wait_(options.publication_lock_wait),
      fence_(std::move(fence)) {}

RouteComparison RouteRepair::compare() {
  murvo::RedisClient redis(redis_.host, redis_.port, redis_.options, redis_timeout_);
  ScopedBlock block(session_);
  return compare_in_block(redis);
}

RouteComparison RouteRepair::compare_in_block(murvo::RedisClient& redis) {
  RouteComparison comparison;
  const std::vector<Channel> channels = read_channels(session_, comparison.unusable_rows);
  const std::vector<PlannedHash> plan = plan_hashes(channels);
  comparison.channels_compared = channels.size();
  comparison.hashes_compared = plan.size();

  std::vector<std::string> keys;
  keys.reserve(std::min(plan.size(), kRouteHashesPerRoundTrip));
  for (std::size_t first = 0; first < plan.size(); first += kRouteHashesPerRoundTrip) {
    const std::size_t end = std::min(plan.size(), first + kRouteHashesPerRoundTrip);
    keys.clear();
    for (std::size_t i = first; i < end; ++i) keys.push_back(plan[i].name);
    const std::vector<murvo::HashRead> reads = redis.hgetall_many(keys);
    for (std::size_t i = first; i < end; ++i) {
      const Channel& channel = channels[plan[i].channel];
      std::optional<HashDifference> d = difference(plan[i].name, reads[i - first], channel.sorted_urls);
      if (!d) continue;
      // The plan is grouped by channel, so a channel's differences are next to each other.
      if (comparison.differing.empty() || comparison.differing.back().channel_id != channel.id) {
        comparison.differing.push_back({channel.id, {}});
      }
      comparison.differing.back().hashes.push_back(std::move(*d));
    }
  }
  return comparison;
}

RouteRepairReport RouteRepair::run() {
  const auto logger = murvo::main_logger();
  murvo::RedisClient redis(redis_.host, redis_.port, redis_.options, redis_timeout_);
  ScopedBlock block(session_);
  const RouteComparison comparison = compare_in_block(redis);
  RouteRepairReport report;
  report.channels_compared = comparison.channels_compared;
  report.hashes_compared = comparison.hashes_compared;
  if (comparison.differing.empty()) return report;

  PublicationLock lock(session_.cursor, lock_wait_, "repairing", &time_);
  for (const ChannelDifference& channel : comparison.differing) {
    if (const std::optional<std::string> failure = lock.switch_to(channel.channel_id)) {
      throw std::runtime_error("route repair: the publication lock of channel " + std::to_string(channel.channel_id) +
                               " failed; its hashes and those of the channels after it left as they are: " + *failure);
    }
    if (fence_) fence_->check(*session_.cursor);
    const std::optional<Rows> rows =
        session_.mysql_select(inv::kSelectActiveChannelRoutes, {channel.channel_id, inv::kActiveChannel});
    if (!rows) {
      throw std::runtime_error("route repair: the read of channel " + std::to_string(channel.channel_id) +
                               "'s node rows failed; its hashes and those of the channels after it left as they are");
    }
    ChannelRows split = split_rows(channel.channel_id, *rows);
    log_unusable_rows(channel.channel_id, split.unusable);
    const RouteFields fields = route_fields(split.urls);
    if (fields.empty()) continue;  // no URL any more, or no longer active: a publication writes nothing
    const std::vector<std::string> names = route_hash_names(channel.channel_id, column_text(rows->front(), "domain"));
    std::vector<HashDifference> rewritten;
    for (const HashDifference& hash : channel.hashes) {
      if (std::find(names.begin(), names.end(), hash.hash) == names.end()) continue;  // its domain changed meanwhile
      redis.rewrite_hash(hash.hash, true, fields);
      rewritten.push_back(hash);
    }
    if (rewritten.empty()) continue;
    report.hashes_repaired += rewritten.size();
    std::string what = describe(rewritten);
    LOG4CPLUS_INFO(logger, "route hashes of channel " << channel.channel_id << " repaired: " << what);
    report.repaired.push_back({channel.channel_id, std::move(what)});
  }
  return report;
}

}  // namespace channelnode
