#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory/audit_trail.h"
#include "inventory/channels_not_published.h"
#include "inventory/connection_pool.h"
#include "inventory/health_prober.h"
#include "inventory/node_swap.h"
#include "common/alert_sender.h"
#include "common/db_row.h"
#include "common/metrics.h"
#include "common/mysql_client.h"
#include "common/redis_client.h"
#include "common/telegram.h"
#include "common/time_source.h"

namespace murvo {
class HttpClient;
class RedisClient;
}

namespace channelnode {

class Fence;

using murvo::db::Row;
using murvo::db::Rows;
using murvo::db::Value;

// What the watchdog made of one node's probe.
struct NodeJudgement {
  enum Verdict { kUp, kUpOnRetry, kBadStatus, kUnreachable, kOwnSide, kCutOff, kAborted };
  Verdict verdict = kUp;
  std::string text;    // the alert (or, for our own side, the error record) the node gets
  std::string reason;  // for the audit trail
  // Would be swapped, unless the guard holds.
  bool fails() const { return verdict == kBadStatus || verdict == kUnreachable; }
};

// How the watchdog judges a probe of the health page `page`: 200 and 404 are up; a failure on
// the far side after the retry is a node that cannot be reached; "network unreachable" says this
// host is cut off; any other failure of ours says nothing about the node.
NodeJudgement judge(const std::string& page, const NodeProbe& probe);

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
  // Who writes the audit trail's events: murvonode, channelnode or channelctl.
  std::string actor = "channelnode";
  // Reads, probes, judges, logs and alerts as usual, but writes nothing to the inventory or to
  // Redis; alerts begin with "[dry-run] " and an info record says what would have been done.
  bool dry_run = false;
  // Watchdog guard against mass swaps: with at least 3 nodes failing and more than this share (in
  // percent) of the nodes judged, a cycle swaps none. 100 turns it off.
  std::int64_t max_swap_share = 50;
  // Watchdog: addresses HEAD-ed after judging; when none answers, the checker is taken to be cut
  // off and the cycle swaps none. Empty: no reference check.
  std::vector<std::string> reference_urls;
  // Each alert of send_telegram.
  murvo::HttpTimeouts telegram_timeouts = murvo::kTelegramTimeouts;
  // Sends the alerts of send_telegram, to the object's own telegram_api, bot_token and chat_id;
  // null: the object makes its own sender, with telegram_timeouts, on its first alert.
  std::shared_ptr<murvo::AlertSender> alerts;
  // Where the watchdog writes the address of each node found up; null means standard output.
  std::ostream* up_output = nullptr;
  // Counts probes, swaps, guard holds and route repairs; null counts nothing. Must outlive the object.
  murvo::Metrics* metrics = nullptr;
  // Checked first inside every swap's unit, recheck write and route repair (see lease.h); a
  // refusal (FenceLost) rolls the unit back and reaches the caller. Null: no fence.
  std::shared_ptr<const Fence> fence;
  // Watchdog: a swap that would start longer than this after the cycle's judging ended is not
  // made (the copy may have been paused, and what it saw is old); the next cycle judges again.
  std::chrono::seconds judgement_max_age{60};
};

// What provisioning gave one channel.
struct ProvisionedChannel {
  std::int64_t channel_id = 0;
  std::int64_t wanted = 0;  // node_num
  std::vector<std::pair<std::string, std::string>> nodes;  // address and port, in the order given
  std::string shortfall;  // why it got fewer than `wanted`; empty when it got them all
  bool untouched = false;  // its spares could not be read: key and rows left as they were
};

// The watchdog warns, and channelctl status calls for an operator, at this many spares or fewer.
inline constexpr std::int64_t kLowSpareCount = 5;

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
  // InitNode without the publication: says what each channel got (in a dry run, would get), in
  // the order provisioned. Empty when no channel qualifies or the channels could not be read.
  std::vector<ProvisionedChannel> assign_nodes(std::optional<std::int64_t> channel_id = std::nullopt);

  // Writes the channel URLs of one active channel (or of every active channel) into its route
  // hashes: one named by the channel id, one per domain. Throws murvo::RedisError; a channel
  // whose rows could not be read, or whose publication lock statement failed, is passed over and
  // the others written, then ChannelsNotPublished names them; std::runtime_error when the list
  // of active channels could not be read.
  void RsyncChannel(std::optional<std::int64_t> channel_id = std::nullopt);
  // RsyncChannel(id) for each id in turn, in one pass: one Redis connection, one scoped block,
  // the publication locks offered for a batch of channels per statement. An id listed twice is
  // published twice. Connects to nothing for an empty list. Throws murvo::RedisError, and stops
  // at the channel that met it; ChannelsNotPublished at the end, as RsyncChannel.
  void RsyncChannels(const std::vector<std::int64_t>& channel_ids);

  // Puts a spare node in place of `old_ip` in every channel it serves, retires `old_ip`, and
  // republishes those channels. The claim of the spare, the move of the rows and the retirement
  // are one unit: when it cannot be carried out (after retries of lock wait time-outs and
  // deadlocks) it is rolled back and SwapFailed is thrown, with nothing changed. With no spare
  // left the address is still retired and the outcome has no spare. A committed swap whose
  // republication fails throws RepublicationFailed.
  // `reason` goes into the audit trail's event (the scheduler's failed locations, the watchdog's
  // status or failure). In a dry run nothing is written: the spare is read, not claimed, and an
  // info record says what would have been done.
  SwapOutcome UpdateUrl(const std::string& old_ip, const std::string& reason = "");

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

  // Stops with AuditTableMissing when the inventory has no `node_event` table (a database older
  // than the audit trail); throws murvo::db::DbError when it cannot be asked.
  void check_audit_table();
  const AuditTrail& audit() const { return audit_; }
  // The clock, sleeps and stop request the object was made with.
  murvo::TimeSource& time_source() const { return time_; }

  // Statements that failed since construction, so a caller can tell a clean operation from one
  // that logged failures.
  std::uint64_t failed_statements() const { return failed_statements_; }

  // Settings, as read by the constructor.
  std::string redis_host;
  std::string redis_port;  // the setting's text, unconverted
  murvo::RedisOptions redis_options;  // [redis] password, username and db; never logged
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
  std::optional<SwapOutcome> swap_node(const std::string& old_ip, NoSpare no_spare, const std::string& reason);
  std::optional<SwapOutcome> swap_unit(const std::string& old_ip, NoSpare no_spare, const std::string& reason);
  std::optional<SwapOutcome> dry_swap(const std::string& old_ip, NoSpare no_spare);
  void record_swap_failure(const std::string& old_ip, const std::string& reason, const std::string& failure);
  std::optional<std::string> claim_spare(const std::string& old_ip);
  void pause_before_retry();
  bool act_on_node(const std::string& ip, const NodeJudgement& judgement, bool held);
  bool references_answer();
  void swap_and_report(const std::string& ip, const std::optional<std::string>& alert_after_swap,
                       const std::string& reason);
  void record_event_alone(const NodeEvent& event);
  HealthProber& prober();
  // Nothing when written; else why not (its rows could not be read).
  std::optional<std::string> publish_channel(murvo::RedisClient& redis, std::int64_t channel_id,
                                             const std::string& domain);
  // mysql_select without its DEBUG record, failure record included: a publication writes one for
  // each batch of such reads instead. A failure's description also goes to `failure`, if given.
  std::optional<Rows> select_unrecorded(std::string_view sql, const std::vector<Value>& values,
                                        std::string* failure = nullptr);
  void write_routes(murvo::RedisClient& redis, std::int64_t channel_id, const std::string& domain, const Rows& nodes);

  murvo::TimeSource& time_;
  Options options_;
  AuditTrail audit_;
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
