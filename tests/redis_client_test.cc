#include "common/redis_client.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/private_servers.h"
#include "tests/support/test_services.h"

namespace murvo {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using testing::test_env;
using namespace std::string_literals;

constexpr std::chrono::milliseconds kTimeout{5000};
// Short enough that the cases with a server that never answers end quickly.
constexpr std::chrono::milliseconds kShortTimeout{100};

// A hash that outgrows Redis's compact encoding (a value over 64 bytes) comes back in no set order.
template <typename T>
std::vector<T> sorted(std::vector<T> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// What `call` threw as RedisError, or "(no error)" when it returned.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const RedisError& e) {
    return e.what();
  }
  return "(no error)";
}

std::string redis_host() { return test_env("MURVO_TEST_REDIS_HOST"); }
std::string redis_port() { return test_env("MURVO_TEST_REDIS_PORT"); }

// A plain hiredis connection for what RedisClient deliberately does not offer: making a key of
// another type, and counting a hash's fields with HLEN.
class RawRedis {
 public:
  RawRedis(const std::string& host = redis_host(), const std::string& port = redis_port())
      : context_(redisConnectWithTimeout(host.c_str(), std::stoi(port), timeval{5, 0})) {
    if (!context_ || context_->err != 0) throw std::runtime_error("raw redis connection failed");
  }
  long long integer(const std::vector<std::string>& args) {
    const auto reply = command(args);
    return reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
  }
  // The status or error text of the reply.
  std::string status(const std::vector<std::string>& args) {
    const auto reply = command(args);
    return reply->type == REDIS_REPLY_STATUS || reply->type == REDIS_REPLY_ERROR ? std::string(reply->str, reply->len) : "";
  }

 private:
  std::unique_ptr<redisReply, decltype(&freeReplyObject)> command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
        static_cast<redisReply*>(redisCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())),
        &freeReplyObject);
    if (!reply) throw std::runtime_error("raw redis command failed");
    return reply;
  }

  struct Freer {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  std::unique_ptr<redisContext, Freer> context_;
};

// A TCP listener on 127.0.0.1 that answers nothing. The kernel completes handshakes by itself, so a
// client connects and then waits in vain; with a backlog of 0 and one connection already queued,
// further connections are never even completed.
class SilentListener {
 public:
  explicit SilentListener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
  }
  ~SilentListener() {
    for (int fd : others_) ::close(fd);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string port() const { return std::to_string(ntohs(addr_.sin_port)); }
  // Fills the accept queue, so that the next connection attempt hangs.
  void fill_queue() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    others_.push_back(fd);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      throw std::runtime_error("cannot fill the accept queue");
    }
  }
  // Takes the waiting connection and closes it at once, as a server that goes away would.
  void hang_up_on_next() {
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) throw std::runtime_error("nothing to accept");
    ::close(fd);
  }

 private:
  int fd_;
  sockaddr_in addr_{};
  std::vector<int> others_;
};

// Every test process shares the one test server, so every key carries this process's id and a
// counter; the fixture removes its keys afterwards.
class RedisClientTest : public ::testing::Test {
 protected:
  RedisClientTest() : redis_(redis_host(), redis_port(), kTimeout) {}
  ~RedisClientTest() override {
    try {
      RedisClient cleanup(redis_host(), redis_port(), kTimeout);
      for (const std::string& k : keys_) cleanup.del(k);
    } catch (const RedisError& e) {
      ADD_FAILURE() << "cleanup: " << e.what();
    }
  }

  std::string key(const std::string& suffix = "") {
    static std::atomic<int> counter{0};
    keys_.push_back("murvo_test:redis_client:" + std::to_string(::getpid()) + ":" + std::to_string(counter++) + suffix);
    return keys_.back();
  }

  RedisClient redis_;
  std::vector<std::string> keys_;
};

TEST_F(RedisClientTest, MissingHashIsEmptyAndDeletingItIsNoError) {
  const std::string k = key();
  EXPECT_TRUE(redis_.hkeys(k).empty());
  EXPECT_TRUE(redis_.hgetall(k).empty());
  EXPECT_NO_THROW(redis_.del(k));
}

TEST_F(RedisClientTest, RewriteDropsFieldsBeyondTheNewOnesOnlyWithDelete) {
  const Fields old = {{"url1", "old1"}, {"url2", "old2"}, {"url3", "old3"}};
  const Fields two = {{"url1", "new1"}, {"url2", "new2"}};
  struct Case {
    const char* label;
    bool delete_first;
    Fields fields;
    Fields after;
  } cases[] = {
      {"without delete, url3 stays", false, two, {{"url1", "new1"}, {"url2", "new2"}, {"url3", "old3"}}},
      {"with delete, exactly the new fields", true, two, two},
      {"with delete and no fields, the hash is gone", true, {}, {}},
      {"without delete and no fields, nothing changes", false, {}, old},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string k = key();
    redis_.rewrite_hash(k, false, old);
    ASSERT_EQ(redis_.hgetall(k), old);
    redis_.rewrite_hash(k, c.delete_first, c.fields);
    EXPECT_EQ(redis_.hgetall(k), c.after);
    std::vector<std::string> names;
    for (const auto& f : c.after) names.push_back(f.first);
    EXPECT_EQ(redis_.hkeys(k), names);
  }
}

TEST_F(RedisClientTest, KeysFieldsAndValuesOfAnyBytesRoundTrip) {
  const std::string k = key(":键\r\n"s + '\0' + "end");
  const Fields fields = {
      {"url1", "http://东京.example/节点?a=1&b=2"},
      {"字段", "line1\r\nline2"},
      {"nul"s + '\0' + "in name", "a"s + '\0' + "b" + '\0'},
      {"", ""},
      {"quote' \"and\\ backslash", std::string(3000, 'x')},
  };
  redis_.rewrite_hash(k, true, fields);
  EXPECT_EQ(sorted(redis_.hgetall(k)), sorted(fields));
  EXPECT_EQ(sorted(redis_.hkeys(k)), sorted<std::string>({"url1", "字段", "nul"s + '\0' + "in name", "", "quote' \"and\\ backslash"}));
  redis_.del(k);
  EXPECT_TRUE(redis_.hkeys(k).empty());
}

TEST(RedisClientSettingsTest, PortTextThatIsNoPortOrTimeOutThatIsNotPositiveIsAnError) {
  struct Case {
    std::string port;
    std::chrono::milliseconds timeout;
    std::string message;
  } cases[] = {
      {"6379x", kTimeout, "redis port '6379x' is not a port number"},
      {"", kTimeout, "redis port '' is not a port number"},
      {"0", kTimeout, "redis port '0' is not a port number"},
      {"70000", kTimeout, "redis port '70000' is not a port number"},
      {"-1", kTimeout, "redis port '-1' is not a port number"},
      {"+6379", kTimeout, "redis port '+6379' is not a port number"},
      {" 6379", kTimeout, "redis port ' 6379' is not a port number"},
      {"6379 ", kTimeout, "redis port '6379 ' is not a port number"},
      {"0x18eb", kTimeout, "redis port '0x18eb' is not a port number"},
      {"99999999999999999999", kTimeout, "redis port '99999999999999999999' is not a port number"},
      {"6379", std::chrono::milliseconds(0), "Redis 127.0.0.1:6379: time-out 0 ms is not positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("port '" + c.port + "', time-out " + std::to_string(c.timeout.count()) + " ms");
    EXPECT_EQ(error_of([&] { RedisClient client("127.0.0.1", c.port, c.timeout); }), c.message);
  }
}

TEST(RedisClientSettingsTest, LeadingZerosStillMakeAPortNumber) {
  RedisClient client(redis_host(), "0" + redis_port(), kTimeout);
  EXPECT_NO_THROW((void)client.hkeys("murvo_test:redis_client:never-written"));
}

TEST(RedisClientConnectTest, RefusedOrHangingConnectNamesHostAndPort) {
  SilentListener hanging(0);
  hanging.fill_queue();
  const std::string refused = std::to_string(testing::unused_local_port());
  struct Case {
    const char* label;
    std::string port;
    std::string message;
  } cases[] = {
      {"refused", refused, "Redis 127.0.0.1:" + refused + ": connect failed: Connection refused"},
      {"never completed", hanging.port(), "Redis 127.0.0.1:" + hanging.port() + ": connect failed: Connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of([&] { RedisClient client("127.0.0.1", c.port, kShortTimeout); }), c.message);
  }
}

TEST(RedisClientConnectTest, ServerThatNeverAnswersEndsEachCallWithinTheTimeOut) {
  SilentListener silent(16);
  struct Case {
    const char* label;
    std::function<void(RedisClient&)> call;
    std::string prefix;
  } cases[] = {
      {"HKEYS", [](RedisClient& c) { (void)c.hkeys("k"); }, "redis HKEYS failed: "},
      {"HGETALL", [](RedisClient& c) { (void)c.hgetall("k"); }, "redis HGETALL failed: "},
      {"DEL", [](RedisClient& c) { c.del("k"); }, "redis DEL failed: "},
      {"rewrite", [](RedisClient& c) { c.rewrite_hash("k", true, {{"url1", "u"}}); }, "redis MULTI failed: "},
      {"HGETALL batch", [](RedisClient& c) { (void)c.hgetall_many({"k1", "k2"}); }, "redis HGETALL failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RedisClient client("127.0.0.1", silent.port(), kShortTimeout);
    const std::string error = error_of([&] { c.call(client); });
    EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    // The connection is out of step now; the client must not pretend otherwise.
    EXPECT_THROW((void)client.hkeys("k"), RedisError);
  }
}

TEST(RedisClientConnectTest, LoginToAServerThatNeverAnswersEndsWithinTheTimeOut) {
  SilentListener silent(16);
  const std::string error = error_of([&] { RedisClient client("127.0.0.1", silent.port(), {"pw", "", 0}, kShortTimeout); });
  EXPECT_TRUE(error.starts_with("Redis 127.0.0.1:" + silent.port() + ": AUTH failed: ")) << error;
}

TEST(RedisClientConnectTest, ServerThatHangsUpDuringALargeRewriteIsAnErrorNotASignal) {
  SilentListener server(16);
  RedisClient client("127.0.0.1", server.port(), kTimeout);
  server.hang_up_on_next();
  // Large enough that hiredis needs several writes, the later ones after the peer's reset, which
  // is what raises SIGPIPE.
  Fields fields;
  for (int i = 1; i <= 64; ++i) fields.emplace_back("url" + std::to_string(i), std::string(64 * 1024, 'v'));
  EXPECT_THROW(client.rewrite_hash("k", true, fields), RedisError);
  EXPECT_THROW((void)client.hkeys("k"), RedisError);
}

TEST(RedisClientConnectTest, ServerThatHangsUpDuringALargeBatchReadIsAnErrorNotASignal) {
  SilentListener server(16);
  RedisClient client("127.0.0.1", server.port(), kTimeout);
  server.hang_up_on_next();
  const std::vector<std::string> keys(64, std::string(64 * 1024, 'k'));
  EXPECT_THROW((void)client.hgetall_many(keys), RedisError);
  EXPECT_THROW((void)client.hgetall_many({"k"}), RedisError) << "the client stays failed";
}

TEST_F(RedisClientTest, ErrorReplyIsAnErrorThatLeavesTheClientUsable) {
  const std::string list_key = key();
  RawRedis raw;
  ASSERT_EQ(raw.integer({"RPUSH", list_key, "not a hash"}), 1);
  struct Case {
    const char* label;
    std::function<void()> call;
    std::string prefix;
  } cases[] = {
      {"HKEYS", [&] { (void)redis_.hkeys(list_key); }, "redis HKEYS failed: WRONGTYPE "},
      {"HGETALL", [&] { (void)redis_.hgetall(list_key); }, "redis HGETALL failed: WRONGTYPE "},
      {"HSET inside the transaction", [&] { redis_.rewrite_hash(list_key, false, {{"url1", "a"}, {"url2", "b"}}); },
       "redis HSET failed: WRONGTYPE "},
  };
  const std::string hash_key = key();
  redis_.rewrite_hash(hash_key, true, {{"url1", "kept"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string error = error_of(c.call);
    EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    EXPECT_EQ(error.find(list_key), std::string::npos) << "the key stays out of the text";
    // Every reply of the failed call was read: the next command gets its own answer.
    EXPECT_EQ(redis_.hgetall(hash_key), (Fields{{"url1", "kept"}}));
    EXPECT_EQ(raw.integer({"LLEN", list_key}), 1) << "the list is untouched";
  }
  // Deleting first replaces a key of another type.
  redis_.rewrite_hash(list_key, true, {{"url1", "a"}});
  EXPECT_EQ(redis_.hgetall(list_key), (Fields{{"url1", "a"}}));
}

TEST_F(RedisClientTest, BatchReadAnswersEveryKeyInOrderAndTakesAnotherTypeAsAnAnswer) {
  const std::string hash = key(), missing = key(), list = key(), odd = key(":键\r\n"s + '\0' + "end");
  RawRedis raw;
  ASSERT_EQ(raw.integer({"RPUSH", list, "not a hash"}), 1);
  const Fields two = {{"url1", "a"}, {"url2", "b"}};
  const Fields odd_fields = {{"nul"s + '\0', "line1\r\nline2"}, {"", ""}};
  redis_.rewrite_hash(hash, true, two);
  redis_.rewrite_hash(odd, true, odd_fields);

  EXPECT_TRUE(redis_.hgetall_many({}).empty());
  const std::vector<HashRead> reads = redis_.hgetall_many({hash, missing, list, odd, hash});
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_EQ(reads[0], (HashRead{false, two}));
  EXPECT_EQ(reads[1], (HashRead{false, {}})) << "a missing key";
  EXPECT_EQ(reads[2], (HashRead{true, {}})) << "a list";
  EXPECT_EQ(sorted(reads[3].fields), sorted(odd_fields));
  EXPECT_EQ(reads[4], reads[0]) << "a key asked twice is answered twice";
  // Every reply was read: the next command gets its own answer.
  EXPECT_EQ(redis_.hgetall(hash), two);
}

TEST_F(RedisClientTest, BatchReadLargerThanTheSocketBuffersKeepsAnswersInStep) {
  // Thousands of keys and replies of several hundred kilobytes each way: the pipeline goes out
  // while the first answers come back.
  constexpr int kKeys = 3000;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) {
    keys.push_back(key());
    redis_.rewrite_hash(keys.back(), true, {{"url1", std::to_string(i) + std::string(200, 'v')}});
  }
  const std::vector<HashRead> reads = redis_.hgetall_many(keys);
  ASSERT_EQ(reads.size(), keys.size());
  int wrong = 0;
  for (int i = 0; i < kKeys; ++i) {
    if (reads[i] != HashRead{false, {{"url1", std::to_string(i) + std::string(200, 'v')}}}) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(RedisClientBatchErrorTest, ErrorReplyOtherThanWrongTypeFailsTheBatchAndLeavesTheClientUsable) {
  // A server of the test's own, whose default user may read keys beginning with "open:" only:
  // every other key is answered with a NOPERM error.
  testing::PrivateRedis server;
  RawRedis raw(server.host(), server.port());
  ASSERT_EQ(raw.integer({"HSET", "open:1", "url1", "a"}), 1);
  ASSERT_EQ(raw.integer({"HSET", "shut:2", "url1", "b"}), 1);
  ASSERT_EQ(raw.status({"ACL", "SETUSER", "default", "resetkeys", "~open:*"}), "OK");
  RedisClient client = server.client();
  const std::string error = error_of([&] { (void)client.hgetall_many({"open:1", "shut:2", "open:1"}); });
  EXPECT_TRUE(error.starts_with("redis HGETALL failed: NOPERM ")) << error;
  EXPECT_EQ(error.find("shut:2"), std::string::npos) << "the key stays out of the text";
  EXPECT_EQ(client.hgetall_many({"open:1"}), (std::vector<HashRead>{{false, {{"url1", "a"}}}}));
}

// A server of the test's own that asks for a password, with one ACL user besides the default
// user. The passwords hold a blank and ; # %, which must reach the server as one argument each.
class RedisLoginTest : public ::testing::Test {
 protected:
  static constexpr const char* kDefaultPassword = "de fa;ult#%pw";
  static constexpr const char* kAlicePassword = "al ic;e#%pw";

  RedisLoginTest()
      : server_({"--requirepass", kDefaultPassword, "--user", "alice", "on", ">"s + kAlicePassword, "~*", "+@all"}) {}

  std::string where() const { return "Redis " + server_.host() + ":" + server_.port() + ": "; }

  testing::PrivateRedis server_;
};

TEST_F(RedisLoginTest, RightPasswordLogsInAndARefusedLoginIsAnErrorNamingRedisWithoutThePassword) {
  const std::string wrong_pass = where() + "AUTH failed: WRONGPASS invalid username-password pair or user is disabled.";
  struct Case {
    const char* label;
    RedisOptions options;
    std::string error;  // empty: logs in
  } cases[] = {
      {"default user, its password", {kDefaultPassword, "", 0}, ""},
      {"ACL user, its password", {kAlicePassword, "alice", 0}, ""},
      {"ACL user and a database", {kAlicePassword, "alice", 15}, ""},
      {"default user, wrong password", {"not-the-password", "", 0}, wrong_pass},
      {"ACL user, the default user's password", {kDefaultPassword, "alice", 0}, wrong_pass},
      {"unknown user", {kAlicePassword, "bob", 0}, wrong_pass},
      {"username without a password", {"", "alice", 0}, where() + "a username needs a password"},
      {"database beyond the server's", {kDefaultPassword, "", 16}, where() + "SELECT 16 failed: ERR DB index is out of range"},
      {"negative database", {kDefaultPassword, "", -1}, where() + "database -1 is not a database number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string error = error_of([&] {
      RedisClient client = server_.client(c.options);
      client.rewrite_hash("murvo_test:login", true, {{"url1", "a"}});
      if (client.hgetall("murvo_test:login") != Fields{{"url1", "a"}}) throw std::logic_error("not written");
    });
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error);
    for (const char* password : {kDefaultPassword, kAlicePassword, "not-the-password"}) {
      EXPECT_EQ(error.find(password), std::string::npos) << "a password in the text";
    }
  }
}

TEST_F(RedisLoginTest, WithoutAPasswordEveryCommandIsRefused) {
  RedisClient client = server_.client();
  EXPECT_EQ(error_of([&] { (void)client.hkeys("k"); }), "redis HKEYS failed: NOAUTH Authentication required.");
}

TEST_F(RedisLoginTest, SelectedDatabaseHoldsTheWritesAndTheReads) {
  RedisClient client = server_.client({kAlicePassword, "alice", 3});
  client.rewrite_hash("murvo_test:db", true, {{"url1", "in three"}});
  EXPECT_EQ(client.hgetall("murvo_test:db"), (Fields{{"url1", "in three"}}));

  RawRedis raw(server_.host(), server_.port());
  ASSERT_EQ(raw.status({"AUTH", kDefaultPassword}), "OK");
  EXPECT_EQ(raw.integer({"EXISTS", "murvo_test:db"}), 0) << "database 0 holds nothing";
  ASSERT_EQ(raw.status({"SELECT", "3"}), "OK");
  EXPECT_EQ(raw.integer({"HLEN", "murvo_test:db"}), 1);
}

TEST_F(RedisClientTest, ReaderNeverSeesAHalfRewrittenHash) {
  // Only a hash this large makes the gap between DEL and the HSETs visible to another
  // connection; with small values even an unguarded pipeline looks atomic.
  constexpr int kFields = 50;
  constexpr int kRewrites = 150;
  const std::string k = key();
  const auto fields_of = [](int round) {
    Fields fields;
    for (int i = 1; i <= kFields; ++i) fields.emplace_back("url" + std::to_string(i), std::string(2000, static_cast<char>('a' + round % 26)));
    return fields;
  };
  // The hash exists before the reader starts, so an empty view would be a partial one too.
  redis_.rewrite_hash(k, true, fields_of(0));

  std::atomic<bool> polling{false};
  std::atomic<bool> done{false};
  std::vector<long long> partial;
  long long polls = 0;
  RawRedis raw;  // connected here, so a failure to connect fails the test rather than the thread
  std::thread reader([&] {
    while (!done.load()) {
      const long long n = raw.integer({"HLEN", k});
      ++polls;
      polling.store(true);
      if (n != kFields) partial.push_back(n);
    }
  });
  while (!polling.load()) std::this_thread::yield();
  for (int round = 1; round <= kRewrites; ++round) redis_.rewrite_hash(k, true, fields_of(round));
  done.store(true);
  reader.join();

  EXPECT_TRUE(partial.empty()) << partial.size() << " of " << polls << " polls saw a partial hash";
  // Compared as a whole so that a failure does not print 100 kB of values.
  EXPECT_TRUE(sorted(redis_.hgetall(k)) == sorted(fields_of(kRewrites))) << "the last rewrite is what remains";
}

TEST_F(RedisClientTest, MovedClientKeepsTheConnectionAndTheOldOneFailsCleanly) {
  const std::string k = key();
  redis_.rewrite_hash(k, true, {{"url1", "a"}});
  RedisClient moved(std::move(redis_));
  EXPECT_EQ(moved.hkeys(k), std::vector<std::string>{"url1"});
  EXPECT_EQ(error_of([&] { (void)redis_.hkeys(k); }), "redis HKEYS failed: not connected");
  redis_ = std::move(moved);
  EXPECT_EQ(redis_.hkeys(k), std::vector<std::string>{"url1"});
}

}  // namespace
}  // namespace murvo
