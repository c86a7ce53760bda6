#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "inventory/audit_trail.h"
#include "common/mysql_client.h"
#include "common/settings.h"
#include "common/time_source.h"

namespace channelnode {

inline constexpr std::int64_t kMinLeaseSeconds = 10;
inline constexpr std::int64_t kMaxLeaseSeconds = 3600;

// [main] lease_seconds: nothing when absent (no lease: the copy always acts), else a whole
// number from 10 to 3,600. Throws murvo::SettingsError for anything else.
std::optional<std::int64_t> read_lease_seconds(const murvo::SettingsFile& file);

// The inventory database as [mysql] names it, for a lease's connection of its own.
// Throws murvo::SettingsError.
murvo::db::ConnectParams lease_connect_params(const murvo::SettingsFile& file, std::chrono::seconds connect_timeout);

// What an inventory made before the lease's generation needs, once, to serve this version.
inline constexpr const char* kAddLeaseGeneration =
    "ALTER TABLE lease ADD COLUMN generation BIGINT NOT NULL DEFAULT 0";

// The inventory has no `lease` table (what() names schema.sql), or one without the column
// `generation` (what() gives the ALTER TABLE statement that adds it).
class LeaseTableMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws LeaseTableMissing when `lease` does not exist in the connection's database or lacks
// `generation`, and murvo::db::DbError when the check itself fails.
void check_lease_table(murvo::db::Connection& connection);

// A write was refused because this copy no longer holds its kind's lease.
class FenceLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The guard every write unit runs first, inside its own transaction.
class Fence {
 public:
  virtual ~Fence() = default;
  // Throws FenceLost when this copy may not write now, leaving the caller to roll back; throws
  // murvo::db::DbError when the check's statement fails. Any thread, on the caller's connection.
  // Inside a DbTransaction it may add a last check to the transaction's commit, which fails the
  // same ways.
  virtual void check(murvo::db::Connection& connection) const = 0;
  // Whether this copy may write now, by what it knows without asking the database.
  virtual bool held() const = 0;
};

// What one try to take or renew the lease found.
struct LeaseAttempt {
  bool taken = false;
  std::string holder;      // the holder after the try (this copy's when taken)
  std::string expires_at;  // by the database's clock, as it shows it
  std::string previous;    // the holder before the try; empty when the row was new
  std::int64_t generation = 0;  // raised by every take of a row that was not this copy's live hold
};

// One kind's lease (`channelnode` or `murvonode`) in the inventory's `lease` table: while a copy
// holds it, the others of that kind stand by.
//
// The name, holder, length and time source are fixed after construction. The lease's own
// connection is guarded by connection_mutex_; the time of the last successful renewal by
// state_mutex_. Every member is safe to call from any thread. A LeaseKeeper takes and renews it
// on a thread of its own.
class Lease final : public Fence {
 public:
  // `holder` empty means "host:pid:random". Connects on first use.
  Lease(std::string name, murvo::db::ConnectParams params, std::chrono::seconds length, murvo::TimeSource& time,
        std::string holder = "");
  ~Lease() override;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // check_lease_table() on the lease's own connection. Throws LeaseTableMissing, DbError.
  void check_table();

  // One conditional write: takes the lease when it is free, expired by the database's clock, or
  // already this copy's, and then reads the row back. Throws murvo::db::DbError (the connection
  // is opened again on the next try).
  [[nodiscard]] LeaseAttempt take_or_renew();

  // True while the last successful take or renewal began less than the lease's length ago on
  // the monotonic clock: a copy that was paused or cut off stops by itself.
  bool held() const override;

  // Waits until held() or a stop request. Returns held().
  bool wait_until_held();

  // The last take of the lease while this copy did not hold it (by take_or_renew), once.
  // Visible by the time wait_until_held() returns for that take.
  std::optional<LeaseAttempt> takeover();

  // Ends this copy's hold at once, so a standby takes over at its next try. Best effort: a
  // failure is logged.
  void release() noexcept;

  // Fence: the lease row names this copy and has not expired by the database's clock, and held()
  // is true. A plain read, which waits for no lock. Inside a DbTransaction the same is checked
  // again right before COMMIT, with the row locked then only, and the row's generation must not
  // have changed since the first check: a unit commits only when this copy held the lease from its
  // first check to its last, without another copy's hold (or a lapse of its own) in between.
  void check(murvo::db::Connection& connection) const override;

  const std::string& name() const { return name_; }
  const std::string& holder() const { return holder_; }
  std::chrono::seconds length() const { return length_; }
  // The lease's own connection settings, for a connection beside it (the takeover's event).
  const murvo::db::ConnectParams& params() const { return params_; }

 private:
  murvo::db::Connection& connection();
  // The generation of a live hold of this copy that the row shows; FenceLost otherwise.
  std::int64_t live_generation(murvo::db::Connection& connection, std::string_view read) const;

  const std::string name_;
  const murvo::db::ConnectParams params_;
  const std::chrono::seconds length_;
  murvo::TimeSource& time_;
  const std::string holder_;

  std::mutex connection_mutex_;
  std::optional<murvo::db::Connection> connection_;  // guarded by connection_mutex_

  mutable std::mutex state_mutex_;
  std::condition_variable state_cv_;
  std::optional<std::chrono::steady_clock::time_point> renewed_at_;  // guarded by state_mutex_
  std::optional<LeaseAttempt> takeover_;                             // guarded by state_mutex_
};

// What a daemon reports when its copy takes over: the alert
// "{program}已切换为主用：{holder}（原主用：{previous}）" (previous "无" for a new row) and the
// audit trail's `lease_taken` event.
std::string takeover_alert(const std::string& program, const LeaseAttempt& attempt);
NodeEvent takeover_event(const LeaseAttempt& attempt);

}  // namespace channelnode
