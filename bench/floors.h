#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/mysql_client.h"
#include "common/redis_client.h"

// The floors the operations are measured against: the same database reads, Redis connects and
// Redis round trips (or HTTP requests) made with the bare client libraries, and nothing else:
// no pool, no publication lock, no logging, no settings file.
namespace murvo::bench {

// Parts of an operation's own work beyond its floor that a floor can be given, to find how much
// of the difference each one explains.
struct FloorExtras {
  // The operation's named lock per channel, statement for statement: one statement per batch of
  // channels that hands over from the previous batch's locks, and the last release.
  bool publication_lock = false;
};

// What ChannelNode::RsyncChannel() with no id needs: the active channels, then for each its
// node rows and, for each of its route hashes, HKEYS and the rewrite. Throws what the clients throw.
void publication_floor(db::Connection& db, RedisClient& redis, const FloorExtras& extras = {});

// The floor of a publication at the speed of the wire: the active channels and every active
// channel's node rows in one statement each, then, for every `channels_per_round` channels, HLEN
// of each of their route hashes in one pipeline and the rewrites (MULTI, DEL when it holds more
// fields, the HSETs, EXEC) in another: the Redis commands publication sends, with no lock.
// Throws what the clients throw.
void pipelined_publication_floor(db::Connection& db, RedisClient& redis, std::size_t channels_per_round);

// What channelnode::RouteRepair::compare() needs: the active channels, every active channel's
// node rows in one statement, and every route hash in pipelined HGETALL batches of
// `hashes_per_round_trip`, each held against its channel's URLs. Returns the hashes that differ.
// Throws what the clients throw.
std::size_t repair_compare_floor(db::Connection& db, RedisClient& redis, std::size_t hashes_per_round_trip);

// What ChannelNode::UpdateUrl(old_ip) needs after its connect: in one transaction, read and lock
// the rows of `old_ip`, read and lock a spare, claim it, move the rows, retire `old_ip` and write
// the swap's node_event row; then, on one Redis connection, read each row's channel and publish
// it. Throws what the clients throw.
void swap_floor(db::Connection& db, const std::string& redis_host, const std::string& redis_port,
                const std::string& old_ip, const FloorExtras& extras = {});

// What ChannelNode::UpdateUrl(old_ip) needs when it checks its spares: the spares it may take,
// read without a lock; one HEAD of each one's health page in turn, on one fresh libcurl handle,
// until one answers 200 or 404, each that did not set aside with its spare_failed event in a
// transaction of its own; then swap_floor, whose locking read finds the spare that answered.
// `timeout` bounds each HEAD. Throws BenchError when no spare answers, else what the clients throw.
void checked_swap_floor(db::Connection& db, const std::string& redis_host, const std::string& redis_port,
                        const std::string& old_ip, std::chrono::milliseconds timeout);

// One libcurl easy handle, reused for every request as a tight client loop would. Raw libcurl,
// not murvo::HttpClient, so the floor holds nothing of the system's own HTTP layer.
class CurlClient {
 public:
  // `dns_cache`: keep libcurl's DNS cache as it comes (60 s), as murvo::HttpClient does, instead
  // of none, which is all that IP literals need.
  explicit CurlClient(bool dns_cache = false);
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // The status, or 0 when no answer came (refused, timed out). The body goes to `body` when
  // given, else it is read and dropped.
  long head(const std::string& url, std::chrono::milliseconds timeout);
  long get(const std::string& url, std::chrono::milliseconds timeout, std::string* body = nullptr);

 private:
  long perform(const std::string& url, std::chrono::milliseconds timeout, bool head, std::string* body);

  struct Handle;
  std::unique_ptr<Handle> handle_;
  bool dns_cache_;
};

}  // namespace murvo::bench
