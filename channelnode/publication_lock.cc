#include "channelnode/publication_lock.h"

#include <vector>

#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"

namespace channelnode {

// Two publications of one channel (from swaps in different processes, say) must not interleave
// their read of the rows and their rewrite of the hashes, or the one that read the older rows
// could write last. Moving on to the next channel releases the previous lock and takes the next
// in one statement, so the lock costs one round trip per channel; the last lock is released on
// every way out, and the server drops a session's locks with the session should the connection die.

using murvo::db::Value;

PublicationLock::PublicationLock(murvo::db::Connection* connection, std::chrono::seconds wait, std::string_view writer)
    : connection_(connection), wait_(wait), writer_(writer) {}

PublicationLock::~PublicationLock() {
  if (held_.empty()) return;
  try {
    connection_->run("DO RELEASE_LOCK(?)", std::vector<Value>{held_});
  } catch (const murvo::db::DbError&) {
    // Nothing is left held: the server releases it with the session at the latest.
  }
}

// A lock that is not granted in time is logged and the channel written all the same: a stale
// route is worse than an unordered one.
void PublicationLock::switch_to(std::int64_t channel_id) {
  const auto logger = murvo::main_logger();
  const std::string name = "murvo.publish." + std::to_string(channel_id);
  const Value wait{std::int64_t{wait_.count()}};
  try {
    const auto result = held_.empty()
                            ? connection_->run("SELECT GET_LOCK(?, ?)", std::vector<Value>{name, wait})
                            : connection_->run("SELECT RELEASE_LOCK(?), GET_LOCK(?, ?)", std::vector<Value>{held_, name, wait});
    held_.clear();
    if (!result.rows.empty() && result.rows[0].back() == Value{std::int64_t{1}}) {
      held_ = name;
    } else {
      LOG4CPLUS_ERROR(logger, "channel " << channel_id << ": publication lock not granted within " << wait_.count()
                                         << " s; " << writer_ << " without it");
    }
  } catch (const murvo::db::DbError& e) {
    LOG4CPLUS_ERROR(logger, "channel " << channel_id << ": publication lock failed; " << writer_ << " without it\n"
                                       << e.describe());
  }
}

}  // namespace channelnode
