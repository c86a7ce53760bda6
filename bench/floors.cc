#include "bench/floors.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/bench_env.h"
#include "inventory/publication_lock.h"
#include "inventory/spare_check.h"
#include "common/inventory.h"
#include "common/settings.h"

namespace murvo::bench {
namespace {

namespace inv = murvo::inventory;

// A value that is neither a string nor an integer gives empty text, so such a column leaves a gap
// in a URL instead of raising an error.
std::string text(const db::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  return {};
}

// Channel 42 gives murvo.publish.42. The variable part is a number, so the name can stand between
// quotes in SQL without escaping.
std::string lock_name(std::int64_t channel_id) { return "murvo.publish." + std::to_string(channel_id); }

// The operation's lock statements, as text as it sends them: releasing `held` and taking the locks
// of `ids` without waiting in one statement, or releasing alone when `ids` is empty. Returns the
// ids now held.
std::vector<std::int64_t> hand_over_locks(db::Connection& db, const std::vector<std::int64_t>& held,
                                          std::vector<std::int64_t> ids) {
  // An id may come in more than once, as in a swap where a channel has several rows. MySQL nests
  // repeated GET_LOCKs of one name, while the next call releases each id once, so duplicates have
  // to go.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Without this, two empty lists would send a bare DO, which is a syntax error.
  if (held.empty() && ids.empty()) return ids;
  std::string sql = ids.empty() ? "DO " : "SELECT ";
  // The length of the keyword tells both loops whether an expression has been added yet, so the
  // comma is left out before the first one only. Held 3 and ids 5, 7 give SELECT
  // RELEASE_LOCK('murvo.publish.3'), GET_LOCK('murvo.publish.5', 0), GET_LOCK('murvo.publish.7',
  // 0).
  const std::size_t first = sql.size();
  for (const std::int64_t id : held) sql += (sql.size() > first ? ", " : "") + ("RELEASE_LOCK('" + lock_name(id) + "')");
  for (const std::int64_t id : ids) sql += (sql.size() > first ? ", " : "") + ("GET_LOCK('" + lock_name(id) + "', 0)");
  db.run(sql);
  return ids;
}

// The channel URLs are the data the hashes carry, so making them belongs to the floor.

void publish_channel(db::Connection& db, RedisClient& redis, std::int64_t channel_id, const std::string& domain) {
  const db::Result nodes = db.run(inv::kSelectChannelRoutes, std::vector<db::Value>{channel_id});
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& row : nodes.rows) {
    // Columns: node_ip, port, project, channel_key, channel_name.
    std::string url = "http://" + text(row[0]) + ":" + text(row[1]) + "/" + text(row[2]) + ".html?k=" + text(row[3]) +
                      "&channelCode=" + text(row[4]);
    // Numbering follows the order of the rows and starts at url1, since the size is taken before
    // the new field is in.
    fields.emplace_back("url" + std::to_string(fields.size() + 1), std::move(url));
  }
  // Domains "a,b" on channel 7 give the hashes a, b and 7; a channel without domains is published
  // under its id alone.
  std::vector<std::string> hashes = domain.empty() ? std::vector<std::string>{} : split_at_commas(domain);
  hashes.push_back(std::to_string(channel_id));
  for (const std::string& hash : hashes) {
    // HKEYS is sent before the test for rows, so a channel without nodes still costs one round
    // trip per hash, and its hashes stay as they are.
    const std::size_t existing = redis.hkeys(hash).size();
    if (fields.empty()) continue;
    // The flag is true when the hash holds more fields than will be written: with url1 to url5
    // there and three new ones, overwriting alone would leave url4 and url5 behind.
    redis.rewrite_hash(hash, existing > fields.size(), fields);
  }
}

}  // namespace

void publication_floor(db::Connection& db, RedisClient& redis, const FloorExtras& extras) {
  const db::Result channels = db.run(inv::kSelectActiveChannels, std::vector<db::Value>{inv::kActiveChannel});
  std::vector<std::int64_t> held;
  for (std::size_t first = 0; first < channels.rows.size(); first += channelnode::kChannelsPerLockStatement) {
    const std::size_t end = std::min(channels.rows.size(), first + channelnode::kChannelsPerLockStatement);
    if (extras.publication_lock) {
      std::vector<std::int64_t> ids;
      // Unlike text(), std::get throws when the column does not hold an integer.
      for (std::size_t i = first; i < end; ++i) ids.push_back(std::get<std::int64_t>(channels.rows[i][0]));
      // The exchange comes before the batch is published, so its locks are requested before its
      // hashes are touched.
      held = hand_over_locks(db, held, std::move(ids));
    }
    for (std::size_t i = first; i < end; ++i) {
      publish_channel(db, redis, std::get<std::int64_t>(channels.rows[i][0]), text(channels.rows[i][1]));
    }
  }
  // With the lock extra off, `held` is still empty here and no statement is sent.
  hand_over_locks(db, held, {});
}

void pipelined_publication_floor(db::Connection& db, RedisClient& redis, std::size_t channels_per_round) {
  const db::Result channels = db.run(inv::kSelectActiveChannels, std::vector<db::Value>{inv::kActiveChannel});
  const db::Result routes = db.run(inv::kSelectActiveRoutes, std::vector<db::Value>{inv::kActiveChannel});
  using Fields = std::vector<std::pair<std::string, std::string>>;
  std::unordered_map<std::int64_t, Fields> fields_of;
  for (const auto& row : routes.rows) {
    // Columns: channel_id, node_ip, port, project, channel_key, channel_name.
    Fields& fields = fields_of[std::get<std::int64_t>(row[0])];
    fields.emplace_back("url" + std::to_string(fields.size() + 1),
                        "http://" + text(row[1]) + ":" + text(row[2]) + "/" + text(row[3]) + ".html?k=" + text(row[4]) +
                            "&channelCode=" + text(row[5]));
  }
  const Fields none;
  std::vector<std::string> hashes;
  std::vector<const Fields*> written;
  std::vector<HashRewrite> rewrites;
  for (std::size_t first = 0; first < channels.rows.size(); first += channels_per_round) {
    const std::size_t end = std::min(channels.rows.size(), first + channels_per_round);
    hashes.clear();
    written.clear();
    for (std::size_t i = first; i < end; ++i) {
      const std::int64_t id = std::get<std::int64_t>(channels.rows[i][0]);
      const auto found = fields_of.find(id);
      const std::string domain = text(channels.rows[i][1]);
      std::vector<std::string> names = domain.empty() ? std::vector<std::string>{} : split_at_commas(domain);
      names.push_back(std::to_string(id));
      for (std::string& name : names) {
        hashes.push_back(std::move(name));
        written.push_back(found == fields_of.end() ? &none : &found->second);
      }
    }
    // The seeds name every hash once, so no count needs the round's earlier rewrites.
    const std::vector<HashLength> lengths = redis.hlen_many(hashes);
    rewrites.clear();
    for (std::size_t h = 0; h < hashes.size(); ++h) {
      if (lengths[h].error) throw RedisError(*lengths[h].error);
      if (written[h]->empty()) continue;
      rewrites.push_back({hashes[h], lengths[h].fields > written[h]->size(), *written[h]});
    }
    redis.rewrite_hashes(rewrites);
  }
}

// `hashes_per_round_trip` has to be at least 1, because it is the step of the batch loop. Field
// numbers are only checked for range and the URLs are compared as sorted lists, so two URLs that
// have changed places do not count as a difference.
std::size_t repair_compare_floor(db::Connection& db, RedisClient& redis, std::size_t hashes_per_round_trip) {
  const db::Result channels = db.run(inv::kSelectActiveChannels, std::vector<db::Value>{inv::kActiveChannel});
  const db::Result routes = db.run(inv::kSelectActiveRoutes, std::vector<db::Value>{inv::kActiveChannel});
  std::unordered_map<std::int64_t, std::vector<std::string>> urls;
  for (const auto& row : routes.rows) {
    // Columns: channel_id, node_ip, port, project, channel_key, channel_name.
    urls[std::get<std::int64_t>(row[0])].push_back("http://" + text(row[1]) + ":" + text(row[2]) + "/" + text(row[3]) +
                                                   ".html?k=" + text(row[4]) + "&channelCode=" + text(row[5]));
  }
  // The seeds name every hash once, so no hash needs its last writer found.
  std::vector<std::pair<std::string, const std::vector<std::string>*>> hashes;
  for (const auto& row : channels.rows) {
    const std::int64_t id = std::get<std::int64_t>(row[0]);
    // find() adds no entry for a channel without nodes. Such channels are skipped and not counted,
    // in line with publish_channel(), which writes nothing for them.
    auto found = urls.find(id);
    if (found == urls.end()) continue;
    std::sort(found->second.begin(), found->second.end());
    const std::string domain = text(row[1]);
    std::vector<std::string> names = domain.empty() ? std::vector<std::string>{} : split_at_commas(domain);
    names.push_back(std::to_string(id));
    // All hashes of a channel point to one URL list inside `urls`. The map must outlive `hashes`
    // and lose no entry while they are in use.
    for (std::string& name : names) hashes.emplace_back(std::move(name), &found->second);
  }
  std::size_t differing = 0;
  std::vector<std::string> keys;
  for (std::size_t first = 0; first < hashes.size(); first += hashes_per_round_trip) {
    const std::size_t end = std::min(hashes.size(), first + hashes_per_round_trip);
    keys.clear();
    for (std::size_t i = first; i < end; ++i) keys.push_back(hashes[i].first);
    const std::vector<HashRead> reads = redis.hgetall_many(keys);
    for (std::size_t i = first; i < end; ++i) {
      const std::vector<std::string>& expected = *hashes[i].second;
      // Replies are matched to hashes by position, so they have to come back in the order of
      // `keys`.
      const auto& fields = reads[i - first].fields;
      std::vector<std::string> values;
      bool names_right = fields.size() == expected.size();
      for (const auto& [field, value] : fields) {
        // A name without the url prefix, or with no digits after it, becomes 0 and fails the range
        // test. With three URLs expected, url3 passes and url4 fails.
        const std::size_t k = field.starts_with("url") ? std::strtoul(field.c_str() + 3, nullptr, 10) : 0;
        names_right = names_right && k >= 1 && k <= expected.size();
        values.push_back(value);
      }
      std::sort(values.begin(), values.end());
      if (!names_right || values != expected) ++differing;
    }
  }
  return differing;
}

void swap_floor(db::Connection& db, const std::string& redis_host, const std::string& redis_port,
                const std::string& old_ip, const FloorExtras& extras) {
  const std::int64_t spare = inv::code(inv::NodeStatus::kSpare);
  // The row locks taken below last until the transaction ends, which keeps the node's rows and the
  // chosen spare reserved through the updates.
  db.run("START TRANSACTION");
  const db::Result affected = db.run(inv::kLockChannelsOfNode, std::vector<db::Value>{old_ip});
  const db::Result first = db.run(inv::kLockFirstSpareSkipLocked, std::vector<db::Value>{spare, old_ip});
  if (first.rows.empty()) {
    // Ends the transaction before throwing, so the caller's connection is not left inside it with
    // rows locked.
    db.run("ROLLBACK");
    throw BenchError("swap floor: no spare node left");
  }
  const db::Value spare_ip = first.rows[0][0];
  db.run(inv::kClaimNode, std::vector<db::Value>{inv::code(inv::NodeStatus::kInUse), spare_ip, spare});
  db.run(inv::kMoveChannelNodes, std::vector<db::Value>{spare_ip, old_ip});
  db.run(inv::kSetNodeStatus, std::vector<db::Value>{inv::code(inv::NodeStatus::kRetired), old_ip});
  std::vector<std::int64_t> swapped;
  for (const auto& row : affected.rows) swapped.push_back(std::get<std::int64_t>(row[0]));
  // The event names each channel once, in ascending order: rows for channels 5, 3, 5 give [3,5],
  // and no rows give []. The closing bracket is added where the value is bound.
  std::sort(swapped.begin(), swapped.end());
  swapped.erase(std::unique(swapped.begin(), swapped.end()), swapped.end());
  std::string channels = "[";
  for (const std::int64_t id : swapped) channels += (channels.size() > 1 ? "," : "") + std::to_string(id);
  db.run("INSERT INTO node_event (at, actor, host, event, node_ip, spare_ip, channels, reason) "
         "VALUES (NOW(3), ?, ?, ?, ?, ?, ?, ?)",
         std::vector<db::Value>{std::string("channelnode"), std::string("bench"), std::string("swapped"), old_ip,
                                spare_ip, channels + "]", std::string()});
  // The commit comes before the Redis connection is made, so no row lock is held during
  // publishing, and a Redis failure leaves the swap in place in the database.
  db.run("COMMIT");

  RedisClient redis(redis_host, redis_port, std::chrono::seconds(5));
  std::vector<std::int64_t> held;
  std::vector<std::pair<std::int64_t, std::string>> batch;
  // Walks the rows, not the list without duplicates, so a channel with two rows on the node is
  // read and published twice.
  for (std::size_t first_row = 0; first_row < affected.rows.size();
       first_row += channelnode::kChannelsPerLockStatement) {
    const std::size_t end = std::min(affected.rows.size(), first_row + channelnode::kChannelsPerLockStatement);
    batch.clear();
    for (std::size_t i = first_row; i < end; ++i) {
      const std::int64_t id = std::get<std::int64_t>(affected.rows[i][0]);
      const db::Result channel = db.run(inv::kSelectActiveChannelById, std::vector<db::Value>{id, inv::kActiveChannel});
      // A channel that is not found active adds nothing. If that empties the batch, the hand-over
      // below only releases the previous locks.
      for (const auto& c : channel.rows) batch.emplace_back(id, text(c[1]));
    }
    if (extras.publication_lock) {
      std::vector<std::int64_t> ids;
      for (const auto& channel : batch) ids.push_back(channel.first);
      held = hand_over_locks(db, held, std::move(ids));
    }
    for (const auto& [id, domain] : batch) publish_channel(db, redis, id, domain);
  }
  hand_over_locks(db, held, {});
}

void checked_swap_floor(db::Connection& db, const std::string& redis_host, const std::string& redis_port,
                        const std::string& old_ip, std::chrono::milliseconds timeout) {
  const db::Result candidates = db.run(
      inv::kSelectSpareCandidates,
      std::vector<db::Value>{inv::code(inv::NodeStatus::kSpare), old_ip, old_ip,
                             std::int64_t{channelnode::SpareCheck::kMostFailures + 1}});
  CurlClient client;
  bool answered = false;
  for (const auto& row : candidates.rows) {
    const std::string ip = text(row[0]);
    const long status = client.head("http://" + ip + ":12000/check.html", timeout);
    if (status == 200 || status == 404) {
      answered = true;
      break;
    }
    db.run("START TRANSACTION");
    db.run(inv::kSetSpareAside, std::vector<db::Value>{ip});
    db.run("INSERT INTO node_event (at, actor, host, event, node_ip, spare_ip, channels, reason) "
           "VALUES (NOW(3), ?, ?, ?, ?, NULL, ?, ?)",
           std::vector<db::Value>{std::string("channelnode"), std::string("bench"), std::string("spare_failed"), ip,
                                  std::string("[]"), std::string("no complete answer")});
    db.run("COMMIT");
  }
  if (!answered) throw BenchError("checked swap floor: no spare answered");
  swap_floor(db, redis_host, redis_port, old_ip);
}

// Keeps the libcurl header out of floors.h. The destructor has to be defined below this point,
// because unique_ptr needs the complete type to delete it.
struct CurlClient::Handle {
  CURL* easy = nullptr;
};

CurlClient::CurlClient(bool dns_cache) : handle_(std::make_unique<Handle>()), dns_cache_(dns_cache) {
  // libcurl counts these calls, and the destructor makes the matching cleanup, so one client going
  // away does not shut the library down for another.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  handle_->easy = curl_easy_init();
  if (handle_->easy == nullptr) throw BenchError("curl_easy_init failed");
}

CurlClient::~CurlClient() {
  curl_easy_cleanup(handle_->easy);
  curl_global_cleanup();
}

long CurlClient::head(const std::string& url, std::chrono::milliseconds timeout) {
  return perform(url, timeout, true, nullptr);
}
long CurlClient::get(const std::string& url, std::chrono::milliseconds timeout, std::string* body) {
  return perform(url, timeout, false, body);
}

// Options stay on the handle between requests, so whatever differs from call to call is set again
// here. `body` is appended to, not cleared, and may hold part of an answer when 0 is returned.
long CurlClient::perform(const std::string& url, std::chrono::milliseconds timeout, bool head, std::string* body) {
  CURL* h = handle_->easy;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // This also turns NOBODY off again, which a GET following a HEAD on the same handle depends
    // on.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // libcurl takes 0 as no time limit, so a timeout of zero milliseconds would wait without end.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Addresses here are IP literals, which need no resolving. libcurl would still keep one cache
  // entry per address and walk the whole cache on every request, so that with thousands of nodes
  // each HEAD costs more the more nodes there are.
  if (!dns_cache_) curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  // The plus turns the lambda into a plain function pointer, which the variadic setopt call needs.
  // The full size is returned even when the data is dropped, because a different count makes
  // libcurl abort the transfer.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* user) {
    if (user != nullptr) static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  });
  // Set even when null, so that the handle does not keep a pointer to an earlier caller's string.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(body));
  // A transfer that breaks off after the headers also gives 0, though a status had arrived by
  // then.
  if (curl_easy_perform(h) != CURLE_OK) return 0;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace murvo::bench
