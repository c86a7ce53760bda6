#include "inventory/inventory_session.h"

#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"

namespace channelnode {

InventorySession::InventorySession(murvo::db::ConnectParams params, std::chrono::milliseconds pool_wait,
                                   murvo::TimeSource& time)
    : pool_(std::make_unique<ConnectionPool>(kPoolName, std::move(params), kPoolSize, pool_wait, time)) {}

InventorySession::~InventorySession() = default;

void InventorySession::connect() { pool_->connect(); }

std::optional<Rows> InventorySession::mysql_select(std::string_view sql, const std::vector<Value>& values) {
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

std::optional<std::uint64_t> InventorySession::mysql_update(std::string_view sql, const std::vector<Value>& values) {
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

std::optional<Rows> InventorySession::select_unrecorded(std::string_view sql, const std::vector<Value>& values,
                                                        std::string* failure) {
  try {
    return murvo::db::to_rows(cursor->run(sql, values));
  } catch (const murvo::db::DbError& e) {
    ++failed_statements_;
    LOG4CPLUS_ERROR(murvo::main_logger(), "mysql_select failed: " << sql << "\n" << e.describe());
    if (failure != nullptr) *failure = e.describe();
  }
  return std::nullopt;
}

ScopedBlock::ScopedBlock(InventorySession& session)
    : session_(session), outer_(session.cursor), lease_(session.pool_->borrow()) {
  session_.cursor = &lease_.connection();
}

ScopedBlock::~ScopedBlock() { session_.cursor = outer_; }

}  // namespace channelnode
