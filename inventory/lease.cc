// Active/standby: one copy of each kind acts at a time, the one that holds the kind's lease.
#include "inventory/lease.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include <log4cplus/loggingmacros.h>

#include "inventory/db_transaction.h"
#include "inventory/secure_random.h"
#include "common/connection_settings.h"
#include "common/logging_setup.h"

namespace channelnode {
namespace {

using murvo::db::Value;

// How many columns the table has (none: no table), and whether one is the generation.
constexpr std::string_view kSelectLeaseColumns =
    "SELECT COUNT(*), COUNT(CASE WHEN COLUMN_NAME = 'generation' THEN 1 END) FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'lease'";
// The first copy ever makes the row; it changes nothing when the row exists.
constexpr std::string_view kInsertLease =
    "INSERT IGNORE INTO lease (name, holder, expires_at) VALUES (?, ?, NOW(3) + INTERVAL ? SECOND)";
// The one conditional write: free (released), expired by the database's clock, or ours. Anything
// but the renewal of our own live hold is a new hold and raises the generation. The generation is
// assigned first: the assignments after it see the new holder and expiry.
constexpr std::string_view kTakeLease =
    "UPDATE lease SET generation = generation + IF(holder = ? AND expires_at > NOW(3), 0, 1), holder = ?, "
    "expires_at = NOW(3) + INTERVAL ? SECOND WHERE name = ? AND (holder = ? OR expires_at <= NOW(3))";
constexpr std::string_view kReadLease =
    "SELECT holder, CAST(expires_at AS CHAR), expires_at > NOW(3), generation FROM lease WHERE name = ?";
// The fence: first a plain read, then, right before the commit, the same read locking the row.
constexpr std::string_view kFenceRead = "SELECT holder, expires_at > NOW(3), generation FROM lease WHERE name = ?";
constexpr std::string_view kFenceLock =
    "SELECT holder, expires_at > NOW(3), generation FROM lease WHERE name = ? FOR UPDATE";
constexpr std::string_view kReleaseLease = "UPDATE lease SET expires_at = NOW(3) WHERE name = ? AND holder = ?";

std::string text_of(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  return "";
}

bool is_true(const Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number != 0;
  if (const auto* text = std::get_if<std::string>(&value)) return *text == "1";
  return false;
}

std::string default_holder() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "unknown");
  SecureRandom random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kHex[random.uniform(0, 15)];
  return std::string(host) + ":" + std::to_string(::getpid()) + ":" + suffix;
}

// The lease's own writes wait on a row lock no longer than the units' writes do.
murvo::db::ConnectParams with_limits(murvo::db::ConnectParams params, std::chrono::seconds length) {
  params.limits = murvo::writer_session_limits(length);
  return params;
}

}  // namespace

std::optional<std::int64_t> read_lease_seconds(const murvo::SettingsFile& file) {
  if (!file.has("main", "lease_seconds")) return std::nullopt;
  return file.number_in("main", "lease_seconds", kMinLeaseSeconds, kMaxLeaseSeconds, kMinLeaseSeconds);
}

murvo::db::ConnectParams lease_connect_params(const murvo::SettingsFile& file, std::chrono::seconds connect_timeout) {
  return murvo::read_database_settings(file, connect_timeout);
}

void check_lease_table(murvo::db::Connection& connection) {
  const auto rows = connection.run(kSelectLeaseColumns).rows;
  const auto number = [&](std::size_t column) {
    const auto* n = rows.empty() ? nullptr : std::get_if<std::int64_t>(&rows.front().at(column));
    return n == nullptr ? std::int64_t{0} : *n;
  };
  if (number(0) == 0) {
    throw LeaseTableMissing(
        "lease_seconds is set but the inventory database has no table lease: apply schema.sql (CREATE TABLE IF NOT "
        "EXISTS is safe to re-run)");
  }
  if (number(1) == 0) {
    throw LeaseTableMissing(std::string("lease_seconds is set but the inventory database's table lease has no column "
                                        "generation: run ") +
                            kAddLeaseGeneration);
  }
}

Lease::Lease(std::string name, murvo::db::ConnectParams params, std::chrono::seconds length, murvo::TimeSource& time,
             std::string holder)
    : name_(std::move(name)),
      params_(with_limits(std::move(params), length)),
      length_(length),
      time_(time),
      holder_(holder.empty() ? default_holder() : std::move(holder)) {}

Lease::~Lease() = default;

murvo::db::Connection& Lease::connection() {
  if (!connection_) connection_.emplace(murvo::db::Connection::open(params_));
  return *connection_;
}

void Lease::check_table() {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  try {
    check_lease_table(connection());
  } catch (const murvo::db::DbError&) {
    connection_.reset();
    throw;
  }
}

LeaseAttempt Lease::take_or_renew() {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  // The hold counts from before the statement went out, so it never outlives the row's expiry.
  const auto started = time_.steady_now();
  const Value seconds{static_cast<std::int64_t>(length_.count())};
  try {
    murvo::db::Connection& db = connection();
    LeaseAttempt attempt;
    const bool created = db.run(kInsertLease, std::vector<Value>{name_, holder_, seconds}).affected_rows == 1;
    if (!created) {
      const auto before = db.run(kReadLease, std::vector<Value>{name_});
      if (!before.rows.empty()) attempt.previous = text_of(before.rows.front().at(0));
      db.run(kTakeLease, std::vector<Value>{holder_, holder_, seconds, name_, holder_});
    }
    const auto after = db.run(kReadLease, std::vector<Value>{name_});
    if (!after.rows.empty()) {
      const auto& row = after.rows.front();
      attempt.holder = text_of(row.at(0));
      attempt.expires_at = text_of(row.at(1));
      attempt.taken = attempt.holder == holder_ && is_true(row.at(2));
      if (const auto* generation = std::get_if<std::int64_t>(&row.at(3))) attempt.generation = *generation;
    }
    if (attempt.taken) {
      // Kept with the renewal under one lock, so a waiter woken by it finds the takeover too.
      std::lock_guard<std::mutex> state(state_mutex_);
      const bool was_held = renewed_at_ && time_.steady_now() - *renewed_at_ < length_;
      if (!was_held) takeover_ = attempt;
      renewed_at_ = started;
      state_cv_.notify_all();
    }
    return attempt;
  } catch (const murvo::db::DbError&) {
    connection_.reset();
    throw;
  }
}

bool Lease::held() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return renewed_at_ && time_.steady_now() - *renewed_at_ < length_;
}

bool Lease::wait_until_held() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  // Woken by each successful try; the bounded wait also sees a stop request.
  while (!time_.stop_requested()) {
    if (renewed_at_ && time_.steady_now() - *renewed_at_ < length_) return true;
    time_.wait_for(lock, state_cv_, std::chrono::seconds(1),
                   [&] { return renewed_at_ && time_.steady_now() - *renewed_at_ < length_; });
  }
  return false;
}

std::optional<LeaseAttempt> Lease::takeover() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return std::exchange(takeover_, std::nullopt);
}

void Lease::release() noexcept {
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    if (!renewed_at_) return;
    renewed_at_.reset();
  }
  try {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    connection().run(kReleaseLease, std::vector<Value>{name_, holder_});
    LOG4CPLUS_INFO(murvo::main_logger(), "lease " << name_ << " released");
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(murvo::main_logger(), "lease " << name_ << " not released: " << e.what());
  }
}

std::int64_t Lease::live_generation(murvo::db::Connection& connection, std::string_view read) const {
  const auto rows = connection.run(read, std::vector<Value>{name_}).rows;
  const bool ours = !rows.empty() && text_of(rows.front().at(0)) == holder_ && is_true(rows.front().at(1));
  const auto* generation = rows.empty() ? nullptr : std::get_if<std::int64_t>(&rows.front().at(2));
  if (!ours || generation == nullptr || !held()) {
    throw FenceLost("the " + name_ + " lease is not held by " + holder_ + "; nothing written");
  }
  return *generation;
}

// A unit that locked the row at its first check would hold it through every wait of the unit
// (a row lock, a paused process), and a standby's take, which writes the row, would wait behind
// it: a paused copy would block the failover it must make way for. Read plainly first, the row is
// locked only for the last statement before the commit.
void Lease::check(murvo::db::Connection& connection) const {
  const std::int64_t generation = live_generation(connection, kFenceRead);
  DbTransaction* unit = DbTransaction::open_on(connection);
  if (unit == nullptr) return;
  unit->before_commit([this, &connection, generation] {
    if (live_generation(connection, kFenceLock) != generation) {
      throw FenceLost("the " + name_ + " lease was taken again since the unit began; nothing written");
    }
  });
}

std::string takeover_alert(const std::string& program, const LeaseAttempt& attempt) {
  const std::string previous = attempt.previous.empty() ? "无" : attempt.previous;
  return program + "已切换为主用：" + attempt.holder + "（原主用：" + previous + "）";
}

NodeEvent takeover_event(const LeaseAttempt& attempt) {
  NodeEvent event;
  event.event = "lease_taken";
  event.reason = attempt.holder + " took the lease until " + attempt.expires_at + " from " +
                 (attempt.previous.empty() ? "no one" : attempt.previous);
  return event;
}

}  // namespace channelnode
