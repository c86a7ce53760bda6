#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <set>
#include <string>

#include "common/time_source.h"

namespace murvonode {

// The scheduler's queue of node addresses: first in, first out, unbounded, so putting never
// waits. Safe for any number of threads; lives as long as the process, so addresses left by one
// check run's workers are taken by the next run's.
//
// An address is held from its put until the worker that took it calls done(): a run that
// outlasts the hour would otherwise queue the addresses still waiting once more, and the probe
// service would be paid twice for each.
class TaskQueue {
 public:
  explicit TaskQueue(murvo::TimeSource& time) : time_(time) {}

  // Queues the address unless it is waiting already or being checked. Returns whether it was.
  bool put(std::string node_address);

  // Takes the oldest address, waiting at most `timeout` (through the time seam) for one. The
  // caller owns it until done(). Returns nothing on time-out or once a stop has been requested.
  std::optional<std::string> take(std::chrono::milliseconds timeout);

  // The check of a taken address has ended: it may be queued again.
  void done(const std::string& node_address);

  std::size_t size() const;

 private:
  murvo::TimeSource& time_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<std::string> items_;  // guarded by mutex_
  std::set<std::string> held_;     // guarded by mutex_: waiting in items_ or taken and not done
};

}  // namespace murvonode
