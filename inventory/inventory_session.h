#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/connection_pool.h"
#include "common/db_row.h"
#include "common/mysql_client.h"
#include "common/time_source.h"

namespace channelnode {

using murvo::db::Row;
using murvo::db::Rows;
using murvo::db::Value;

inline constexpr const char* kPoolName = "my_pool";
inline constexpr std::size_t kPoolSize = 10;

// The pooled statements of one node manager object: its own connection pool, the connection of
// the scoped block that is open, and the statement runners that log and count a failed statement
// instead of throwing it.
//
// One thread at a time uses an object; only `cursor` and the count of failed statements change
// after construction.
class InventorySession {
 public:
  // Makes the pool (of kPoolSize connections, lent within `pool_wait`); connects nothing yet.
  InventorySession(murvo::db::ConnectParams params, std::chrono::milliseconds pool_wait, murvo::TimeSource& time);
  ~InventorySession();
  InventorySession(const InventorySession&) = delete;
  InventorySession& operator=(const InventorySession&) = delete;

  // Opens one pooled connection now, so that a server that cannot be reached is reported at once.
  // Throws murvo::db::DbError.
  void connect();

  // Statement runners for the scoped block that is open. Each logs its own failure (a label line,
  // then the failure) and returns nothing instead of a result; the block goes on.
  std::optional<Rows> mysql_select(std::string_view sql, const std::vector<Value>& values = {});
  // Returns the number of rows changed, or nothing when the statement failed.
  std::optional<std::uint64_t> mysql_update(std::string_view sql, const std::vector<Value>& values = {});
  // mysql_select without its DEBUG record, failure record included: a publication writes one for
  // each batch of such reads instead. A failure's description also goes to `failure`, if given.
  std::optional<Rows> select_unrecorded(std::string_view sql, const std::vector<Value>& values,
                                        std::string* failure = nullptr);

  // Statements that failed since construction, so a caller can tell a clean operation from one
  // that logged failures.
  std::uint64_t failed_statements() const { return failed_statements_; }
  // For a part that catches murvo::db::DbError itself and logs it: counts one failed statement.
  void count_failed_statement() { ++failed_statements_; }

  // The connection of the scoped block opened last; null outside any block.
  murvo::db::Connection* cursor = nullptr;

 private:
  friend class ScopedBlock;

  std::unique_ptr<ConnectionPool> pool_;
  std::uint64_t failed_statements_ = 0;
};

// Lends one pooled connection to a session for one block of statements and binds it as the
// session's `cursor`; gives it back, and rebinds the cursor of the enclosing block (if any), on
// every way out.
class ScopedBlock {
 public:
  explicit ScopedBlock(InventorySession& session);
  ~ScopedBlock();
  ScopedBlock(const ScopedBlock&) = delete;
  ScopedBlock& operator=(const ScopedBlock&) = delete;

 private:
  InventorySession& session_;
  murvo::db::Connection* outer_;
  ConnectionPool::Lease lease_;
};

}  // namespace channelnode
