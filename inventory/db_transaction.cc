#include "inventory/db_transaction.h"

#include <utility>

namespace channelnode {
namespace {

// The transactions this thread has open, innermost first through outer_.
thread_local DbTransaction* innermost = nullptr;

}  // namespace

DbTransaction::DbTransaction(murvo::db::Connection& connection) : connection_(connection), outer_(innermost) {
  connection_.run("START TRANSACTION");
  open_ = true;
  innermost = this;
}

DbTransaction::~DbTransaction() {
  if (innermost == this) innermost = outer_;
  if (!open_) return;
  try {
    connection_.run("ROLLBACK");
  } catch (const murvo::db::DbError&) {
  }
}

DbTransaction* DbTransaction::open_on(const murvo::db::Connection& connection) {
  for (DbTransaction* t = innermost; t != nullptr; t = t->outer_) {
    if (&t->connection_ == &connection) return t->open_ ? t : nullptr;
  }
  return nullptr;
}

void DbTransaction::before_commit(std::function<void()> check) { checks_.push_back(std::move(check)); }

void DbTransaction::commit() {
  for (const std::function<void()>& check : checks_) check();
  open_ = false;
  connection_.run("COMMIT");
}

}  // namespace channelnode
