#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/mysql_client.h"

namespace channelnode {

// The named database lock ("murvo.publish.<channel id>") under which one channel's node rows are
// read and its route hashes rewritten, so that two writers of the same channel, in any process,
// never interleave. It lives on the connection it is given, which must outlive it (the scoped
// block's `cursor`), and holds at most one channel's lock at a time, so two holders never
// deadlock. One thread at a time.
class PublicationLock {
 public:
  // `writer` names what goes on without the lock in the record of a lock not granted:
  // "publishing", "repairing".
  PublicationLock(murvo::db::Connection* connection, std::chrono::seconds wait, std::string_view writer = "publishing");
  // Releases the lock held, if any; a failure to release is dropped (the server frees it with the
  // session at the latest).
  ~PublicationLock();
  PublicationLock(const PublicationLock&) = delete;
  PublicationLock& operator=(const PublicationLock&) = delete;

  // Holds the lock of `channel_id` alone from here on, waiting up to `wait` for it. Never throws:
  // a lock not granted in time, or a failed lock statement, is logged as an error and the caller
  // goes on without it.
  void switch_to(std::int64_t channel_id);

 private:
  murvo::db::Connection* connection_;
  const std::chrono::seconds wait_;
  const std::string writer_;
  std::string held_;  // name of the lock this session holds, if any
};

}  // namespace channelnode
