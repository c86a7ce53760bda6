// Route publication: the channel URLs of active channels into their route hashes in Redis.
#include <log4cplus/loggingmacros.h>

#include "channelnode/channel_node.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/redis_client.h"
#include "common/settings.h"

namespace channelnode {
namespace {

namespace inv = murvo::inventory;

// A column that may hold NULL, read as text ("" for NULL).
std::string text_of(const Row& row, std::string_view column) {
  const Value* v = row.find(column);
  if (v == nullptr) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(v)) return std::to_string(*n);
  return {};
}

bool is_null_column(const Row& row, std::string_view column) {
  const Value* v = row.find(column);
  return v == nullptr || murvo::db::is_null(*v);
}

// The channel URL of one node row: a node given as a full URL keeps it as its base; a node
// address gets the landing page of the row's project on the row's port.
std::string channel_url(const Row& row) {
  const std::string node_ip = text_of(row, "node_ip");
  const std::string channel_name = text_of(row, "channel_name");
  if (node_ip.rfind("http", 0) == 0) return node_ip + "/?channelCode=" + channel_name;
  return "http://" + node_ip + ":" + text_of(row, "port") + "/" + text_of(row, "project") +
         ".html?k=" + text_of(row, "channel_key") + "&channelCode=" + channel_name;
}

// Two publications of one channel (from swaps in different processes, say) must not interleave
// their read of the rows and their rewrite of the hashes, or the one that read the older rows
// could write last. A named lock per channel, on the block's connection, orders them. Moving on
// to the next channel releases the previous lock and takes the next in one statement, so the
// lock costs one round trip per channel; the last lock is released on every way out, and the
// server drops a session's locks with the session should the connection die.
class PublicationLock {
 public:
  PublicationLock(murvo::db::Connection* connection, std::chrono::seconds wait) : connection_(connection), wait_(wait) {}
  ~PublicationLock() {
    if (held_.empty()) return;
    try {
      connection_->run("DO RELEASE_LOCK(?)", std::vector<Value>{held_});
    } catch (const murvo::db::DbError&) {
      // Nothing is left held: the server releases it with the session at the latest.
    }
  }
  PublicationLock(const PublicationLock&) = delete;
  PublicationLock& operator=(const PublicationLock&) = delete;

  // Holds the lock of `channel_id` alone from here on. A lock that is not granted in time is
  // logged and the channel published all the same: a stale route is worse than an unordered one.
  void switch_to(std::int64_t channel_id) {
    const auto logger = murvo::main_logger();
    const std::string name = "murvo.publish." + std::to_string(channel_id);
    const Value wait{std::int64_t{wait_.count()}};
    try {
      const auto result = held_.empty()
                              ? connection_->run("SELECT GET_LOCK(?, ?)", std::vector<Value>{name, wait})
                              : connection_->run("SELECT RELEASE_LOCK(?), GET_LOCK(?, ?)", std::vector<Value>{held_, name, wait});
      held_.clear();
      if (!result.rows.empty() && result.rows[0].back() == Value{std::int64_t{1}}) {
        held_ = name;
      } else {
        LOG4CPLUS_ERROR(logger, "channel " << channel_id << ": publication lock not granted within " << wait_.count()
                                           << " s; publishing without it");
      }
    } catch (const murvo::db::DbError& e) {
      LOG4CPLUS_ERROR(logger, "channel " << channel_id << ": publication lock failed; publishing without it\n"
                                         << e.describe());
    }
  }

 private:
  murvo::db::Connection* connection_;
  const std::chrono::seconds wait_;
  std::string held_;  // name of the lock this session holds, if any
};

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
    publish_channel(redis, *id, text_of(channel, "domain"));
  }
}

void ChannelNode::publish_channel(murvo::RedisClient& redis, std::int64_t channel_id, const std::string& domain) {
  const auto logger = murvo::main_logger();
  const std::optional<Rows> nodes = mysql_select(inv::kSelectChannelRoutes, {channel_id});
  if (!nodes) return;  // publishing a partial list would drop live URLs; keep the hashes as they are

  std::vector<std::pair<std::string, std::string>> fields;
  bool reported_missing_channel_text = false;
  for (const Row& node : *nodes) {
    if (text_of(node, "node_ip").empty()) {
      LOG4CPLUS_ERROR(logger, "channel " << channel_id << ": channel_node row with an empty or NULL node_ip skipped");
      continue;
    }
    if (!reported_missing_channel_text && (is_null_column(node, "channel_key") || is_null_column(node, "channel_name"))) {
      LOG4CPLUS_ERROR(logger, "channel " << channel_id << ": channel_key or channel_name is NULL; published as empty text");
      reported_missing_channel_text = true;
    }
    fields.emplace_back("url" + std::to_string(fields.size() + 1), channel_url(node));
  }

  std::vector<std::string> hashes;
  if (!domain.empty()) hashes = murvo::split_at_commas(domain);
  hashes.push_back(std::to_string(channel_id));
  for (const std::string& hash : hashes) {
    const std::size_t existing = redis.hkeys(hash).size();
    if (fields.empty()) continue;  // no URL: the hash keeps what it held
    redis.rewrite_hash(hash, existing > fields.size(), fields);
  }
}

}  // namespace channelnode
