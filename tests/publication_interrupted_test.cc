// A publication of many channels whose Redis connection breaks part way through its pipelines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "inventory/route_publication.h"
#include "common/redis_client.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/tcp_proxy.h"

namespace channelnode {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using murvo::testing::NodeManagerTest;

constexpr int kChannels = 300;  // 900 hashes: the writes of one round, in one pipeline
constexpr int kOldFields = 7;   // more than the rows give, so each rewrite deletes first

class PublicationInterruptedTest : public NodeManagerTest {
 protected:
  PublicationInterruptedTest()
      : proxy_(std::getenv("MURVO_TEST_REDIS_HOST"), std::stoi(std::getenv("MURVO_TEST_REDIS_PORT"))) {}

  std::vector<std::string> hashes_of(int n) {
    const std::string id = std::to_string(cid(n));
    return {domain("a" + id), domain("b" + id), id};
  }

  static Fields old_fields() {
    Fields fields;
    for (int k = 1; k <= kOldFields; ++k) fields.emplace_back("url" + std::to_string(k), "old" + std::to_string(k));
    std::sort(fields.begin(), fields.end());
    return fields;
  }

  // What publication writes for channel n: its five rows' URLs.
  Fields new_fields(int n) {
    Fields fields;
    for (int k = 1; k <= 5; ++k) {
      fields.emplace_back("url" + std::to_string(k), "http://10.1." + std::to_string(n) + "." + std::to_string(k) +
                                                         ":12001/proj.html?k=KEY&channelCode=ch" + std::to_string(n));
    }
    std::sort(fields.begin(), fields.end());
    return fields;
  }

  void seed() {
    for (int n = 1; n <= kChannels; ++n) {
      const std::vector<std::string> hashes = hashes_of(n);
      add_channel(cid(n), "ch" + std::to_string(n), 1, hashes[0] + "," + hashes[1]);
      for (int k = 1; k <= 5; ++k) {
        add_route(cid(n), std::string("10.1." + std::to_string(n) + "." + std::to_string(k)), std::string("12001"));
      }
    }
  }

  void reset_hashes() {
    for (int n = 1; n <= kChannels; ++n) {
      for (const std::string& hash : hashes_of(n)) set_hash(hash, old_fields());
    }
  }

  // The bytes of one command as a client sends it (RESP).
  static std::size_t command_bytes(const std::vector<std::string>& args) {
    std::size_t bytes = 1 + std::to_string(args.size()).size() + 2;
    for (const std::string& a : args) bytes += 1 + std::to_string(a.size()).size() + 2 + a.size() + 2;
    return bytes;
  }

  // What the publication sends: HLEN of every hash, then the rewrite of each.
  std::pair<std::size_t, std::size_t> pipeline_bytes() {
    std::size_t lengths = 0, rewrites = 0;
    for (int n = 1; n <= kChannels; ++n) {
      for (const std::string& hash : hashes_of(n)) {
        lengths += command_bytes({"HLEN", hash});
        rewrites += command_bytes({"MULTI"}) + command_bytes({"DEL", hash}) + command_bytes({"EXEC"});
        for (const auto& [field, value] : new_fields(n)) rewrites += command_bytes({"HSET", hash, field, value});
      }
    }
    return {lengths, rewrites};
  }

  murvo::testing::TcpProxy proxy_;
};

// Each hash is one MULTI/EXEC: whatever Redis had read of the pipeline when the connection broke,
// a hash holds its old fields or its new ones, never a mix, never the DEL alone.
TEST_F(PublicationInterruptedTest, EveryHashIsOldOrNewWhereverTheConnectionBreaks) {
  seed();
  write_config(3, std::to_string(proxy_.port()));
  // Where the connection breaks: after these shares of the HLEN and rewrite bytes, `more` bytes
  // beyond, never past the last byte but one.
  struct Case {
    const char* label;
    double of_lengths;
    double of_rewrites;
    std::size_t more;
    bool some_new;  // whether some hashes must be new already
  } cases[] = {
      {"in the HLEN pipeline", 0.5, 0, 0, false},
      {"after the first DEL, before its EXEC", 1, 0, 300, false},
      {"a few transactions in", 1, 0.01, 0, true},
      {"half way through the rewrites", 1, 0.5, 0, true},
      {"in the last EXEC", 1, 1, 0, true},
  };
  const auto [lengths, rewrites] = pipeline_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset_hashes();
    auto node = make_node();
    const auto at = static_cast<std::size_t>(c.of_lengths * static_cast<double>(lengths) +
                                             c.of_rewrites * static_cast<double>(rewrites)) + c.more;
    proxy_.cut_after(std::min(at, lengths + rewrites - 1));
    EXPECT_THROW(node->RsyncChannel(), murvo::RedisError);
    int fresh = 0, old = 0;
    for (int n = 1; n <= kChannels; ++n) {
      for (const std::string& hash : hashes_of(n)) {
        const Fields now = this->hash(hash);
        if (now == new_fields(n)) {
          ++fresh;
        } else {
          ++old;
          EXPECT_EQ(now, old_fields()) << "hash " << hash << " of channel " << n << " half written";
        }
      }
    }
    EXPECT_GT(old, 0) << "the connection broke before the last hash";
    if (c.some_new) {
      EXPECT_GT(fresh, 0) << "the connection broke after the first hashes";
    }
    proxy_.cut_after(std::numeric_limits<std::size_t>::max());
  }
}

}  // namespace
}  // namespace channelnode
