#include "inventory/publication_lock.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"

namespace channelnode {

// Two publications of one channel (from swaps in different processes, say) must not interleave
// their read of the rows and their rewrite of the hashes, or the one that read the older rows
// could write last. Taking each channel's lock in a statement of its own would cost a round trip
// per channel, an eighth of a publication's; offering for a whole batch at once costs one per
// batch. The offer does not wait: a statement that waited for each busy lock in turn could last
// the wait many times over, past the connection's read time-out, and would hold the channels
// before a busy one back from being written until then.
//
// The order of waiting is what keeps two writers out of a deadlock. Say A took 7 in its offer and
// B took 5 in its own; were A to wait for 5 while holding 7, and B for 7 while holding 5, each
// would wait out the full wait. So before waiting for a lock, a session gives up every lock it
// holds of the same or a higher id (and takes them again, waiting, when their turn comes): a
// waiter then holds only lower ids than the one it waits for, and no cycle of waiters can form.
// The last locks are released on every way out, and the server drops a session's locks with the
// session should the connection die.

namespace {

using murvo::db::Value;

std::string lock_name(std::int64_t channel_id) { return "murvo.publish." + std::to_string(channel_id); }

// The statements go out as text with their values written in: the names are this class's own
// digits and the wait a number, so there is nothing to escape. Bound, every count of locks
// released and taken would be a statement of its own to prepare: a round trip more on its first
// use on each connection (in every swap's republication), and one more entry in the connection's
// statement cache, which the 33 × 33 counts a batch allows would overflow.
//
// The releases come first, so that a lock handed over to the same session is released before it
// is taken again and never held twice. Nothing to take makes it a DO.
// A wait in seconds, to the millisecond: "0", "0.200", "10".
std::string seconds_text(std::chrono::milliseconds wait) {
  const std::int64_t ms = wait.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 == 0) return text;
  const std::string fraction = std::to_string(1000 + ms % 1000);  // "1200": three digits after the 1
  return text + "." + fraction.substr(1);
}

std::string lock_statement(const std::vector<std::int64_t>& releases, const std::vector<std::int64_t>& takes,
                           std::chrono::milliseconds wait) {
  std::string sql = takes.empty() ? "DO " : "SELECT ";
  const std::size_t first = sql.size();
  const auto add = [&](std::string_view call, std::int64_t channel_id, std::string_view rest) {
    if (sql.size() > first) sql += ", ";
    sql.append(call).append("('").append(lock_name(channel_id)).append("'").append(rest);
  };
  const std::string wait_text = ", " + seconds_text(wait) + ")";
  for (const std::int64_t id : releases) add("RELEASE_LOCK", id, ")");
  for (const std::int64_t id : takes) add("GET_LOCK", id, wait_text);
  return sql;
}

// GET_LOCK answers 1 when granted, 0 after the wait and NULL on an error such as a killed wait.
bool granted(const murvo::db::Result& result, std::size_t column) {
  return !result.rows.empty() && column < result.rows[0].size() && result.rows[0][column] == Value{std::int64_t{1}};
}
bool answered_null(const murvo::db::Result& result, std::size_t column) {
  return result.rows.empty() || column >= result.rows[0].size() || murvo::db::is_null(result.rows[0][column]);
}

std::vector<std::int64_t> ascending_union(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  std::vector<std::int64_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

PublicationLock::PublicationLock(murvo::db::Connection* connection, std::chrono::seconds wait, std::string_view writer,
                                 const murvo::TimeSource* stop)
    : connection_(connection), wait_(wait), writer_(writer), stop_(stop) {}

PublicationLock::~PublicationLock() {
  if (held_.empty()) return;
  try {
    connection_->run(lock_statement(held_, {}, std::chrono::milliseconds(0)));
  } catch (const murvo::db::DbError&) {
    // Nothing is left held: the server releases them with the session at the latest.
  }
}

void PublicationLock::offer(const std::vector<std::int64_t>& channel_ids) {
  std::vector<std::int64_t> wanted = channel_ids;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  batch_.clear();
  if (held_.empty() && wanted.empty()) return;
  try {
    const murvo::db::Result result = connection_->run(lock_statement(held_, wanted, std::chrono::milliseconds(0)));
    const std::size_t first_take = held_.size();
    held_.clear();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const bool taken = granted(result, first_take + i);
      batch_[wanted[i]] = taken ? Grant::kHeld : Grant::kTaken;
      if (taken) held_.push_back(wanted[i]);
    }
  } catch (const murvo::db::DbError&) {
    // Each channel's own statement in hold() says whether the connection still serves.
    held_ = ascending_union(held_, wanted);
    for (const std::int64_t id : wanted) batch_[id] = Grant::kToTake;
  }
}

// A lock not granted in time is logged and the channel written all the same: a stale route is
// worse than an unordered one.
std::optional<std::string> PublicationLock::hold(std::int64_t channel_id) {
  Grant& grant = batch_[channel_id];
  switch (grant) {
    case Grant::kHeld:
      return std::nullopt;
    case Grant::kTaken:
      if (wait_.count() == 0 || stopping()) {
        log_not_granted(channel_id);
        grant = Grant::kToTake;
        return std::nullopt;
      }
      break;
    case Grant::kToTake:
      break;
  }
  return wait_for(channel_id, grant);
}

bool PublicationLock::busy(std::int64_t channel_id) const {
  const auto found = batch_.find(channel_id);
  return found != batch_.end() && found->second == Grant::kTaken;
}

bool PublicationLock::stopping() const { return stop_ != nullptr && stop_->stop_requested(); }

std::optional<std::string> PublicationLock::wait_for(std::int64_t channel_id, Grant& grant) {
  const auto first_released = std::lower_bound(held_.begin(), held_.end(), channel_id);
  std::vector<std::int64_t> released(first_released, held_.end());
  for (const std::int64_t id : released) {
    const auto found = batch_.find(id);
    if (found != batch_.end() && found->second == Grant::kHeld) found->second = Grant::kToTake;
  }
  grant = Grant::kToTake;
  std::chrono::milliseconds left = wait_;
  while (true) {
    const std::chrono::milliseconds slice = stopping() ? std::chrono::milliseconds(0) : std::min(left, kLockWaitSlice);
    bool taken = false;
    try {
      const murvo::db::Result result = connection_->run(lock_statement(released, {channel_id}, slice));
      held_.erase(held_.end() - static_cast<std::ptrdiff_t>(released.size()), held_.end());
      if (answered_null(result, released.size())) {
        const std::string failure = "GET_LOCK answered NULL: the wait was killed or failed on the server";
        log_failed(channel_id, failure);
        return failure;
      }
      taken = granted(result, released.size());
      released.clear();  // the next slice releases nothing
    } catch (const murvo::db::DbError& e) {
      // What the statement released or took is unknown: the released ones stay listed, and so is this one.
      held_ = ascending_union(held_, {channel_id});
      log_failed(channel_id, e.describe());
      return e.describe();
    }
    if (taken) {
      held_.push_back(channel_id);  // higher than every id still held
      grant = Grant::kHeld;
      return std::nullopt;
    }
    left -= slice;
    if (left.count() <= 0 || stopping()) {
      log_not_granted(channel_id);
      return std::nullopt;
    }
  }
}

std::optional<std::string> PublicationLock::switch_to(std::int64_t channel_id) {
  offer({channel_id});
  return hold(channel_id);
}

void PublicationLock::log_not_granted(std::int64_t channel_id) const {
  if (stopping()) {
    LOG4CPLUS_ERROR(murvo::main_logger(),
                    "channel " << channel_id << ": publication lock not waited for, stopping; " << writer_ << " without it");
    return;
  }
  LOG4CPLUS_ERROR(murvo::main_logger(), "channel " << channel_id << ": publication lock not granted within "
                                                   << wait_.count() << " s; " << writer_ << " without it");
}

void PublicationLock::log_failed(std::int64_t channel_id, const std::string& failure) const {
  LOG4CPLUS_ERROR(murvo::main_logger(), "channel " << channel_id << ": publication lock failed\n" << failure);
}

}  // namespace channelnode
