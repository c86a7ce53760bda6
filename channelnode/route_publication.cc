// Route publication: the channel URLs of active channels into their route hashes in Redis.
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

}  // namespace

void ChannelNode::RsyncChannel(std::optional<std::int64_t> channel_id) {
  murvo::RedisClient redis(redis_host, redis_port, options_.redis_timeout);
  ScopedBlock block(*this);
  const bool one = channel_id && *channel_id != 0;
  const std::optional<Rows> channels =
      one ? mysql_select(inv::kSelectActiveChannelById, {*channel_id, inv::kActiveChannel})
          : mysql_select(inv::kSelectActiveChannels, {inv::kActiveChannel});
  if (!channels) return;  // the failed read is logged; there is nothing to publish
  PublicationLock lock(cursor, options_.publication_lock_wait);
  for (const Row& channel : *channels) {
    const auto* id = std::get_if<std::int64_t>(&channel.at("channel_id"));
    if (id == nullptr) continue;  // the key column is never NULL
    lock.switch_to(*id);
    publish_channel(redis, *id, column_text(channel, "domain"));
  }
}

void ChannelNode::publish_channel(murvo::RedisClient& redis, std::int64_t channel_id, const std::string& domain) {
  const auto logger = murvo::main_logger();
  const std::optional<Rows> nodes = mysql_select(inv::kSelectChannelRoutes, {channel_id});
  if (!nodes) return;  // publishing a partial list would drop live URLs; keep the hashes as they are

  std::vector<std::string> urls;
  bool reported_missing_channel_text = false;
  for (const Row& node : *nodes) {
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
