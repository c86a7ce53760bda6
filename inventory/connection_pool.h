#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/mysql_client.h"
#include "common/time_source.h"

namespace channelnode {

// Every pooled connection stayed lent for the whole wait, or a stop ended the wait.
class PoolExhausted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bounded pool of database connections in autocommit. Connections are opened when a borrower
// needs one and none is idle; an idle connection is pinged before it is lent and re-opened when
// the server no longer answers on it, so a server restart costs one failed ping, not a failed
// statement. Thread-safe; `time` must outlive the pool.
class ConnectionPool {
 public:
  ConnectionPool(std::string name, murvo::db::ConnectParams params, std::size_t max_connections,
                 std::chrono::milliseconds borrow_wait, murvo::TimeSource& time);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A lent connection, given back when the lease ends however it ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    murvo::db::Connection& connection() { return *connection_; }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool& pool, murvo::db::Connection connection);
    ConnectionPool* pool_;
    std::optional<murvo::db::Connection> connection_;
  };

  // Opens one connection now, so that a server that cannot be reached is reported at once.
  // Throws murvo::db::DbError.
  void connect();

  // Lends a connection, waiting up to the borrow wait for one to come back when all are lent; a
  // stop request of the time source ends the wait at once. Throws PoolExhausted after the wait or
  // the stop, murvo::db::DbError when a connection cannot be opened.
  [[nodiscard]] Lease borrow();

  const std::string& name() const { return name_; }

 private:
  void give_back(murvo::db::Connection connection);
  murvo::db::Connection open_or_release_slot();

  const std::string name_;
  const murvo::db::ConnectParams params_;
  const std::size_t max_connections_;
  const std::chrono::milliseconds borrow_wait_;
  murvo::TimeSource& time_;

  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<murvo::db::Connection> idle_;  // guarded by mutex_
  std::size_t open_ = 0;                     // guarded by mutex_: idle, lent and being opened
};

}  // namespace channelnode
