#include "inventory/channel_node.h"

#include <log4cplus/loggingmacros.h>

#include "inventory/lease.h"
#include "common/connection_settings.h"
#include "common/http_client.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/settings.h"
#include "common/telegram.h"

namespace channelnode {

ChannelNode::ChannelNode(murvo::TimeSource& time, Options options)
    : time_(time), options_(std::move(options)), audit_(options_.actor) {
  const murvo::SettingsFile file = murvo::SettingsFile::load(options_.config_path);
  murvo::db::ConnectParams params = murvo::read_database_settings(file, options_.db_connect_timeout);
  // Every write of the node manager goes through the pool: its sessions wait briefly for locks,
  // and the server rolls back a unit left open by a copy that stopped answering.
  const std::optional<std::int64_t> lease_seconds = read_lease_seconds(file);
  params.limits = murvo::writer_session_limits(
      lease_seconds ? std::optional<std::chrono::seconds>(*lease_seconds) : std::nullopt);
  murvo::check_redis_settings(file);
  redis_host = file.text("redis", "host");
  redis_port = file.text("redis", "port");
  redis_options = murvo::read_redis_options(file);
  chat_id = file.text("main", "chat_id");
  bot_token = file.text("main", "bot_token");
  node_num = file.whole_number("main", "node_num");
  telegram_api = file.base_address("main", "telegram_api", murvo::kDefaultTelegramApi);

  pool_ = std::make_unique<ConnectionPool>(kPoolName, std::move(params), kPoolSize, options_.pool_wait, time_);
  pool_->connect();
}

ChannelNode::~ChannelNode() = default;

void ChannelNode::send_telegram(const std::string& txt) {
  if (!options_.alerts) {
    murvo::AlertSender::Options alert_options;
    alert_options.timeouts = options_.telegram_timeouts;
    options_.alerts = std::make_shared<murvo::AlertSender>(time_, murvo::TelegramAnswer::kDrop, alert_options);
  }
  options_.alerts->send({telegram_api, bot_token, chat_id}, options_.dry_run ? "[dry-run] " + txt : txt);
}

std::optional<Rows> ChannelNode::mysql_select(std::string_view sql, const std::vector<Value>& values) {
  const auto logger = murvo::main_logger();
  LOG4CPLUS_DEBUG(logger, "开始查询" << sql);
  try {
    if (cursor == nullptr) {
      throw murvo::db::DbError(murvo::db::DbError::Kind::kStatement, 0, "", "no scoped block is open");
    }
    return murvo::db::to_rows(cursor->run(sql, values));
  } catch (const murvo::db::DbError& e) {
    ++failed_statements_;
    LOG4CPLUS_ERROR(logger, "mysql_select failed: " << sql << "\n" << e.describe());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ChannelNode::mysql_update(std::string_view sql, const std::vector<Value>& values) {
  try {
    if (cursor == nullptr) {
      throw murvo::db::DbError(murvo::db::DbError::Kind::kStatement, 0, "", "no scoped block is open");
    }
    return cursor->run(sql, values).affected_rows;
  } catch (const murvo::db::DbError& e) {
    ++failed_statements_;
    LOG4CPLUS_ERROR(murvo::main_logger(), "mysql_update failed: " << sql << "\n" << e.describe());
  }
  return std::nullopt;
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

ScopedBlock::ScopedBlock(ChannelNode& node) : node_(node), outer_(node.cursor), lease_(node.pool_->borrow()) {
  node_.cursor = &lease_.connection();
}

ScopedBlock::~ScopedBlock() { node_.cursor = outer_; }

}  // namespace channelnode
