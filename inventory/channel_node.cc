#include "inventory/channel_node.h"

#include "inventory/lease.h"
#include "common/connection_settings.h"
#include "common/inventory.h"
#include "common/known_settings.h"
#include "common/settings.h"
#include "common/telegram.h"

namespace channelnode {
namespace {

murvo::SettingsFile load_settings(const Options& options) { return murvo::SettingsFile::load(options.config_path); }

}  // namespace

NodeManagerSettings read_node_manager_settings(const murvo::SettingsFile& file, std::chrono::seconds db_connect_timeout) {
  NodeManagerSettings s;
  s.database = murvo::read_database_settings(file, db_connect_timeout);
  // Every write of the node manager goes through the pool: its sessions wait briefly for locks,
  // and the server rolls back a unit left open by a copy that stopped answering.
  const std::optional<std::int64_t> lease_seconds = read_lease_seconds(file);
  s.database.limits = murvo::writer_session_limits(
      lease_seconds ? std::optional<std::chrono::seconds>(*lease_seconds) : std::nullopt);
  murvo::check_redis_settings(file);
  s.redis_host = file.text("redis", "host");
  s.redis_port = file.text("redis", "port");
  s.redis_options = murvo::read_redis_options(file);
  s.chat_id = file.text("main", "chat_id");
  s.bot_token = file.text("main", "bot_token");
  s.node_num = murvo::read_node_num(file);
  s.telegram_api = file.base_address("main", "telegram_api", murvo::kDefaultTelegramApi);
  s.verify_spares = file.flag("main", "verify_spares", true);
  return s;
}

ChannelNode::ChannelNode(murvo::TimeSource& time, Options options)
    : ChannelNode(time, std::move(options), read_node_manager_settings(load_settings(options), options.db_connect_timeout)) {}

ChannelNode::ChannelNode(murvo::TimeSource& time, Options&& options, NodeManagerSettings settings)
    : InventorySession(std::move(settings.database), options.pool_wait, time),
      redis_host(std::move(settings.redis_host)),
      redis_port(std::move(settings.redis_port)),
      redis_options(std::move(settings.redis_options)),
      chat_id(std::move(settings.chat_id)),
      bot_token(std::move(settings.bot_token)),
      node_num(settings.node_num),
      telegram_api(std::move(settings.telegram_api)),
      verify_spares(settings.verify_spares),
      time_(time),
      audit_(options.actor),
      fence_(options.fence) {

  notifier_ = std::make_unique<Notifier>(
      time_, murvo::TelegramTarget{telegram_api, bot_token, chat_id},
      Notifier::Options{options.telegram_timeouts, std::move(options.alerts), options.dry_run});
  publication_ = std::make_unique<RoutePublication>(*this, time_, RedisTarget{redis_host, redis_port, redis_options},
                                                    options.publication);
  options.spare_check.enabled = verify_spares;
  spare_check_ = std::make_unique<SpareCheck>(*this, time_, audit_, std::move(options.spare_check),
                                              SpareCheck::Shared{options.dry_run, options.fence, options.metrics});
  swap_ = std::make_unique<NodeSwap>(*this, time_, audit_, *publication_, *spare_check_, options.swap,
                                     NodeSwap::Shared{options.dry_run, options.fence, options.metrics});
  provisioning_ =
      std::make_unique<Provisioning>(*this, audit_, *publication_, *spare_check_, node_num, options.dry_run);
  watchdog_ = std::make_unique<Watchdog>(*this, time_, audit_, *notifier_, *swap_, *spare_check_, *publication_,
                                         std::move(options.watchdog),
                                         Watchdog::Shared{options.dry_run, options.fence, options.metrics});
  connect();
}

ChannelNode::~ChannelNode() = default;

void ChannelNode::send_telegram(const std::string& txt) { notifier_->send_telegram(txt); }

std::string ChannelNode::channel_key(const Value& is_baolu) { return Provisioning::channel_key(is_baolu); }

void ChannelNode::InitNode(std::optional<std::int64_t> channel_id) { provisioning_->InitNode(channel_id); }

std::vector<ProvisionedChannel> ChannelNode::assign_nodes(std::optional<std::int64_t> channel_id) {
  return provisioning_->assign_nodes(channel_id);
}

void ChannelNode::RsyncChannel(std::optional<std::int64_t> channel_id) { publication_->RsyncChannel(channel_id); }

void ChannelNode::RsyncChannels(const std::vector<std::int64_t>& channel_ids) {
  publication_->RsyncChannels(channel_ids);
}

SwapOutcome ChannelNode::UpdateUrl(const std::string& old_ip, const std::string& reason) {
  return swap_->UpdateUrl(old_ip, reason);
}

std::size_t ChannelNode::swap_stranded() { return swap_->swap_stranded(); }

void ChannelNode::Checknode() { watchdog_->Checknode(); }

void ChannelNode::checkbadip() { watchdog_->checkbadip(); }

std::size_t ChannelNode::repair_routes() { return watchdog_->repair_routes(); }

RouteRepair ChannelNode::route_repair() {
  return RouteRepair(*this, time_, publication_->redis(), publication_->options(), fence_);
}

std::optional<Rows> ChannelNode::get_channel_info(std::optional<std::int64_t> channel_id,
                                                  std::optional<std::string> channel_name,
                                                  std::optional<std::string> project) {
  namespace inv = murvo::inventory;
  ScopedBlock block(*this);
  if (channel_id && *channel_id != 0) return mysql_select(inv::kSelectChannelInfoById, {*channel_id});
  if (channel_name && !channel_name->empty()) return mysql_select(inv::kSelectChannelInfoByName, {*channel_name});
  if (project && !project->empty()) return mysql_select(inv::kSelectChannelInfoByProject, {*project});
  return mysql_select(inv::kSelectChannelInfoAll);
}

void ChannelNode::update_table(const std::string& sql) {
  ScopedBlock block(*this);
  mysql_update(sql);
}

std::optional<Rows> ChannelNode::select_table(const std::string& sql) {
  ScopedBlock block(*this);
  return mysql_select(sql);
}

void ChannelNode::check_audit_table() {
  ScopedBlock block(*this);
  channelnode::check_audit_table(*cursor);
}

FleetStatus read_fleet_status(ChannelNode& node, bool differing_routes_count) {
  return read_fleet_status(node, node.time_source(), RedisTarget{node.redis_host, node.redis_port, node.redis_options},
                           differing_routes_count);
}

}  // namespace channelnode
