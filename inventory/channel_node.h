#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inventory/audit_trail.h"
#include "inventory/channels_not_published.h"
#include "inventory/connection_pool.h"
#include "inventory/fleet_status.h"
#include "inventory/health_prober.h"
#include "inventory/inventory_session.h"
#include "inventory/judgement.h"
#include "inventory/node_swap.h"
#include "inventory/notifier.h"
#include "inventory/provisioning.h"
#include "inventory/route_publication.h"
#include "inventory/route_repair.h"
#include "inventory/spare_check.h"
#include "inventory/swap_outcome.h"
#include "inventory/watchdog.h"
#include "common/alert_sender.h"
#include "common/db_row.h"
#include "common/metrics.h"
#include "common/mysql_client.h"
#include "common/redis_client.h"
#include "common/telegram.h"
#include "common/time_source.h"

namespace murvo {
class SettingsFile;
}

namespace channelnode {

class Fence;

// Seams and time-outs of one node manager object; the defaults are the programs' values. Each
// part's own options are nested; the fields below them are the face's, or shared by the parts.
struct Options {
  std::string config_path = "config.conf";
  std::chrono::milliseconds pool_wait{10000};  // for a free pooled connection
  std::chrono::seconds db_connect_timeout{5};
  RoutePublication::Options publication;
  NodeSwap::Options swap;
  // The check of spares before a swap or provisioning takes one. `enabled` is the settings
  // file's verify_spares, whatever is given here.
  SpareCheck::Options spare_check;
  Watchdog::Options watchdog;
  // Who writes the audit trail's events: murvonode, channelnode or channelctl.
  std::string actor = "channelnode";
  // Reads, probes, judges, logs and alerts as usual, but writes nothing to the inventory or to
  // Redis; alerts begin with "[dry-run] " and an info record says what would have been done.
  bool dry_run = false;
  // Each alert of send_telegram.
  murvo::HttpTimeouts telegram_timeouts = murvo::kTelegramTimeouts;
  // Sends the alerts of send_telegram, to the object's own telegram_api, bot_token and chat_id;
  // null: the object makes its own sender, with telegram_timeouts, on its first alert.
  std::shared_ptr<murvo::AlertSender> alerts;
  // Counts probes, swaps, guard holds and route repairs; null counts nothing. Must outlive the object.
  murvo::Metrics* metrics = nullptr;
  // Checked first inside every swap's unit, recheck write and route repair (see lease.h); a
  // refusal (FenceLost) rolls the unit back and reaches the caller. Null: no fence.
  std::shared_ptr<const Fence> fence;
};

// The settings every node manager reads from config.conf, as it reads them: the programs' settings
// checks read them through this too, so that no setting the check passed can stop a start.
struct NodeManagerSettings {
  murvo::db::ConnectParams database;  // with the writer sessions' limits, from lease_seconds
  std::string redis_host;
  std::string redis_port;
  murvo::RedisOptions redis_options;
  std::string chat_id;
  std::string bot_token;
  std::int64_t node_num = 0;
  std::string telegram_api;
  bool verify_spares = true;
};

// Throws murvo::SettingsError for a missing or malformed setting, naming the key and the value.
NodeManagerSettings read_node_manager_settings(const murvo::SettingsFile& file, std::chrono::seconds db_connect_timeout);

// The node manager: settings, its own connection pool (the InventorySession it is), and the
// operations on the inventory database and the route hashes, each handed to the part that
// carries it out: Notifier, RoutePublication, NodeSwap, Provisioning, Watchdog.
//
// One thread at a time uses an object; its fields are set by the constructor and not changed
// afterwards, except `cursor`. Several objects may live side by side, in threads or processes;
// they share nothing but the database and Redis. The operations catch the failures of single
// statements (logged by mysql_select/mysql_update, counted by failed_statements()); any other
// failure (Redis, a pool that cannot lend a connection) ends the operation and reaches the caller.
class ChannelNode : public InventorySession {
 public:
  // Reads the settings file afresh and connects the pool. Throws murvo::SettingsError for a
  // missing or malformed setting and murvo::db::DbError when the database cannot be reached.
  explicit ChannelNode(murvo::TimeSource& time, Options options = {});
  ~ChannelNode();
  ChannelNode(const ChannelNode&) = delete;
  ChannelNode& operator=(const ChannelNode&) = delete;

  // The system's operations, each carried out by its part; the part's header states the contract.
  // Notifier::send_telegram: to the configured chat, through options.alerts.
  void send_telegram(const std::string& txt);
  // Provisioning.
  std::string channel_key(const Value& is_baolu = std::int64_t{1});
  void InitNode(std::optional<std::int64_t> channel_id = std::nullopt);
  std::vector<ProvisionedChannel> assign_nodes(std::optional<std::int64_t> channel_id = std::nullopt);
  // RoutePublication.
  void RsyncChannel(std::optional<std::int64_t> channel_id = std::nullopt);
  void RsyncChannels(const std::vector<std::int64_t>& channel_ids);
  // NodeSwap.
  SwapOutcome UpdateUrl(const std::string& old_ip, const std::string& reason = "");
  std::size_t swap_stranded();
  // Watchdog.
  void Checknode();
  void checkbadip();
  std::size_t repair_routes();
  // A route repair of this object's session, with its publication's Redis and time-outs and its
  // fence, as repair_routes() makes it.
  RouteRepair route_repair();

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

  // Settings, as read by the constructor.
  std::string redis_host;
  std::string redis_port;  // the setting's text, unconverted
  murvo::RedisOptions redis_options;  // [redis] password, username and db; never logged
  std::string chat_id;     // the setting's text, passed on as written
  std::string bot_token;
  std::int64_t node_num = 0;
  std::string telegram_api;
  bool verify_spares = true;

 private:
  ChannelNode(murvo::TimeSource& time, Options&& options, NodeManagerSettings settings);

  murvo::TimeSource& time_;
  AuditTrail audit_;
  std::shared_ptr<const Fence> fence_;
  // The parts, made once the settings are read; each refers only to those before it.
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<RoutePublication> publication_;
  std::unique_ptr<SpareCheck> spare_check_;
  std::unique_ptr<NodeSwap> swap_;
  std::unique_ptr<Provisioning> provisioning_;
  std::unique_ptr<Watchdog> watchdog_;
};

// read_fleet_status through `node`'s session, clock and Redis settings.
FleetStatus read_fleet_status(ChannelNode& node, bool differing_routes_count);

}  // namespace channelnode
