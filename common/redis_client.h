#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct redisContext;

namespace murvo {

// Every failure of the Redis client. what() carries the most specific description available:
// hiredis's own text for a failed connection or transfer, or the server's error reply, e.g.
// "Redis 127.0.0.1:6379: connect failed: Connection refused",
// "Redis 127.0.0.1:6380: AUTH failed: WRONGPASS invalid username-password pair or user is disabled." or
// "redis HSET failed: WRONGTYPE Operation against a key holding the wrong kind of value".
// Keys, values and the password never appear in it.
class RedisError : public std::runtime_error {
 public:
  explicit RedisError(const std::string& description) : std::runtime_error(description) {}
};

// What HGETALL gave for one key of a batch.
struct HashRead {
  // The key holds a value of another type (the server answered WRONGTYPE); `fields` is empty.
  bool other_type = false;
  // The fields and values in the order Redis returns them; empty when the key does not exist.
  std::vector<std::pair<std::string, std::string>> fields;

  bool operator==(const HashRead&) const = default;
};

// What HLEN gave for one key of a batch.
struct HashLength {
  std::size_t fields = 0;              // 0 for a key that does not exist
  std::optional<std::string> error;    // "redis HLEN failed: WRONGTYPE ..." for an error reply
};

// One hash to rewrite in a pipeline of many: the strings it points at must outlive the call.
struct HashRewrite {
  std::string_view key;
  bool delete_first = false;
  std::span<const std::pair<std::string, std::string>> fields;
};

// How a client logs in and which database it uses. The defaults are a server's own: the default
// user without a password, database 0.
struct RedisOptions {
  // Sent with AUTH right after connecting; empty sends no AUTH.
  std::string password;
  // An ACL user (Redis 6 or later): AUTH username password. Empty logs in as the default user.
  // Only with a password.
  std::string username;
  // Chosen with SELECT after AUTH, when not 0.
  std::int64_t db = 0;

  bool operator==(const RedisOptions&) const = default;
};

// One connection to one Redis database. Movable, not copyable; frees its connection when
// destroyed. One thread at a time may use a client.
//
// Every key, field and value goes out with its length, so any bytes (NUL, CR/LF, UTF-8) are safe.
// Every call throws RedisError on failure. After a failed connection or transfer (a time-out, a
// server that went away) the client stays failed and every later call throws too: make a new one.
// An error reply from the server leaves it usable.
class RedisClient {
 public:
  // Connects at once, then logs in and selects the database as `options` say. `port` is the text
  // of the setting as written: anything but a decimal whole number from 1 to 65535 is a RedisError
  // ("redis port '6379x' is not a port number"). `timeout` bounds connecting and each command; it
  // must be positive. A refused login or database is a RedisError naming the server and the
  // command, with the server's answer; so are a username without a password and a negative db.
  RedisClient(const std::string& host, const std::string& port, const RedisOptions& options,
              std::chrono::milliseconds timeout);
  // The default user without a password, database 0.
  RedisClient(const std::string& host, const std::string& port, std::chrono::milliseconds timeout)
      : RedisClient(host, port, RedisOptions{}, timeout) {}

  RedisClient(RedisClient&&) noexcept;
  RedisClient& operator=(RedisClient&&) noexcept;
  ~RedisClient();

  // The hash's field names, in the order Redis returns them; empty when the key does not exist.
  [[nodiscard]] std::vector<std::string> hkeys(const std::string& key);

  // Rewrites one hash in a single MULTI/EXEC transaction sent as one pipeline (one round trip):
  // DEL key first when `delete_first`, then one HSET per field, in order. Readers never see a
  // half-rewritten hash. Any error reply inside the transaction, a failed EXEC or a lost connection
  // is a RedisError; every reply is still read, so an error reply leaves the client usable.
  void rewrite_hash(const std::string& key, bool delete_first,
                    const std::vector<std::pair<std::string, std::string>>& fields);

  // rewrite_hash() of each rewrite in turn, all sent as one pipeline (one round trip): each its
  // own MULTI/EXEC, so a reader, or a connection lost part way, never leaves a hash half
  // rewritten; none sent for an empty list. Every reply is read; the first error reply is then a
  // RedisError (the rewrites after it were still made). A lost connection or a time-out is a
  // RedisError at once and leaves the client failed; the transactions Redis had read whole by
  // then are made, the one it was reading is dropped.
  void rewrite_hashes(std::span<const HashRewrite> rewrites);

  // HLEN of every key, sent as one pipeline: one answer per key, in the order of `keys`; an
  // error reply (WRONGTYPE) is that key's answer. A lost connection or a time-out is a RedisError.
  [[nodiscard]] std::vector<HashLength> hlen_many(std::span<const std::string> keys);

  // For tests, tools and operators' views: the hash's fields and values in the order Redis returns them.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> hgetall(const std::string& key);

  // HGETALL of every key, sent as one pipeline (one round trip): one answer per key, in the order
  // of `keys`; none sent for an empty list. A key of another type is an answer with `other_type`
  // set, not an error. Any other error reply is a RedisError once every reply was read, so the
  // client stays usable; a lost connection or a time-out is a RedisError and leaves it failed.
  // All answers are held in memory at once: callers pass batches of a size they can hold.
  [[nodiscard]] std::vector<HashRead> hgetall_many(const std::vector<std::string>& keys);

  // Removes the key, whatever it holds; a missing key is no error.
  void del(const std::string& key);

 private:
  struct ContextFreer {
    void operator()(redisContext* c) const;
  };

  // The open connection, or a RedisError naming `command` when there is none (a moved-from
  // client, or one whose pipeline could not even be buffered).
  redisContext* context_for(const char* command) const;

  std::unique_ptr<redisContext, ContextFreer> context_;
};

}  // namespace murvo
