#pragma once

#include <functional>
#include <vector>

#include "common/mysql_client.h"

namespace channelnode {

// One transaction on a block's connection, at the server's own isolation level. Started by the
// constructor (which throws murvo::db::DbError when it cannot be); rolled back on every way out
// but commit(), so a failure leaves the connection going back to the pool with nothing pending.
// A connection that is gone has nothing pending either: the server rolled it back.
//
// A guard called with only the connection (the lease's fence) finds the transaction open on it
// with open_on() and adds a last check, run right before COMMIT: a row it locks there stays locked
// for one round trip, never while the unit waits for anything else. One thread per transaction.
class DbTransaction {
 public:
  explicit DbTransaction(murvo::db::Connection& connection);
  ~DbTransaction();
  DbTransaction(const DbTransaction&) = delete;
  DbTransaction& operator=(const DbTransaction&) = delete;

  // The transaction this thread has open on `connection`, or null.
  static DbTransaction* open_on(const murvo::db::Connection& connection);

  // Runs `check` in the transaction as the last statements before COMMIT, in the order added.
  void before_commit(std::function<void()> check);

  // Runs the checks, then commits. A check that throws leaves the transaction to be rolled back
  // and its exception reaches the caller. Throws murvo::db::DbError when COMMIT fails; the server
  // has then rolled the transaction back.
  void commit();

 private:
  murvo::db::Connection& connection_;
  DbTransaction* outer_;  // the transaction this thread opened before this one, on another connection
  std::vector<std::function<void()>> checks_;
  bool open_ = false;
};

}  // namespace channelnode
