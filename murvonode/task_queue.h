#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>

#include "common/time_source.h"

namespace murvonode {

// The scheduler's queue of node addresses: first in, first out, unbounded, so putting never
// waits. Safe for any number of threads; lives as long as the process, so addresses left by one
// check run's workers are taken by the next run's.
class TaskQueue {
 public:
  explicit TaskQueue(murvo::TimeSource& time) : time_(time) {}

  void put(std::string node_address);

  // Takes the oldest address, waiting at most `timeout` (through the time seam) for one.
  // Returns nothing on time-out or once a stop has been requested.
  std::optional<std::string> take(std::chrono::milliseconds timeout);

  std::size_t size() const;

 private:
  murvo::TimeSource& time_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<std::string> items_;  // guarded by mutex_
};

}  // namespace murvonode
