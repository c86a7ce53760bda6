#pragma once

#include "common/mysql_client.h"

namespace channelnode {

// One transaction on a block's connection, at the server's own isolation level. Started by the
// constructor (which throws murvo::db::DbError when it cannot be); rolled back on every way out
// but commit(), so a failure leaves the connection going back to the pool with nothing pending.
// A connection that is gone has nothing pending either: the server rolled it back.
class DbTransaction {
 public:
  explicit DbTransaction(murvo::db::Connection& connection) : connection_(connection) {
    connection_.run("START TRANSACTION");
    open_ = true;
  }
  ~DbTransaction() {
    if (!open_) return;
    try {
      connection_.run("ROLLBACK");
    } catch (const murvo::db::DbError&) {
    }
  }
  DbTransaction(const DbTransaction&) = delete;
  DbTransaction& operator=(const DbTransaction&) = delete;

  // Throws murvo::db::DbError; the server has then rolled the transaction back.
  void commit() {
    open_ = false;
    connection_.run("COMMIT");
  }

 private:
  murvo::db::Connection& connection_;
  bool open_ = false;
};

}  // namespace channelnode
