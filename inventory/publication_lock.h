#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mysql_client.h"
#include "common/time_source.h"

namespace channelnode {

// How many channels a publication of many channels offers for in one lock statement.
inline constexpr std::size_t kChannelsPerLockStatement = 32;

// The longest single GET_LOCK wait: a stop request ends a publication's wait within this.
inline constexpr std::chrono::milliseconds kLockWaitSlice{200};

// The named database locks ("murvo.publish.<channel id>") under which a channel's node rows are
// read and its route hashes rewritten, so that two writers of the same channel, in any process,
// never interleave. They live on the connection given, which must outlive this object (the
// scoped block's `cursor`). One thread at a time.
//
// A writer of many channels moves through them a batch at a time: offer() hands over from the
// previous batch's locks to those of the next in one statement, taking each one that is free at
// once; hold() waits for one that was not, right before its channel is written. A session waits
// for a lock only while it holds none of the same or a higher channel id, so writers that keep to
// this never deadlock, however their batches overlap. A wait goes to the server in slices of
// kLockWaitSlice, so that a stop request is seen between them.
class PublicationLock {
 public:
  // `writer` names what goes on without the lock in the record of a lock not granted:
  // "publishing", "repairing". A stop requested of `stop` (when given) ends a wait at once.
  PublicationLock(murvo::db::Connection* connection, std::chrono::seconds wait, std::string_view writer = "publishing",
                  const murvo::TimeSource* stop = nullptr);
  // Releases every lock it may hold, in one statement; a failure to release is dropped (the
  // server frees them with the session at the latest).
  ~PublicationLock();
  PublicationLock(const PublicationLock&) = delete;
  PublicationLock& operator=(const PublicationLock&) = delete;

  // Releases every lock held and takes, without waiting, those of `channel_ids` that are free (an
  // id listed twice is taken once), all in one statement. Never throws: when the statement fails,
  // hold() tries each channel of the batch again on its own.
  void offer(const std::vector<std::int64_t>& channel_ids);

  // Makes sure that the lock of `channel_id` is held, if it can be, before the channel is written:
  // one that offer() took is; any other is waited for, up to `wait` (with a wait of 0, or once a
  // stop is requested, what offer() found stands). A lock not granted in time is logged as an
  // error and the caller goes on without it: nothing is returned then, as for a lock held. When
  // the lock statement itself fails (a lost connection), it is logged and its failure returned:
  // the channel's rows cannot be read on this connection, so it must not be written. Never throws.
  [[nodiscard]] std::optional<std::string> hold(std::int64_t channel_id);

  // Whether the last offer() found the lock of `channel_id` held by another session, so that
  // hold() would wait for it: a writer writes what it holds before it waits.
  [[nodiscard]] bool busy(std::int64_t channel_id) const;

  // offer({channel_id}), then hold(channel_id): the lock of that one channel alone from here on.
  [[nodiscard]] std::optional<std::string> switch_to(std::int64_t channel_id);

 private:
  enum class Grant {
    kHeld,
    kTaken,   // offer() found it held by another session
    kToTake,  // to be waited for by hold(); also after offer()'s statement failed
  };

  // Waits for the lock of `channel_id`, releasing first every lock of the same or a higher id.
  std::optional<std::string> wait_for(std::int64_t channel_id, Grant& grant);
  bool stopping() const;
  void log_not_granted(std::int64_t channel_id) const;
  void log_failed(std::int64_t channel_id, const std::string& failure) const;

  murvo::db::Connection* connection_;
  const std::chrono::seconds wait_;
  const std::string writer_;
  const murvo::TimeSource* stop_;
  // Ascending ids whose lock this session may hold: each lock granted, and each that a statement
  // which then failed may have taken or left unreleased. Every statement releases what it must of
  // them before it takes a lock, so no lock is ever held twice.
  std::vector<std::int64_t> held_;
  std::map<std::int64_t, Grant> batch_;  // the channels of the last offer(), and any held since
};

}  // namespace channelnode
