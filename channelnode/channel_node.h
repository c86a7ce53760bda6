#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "channelnode/connection_pool.h"
#include "channelnode/health_prober.h"
#include "channelnode/node_swap.h"
#include "common/alert_sender.h"
#include "common/db_row.h"
#include "common/mysql_client.h"
#include "common/telegram.h"
#include "common/time_source.h"

namespace murvo {
class HttpClient;
class RedisClient;
}

namespace channelnode {

using murvo::db::Row;
using murvo::db::Rows;
using murvo::db::Value;

// Seams and time-outs of one node manager object; the defaults are the programs' values.
struct Options {
  std::string config_path = "config.conf";
  std::chrono::milliseconds pool_wait{10000};  // for a free pooled connection
  std::chrono::seconds db_connect_timeout{5};
  std::chrono::milliseconds redis_timeout{5000};  // connecting and each command
  std::chrono::seconds publication_lock_wait{10};
  // Watchdog: HEAD time-outs of the first attempt, the retry and the recheck, and the wait
  // before the retry (through the time seam).
  std::chrono::milliseconds first_attempt_timeout{5000};
  std::chrono::milliseconds retry_timeout{8000};
  std::chrono::milliseconds recheck_timeout{5000};
  std::int64_t retry_wait_seconds = 10;
  // Nodes the watchdog judges at once.
  std::size_t watch_concurrency = 256;
  // Stands in for single HEAD requests of the watchdog in tests; empty makes every request.
  AttemptOverride attempt_override;
  // Node swap: read spares with a plain FOR UPDATE, as on servers without SKIP LOCKED.
  bool force_lock_fallback = false;
  // Node swap: how often a unit that met a lock wait time-out or a deadlock is run again.
  int swap_retries = 3;
  // Each alert of send_telegram.
  murvo::HttpTimeouts telegram_timeouts = murvo::kTelegramTimeouts;
  // Sends the alerts of send_telegram, to the object's own telegram_api, bot_token and chat_id;
  // null: the object makes its own sender, with telegram_timeouts, on its first alert.
  std::shared_ptr<murvo::AlertSender> alerts;
  // Where the watchdog writes the address of each node found up; null means standard output.
  std::ostream* up_output = nullptr;
};

inline constexpr const char* kPoolName = "my_pool";
inline constexpr std::size_t kPoolSize = 10;

// The node manager: settings, its own connection pool, and the operations on the inventory
// database and the route hashes.
//
// One thread at a time uses an object; its fields are set by the constructor and not changed
// afterwards, except `cursor`. Several objects may live side by side, in threads or processes;
// they share nothing but the database and Redis. The operations catch the failures of single
// statements (logged by mysql_select/mysql_update, counted by failed_statements()); any other
// failure (Redis, a pool that cannot lend a connection) ends the operation and reaches the caller.
class ChannelNode {
 public:
  // Reads the settings file afresh and connects the pool. Throws murvo::SettingsError for a
  // missing or malformed setting and murvo::db::DbError when the database cannot be reached.
  explicit ChannelNode(murvo::TimeSource& time, Options options = {});
  ~ChannelNode();
  ChannelNode(const ChannelNode&) = delete;
  ChannelNode& operator=(const ChannelNode&) = delete;

  // Sends one alert to the configured chat through options.alerts; the answer is dropped, and an
  // alert that does not arrive is retried or logged (see murvo::AlertSender).
  void send_telegram(const std::string& txt);

  // Statement runners for the scoped block that is open. Each logs its own failure (a label line,
  // then the failure) and returns nothing instead of a result; the block goes on.
  std::optional<Rows> mysql_select(std::string_view sql, const std::vector<Value>& values = {});
  // Returns the number of rows changed, or nothing when the statement failed.
  std::optional<std::uint64_t> mysql_update(std::string_view sql, const std::vector<Value>& values = {});

  // A new random channel key: 211 characters when `is_baolu` is set (neither 0, NULL nor empty),
  // else 220, each drawn uniformly from digits and letters by a cryptographically secure source.
  std::string channel_key(const Value& is_baolu = std::int64_t{1});

  // Gives each unprovisioned active channel (or the one active channel given by id) up to
  // `node_num` spare nodes on random ports and a new key, then publishes it.
  void InitNode(std::optional<std::int64_t> channel_id = std::nullopt);

  // Writes the channel URLs of one active channel (or of every active channel) into its route
  // hashes: one named by the channel id, one per domain. Throws murvo::RedisError.
  void RsyncChannel(std::optional<std::int64_t> channel_id = std::nullopt);
  // RsyncChannel(id) for each id in turn, in one pass: one Redis connection, one scoped block,
  // the publication locks offered for a batch of channels per statement. An id listed twice is
  // published twice. Connects to nothing for an empty list. Throws murvo::RedisError, and stops
  // at the channel that met it.
  void RsyncChannels(const std::vector<std::int64_t>& channel_ids);

  // Puts a spare node in place of `old_ip` in every channel it serves, retires `old_ip`, and
  // republishes those channels. The claim of the spare, the move of the rows and the retirement
  // are one unit: when it cannot be carried out (after retries of lock wait time-outs and
  // deadlocks) it is rolled back and SwapFailed is thrown, with nothing changed. With no spare
  // left the address is still retired and the outcome has no spare. A committed swap whose
  // republication fails throws RepublicationFailed.
  SwapOutcome UpdateUrl(const std::string& old_ip);

  // Watchdog: every retired address still named in channel_node is swapped for a spare, while
  // spares last. Returns how many were swapped.
  std::size_t swap_stranded();

  // Watchdog: rewrites every route hash that differs from what a publication would write (see
  // RouteRepair). Returns how many hashes were rewritten. Throws what RouteRepair::run throws.
  std::size_t repair_routes();

  // Watchdog in-use check: HEAD to the health page of every node in use; alerts and swaps the
  // failing ones; warns when 5 or fewer spares are left. Throws when its reads give nothing.
  void Checknode();
  // Watchdog recheck: every node awaiting recheck whose health page answers 200 becomes spare.
  // Throws when its read gives nothing.
  void checkbadip();

  // Channel rows by the first selector given: id (0 counts as none), then name, then project
  // (empty counts as none); all channels when none is given.
  std::optional<Rows> get_channel_info(std::optional<std::int64_t> channel_id = std::nullopt,
                                       std::optional<std::string> channel_name = std::nullopt,
                                       std::optional<std::string> project = std::nullopt);
  // The caller's own statement, run as written: running it is their job.
  void update_table(const std::string& sql);
  std::optional<Rows> select_table(const std::string& sql);

  // Statements that failed since construction, so a caller can tell a clean operation from one
  // that logged failures.
  std::uint64_t failed_statements() const { return failed_statements_; }

  // Settings, as read by the constructor.
  std::string redis_host;
  std::string redis_port;  // the setting's text, unconverted
  std::string chat_id;     // the setting's text, passed on as written
  std::string bot_token;
  std::int64_t node_num = 0;
  std::string telegram_api;

  // The connection of the scoped block opened last; null outside any block.
  murvo::db::Connection* cursor = nullptr;

 private:
  friend class ScopedBlock;
  enum class NoSpare { kRetire, kLeave };
  // Nothing when no spare was left and `no_spare` says to leave the address alone.
  std::optional<SwapOutcome> swap_node(const std::string& old_ip, NoSpare no_spare);
  std::optional<SwapOutcome> swap_unit(const std::string& old_ip, NoSpare no_spare);
  std::optional<std::string> claim_spare(const std::string& old_ip);
  void pause_before_retry();
  bool act_on_node(const std::string& ip, const NodeProbe& probe);
  void alert_and_swap(const std::string& ip, const std::string& alert);
  void swap_and_report(const std::string& ip, const std::optional<std::string>& alert_after_swap);
  HealthProber& prober();
  void publish_channel(murvo::RedisClient& redis, std::int64_t channel_id, const std::string& domain);

  murvo::TimeSource& time_;
  Options options_;
  std::unique_ptr<ConnectionPool> pool_;
  std::unique_ptr<HealthProber> prober_;  // made when the watchdog first needs it
  bool skip_locked_unsupported_ = false;   // learnt from the server's answer
  std::uint32_t random_state_ = std::random_device{}();  // for the pause before a swap is run again
  std::uint64_t failed_statements_ = 0;
};

// Lends one pooled connection to a node manager for one block of statements and binds it as the
// object's `cursor`; gives it back, and rebinds the cursor of the enclosing block (if any), on
// every way out.
class ScopedBlock {
 public:
  explicit ScopedBlock(ChannelNode& node);
  ~ScopedBlock();
  ScopedBlock(const ScopedBlock&) = delete;
  ScopedBlock& operator=(const ScopedBlock&) = delete;

 private:
  ChannelNode& node_;
  murvo::db::Connection* outer_;
  ConnectionPool::Lease lease_;
};

}  // namespace channelnode
