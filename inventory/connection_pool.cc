#include "inventory/connection_pool.h"

namespace channelnode {

ConnectionPool::ConnectionPool(std::string name, murvo::db::ConnectParams params, std::size_t max_connections,
                               std::chrono::milliseconds borrow_wait, murvo::TimeSource& time)
    : name_(std::move(name)),
      params_(std::move(params)),
      max_connections_(max_connections),
      borrow_wait_(borrow_wait),
      time_(time) {}

ConnectionPool::Lease::Lease(ConnectionPool& pool, murvo::db::Connection connection)
    : pool_(&pool), connection_(std::move(connection)) {}

ConnectionPool::Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), connection_(std::move(other.connection_)) {
  other.connection_.reset();
}

ConnectionPool::Lease::~Lease() {
  if (connection_) pool_->give_back(std::move(*connection_));
}

void ConnectionPool::connect() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ > 0) return;
    ++open_;
  }
  give_back(open_or_release_slot());
}

murvo::db::Connection ConnectionPool::open_or_release_slot() {
  try {
    return murvo::db::Connection::open(params_);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --open_;
    }
    returned_.notify_one();
    throw;
  }
}

ConnectionPool::Lease ConnectionPool::borrow() {
  std::optional<murvo::db::Connection> idle;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool available = time_.wait_for(lock, returned_, borrow_wait_,
                                          [this] { return !idle_.empty() || open_ < max_connections_; });
    if (!available && time_.stop_requested()) {
      throw PoolExhausted(name_ + ": stop requested while waiting for one of the " + std::to_string(max_connections_) +
                          " connections in use");
    }
    if (!available) {
      throw PoolExhausted(name_ + ": all " + std::to_string(max_connections_) + " connections stayed in use for " +
                          std::to_string(borrow_wait_.count()) + " ms");
    }
    if (!idle_.empty()) {
      idle.emplace(std::move(idle_.back()));
      idle_.pop_back();
    } else {
      ++open_;  // reserve the slot before connecting outside the lock
    }
  }
  // Ping and connect outside the lock: both are network round trips.
  if (idle && idle->ping()) return Lease(*this, std::move(*idle));
  idle.reset();  // a dead connection is closed; its slot is reused for a fresh one
  return Lease(*this, open_or_release_slot());
}

void ConnectionPool::give_back(murvo::db::Connection connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(connection));
  }
  returned_.notify_one();
}

}  // namespace channelnode
