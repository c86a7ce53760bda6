/*
 * Couples a first-in, first-out list of waiting addresses with a set of held ones under one mutex,
 * so that put() refuses an address until done() releases it.
 */
#include "murvonode/task_queue.h"

namespace murvonode {

bool TaskQueue::put(std::string node_address) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_.insert(node_address).second) return false;
    items_.push_back(std::move(node_address));
  }
  not_empty_.notify_one();
  return true;
}

void TaskQueue::done(const std::string& node_address) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.erase(node_address);
}

std::optional<std::string> TaskQueue::take(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Checked ahead of the wait, so a stop yields nothing even while addresses are still queued.
  if (time_.stop_requested()) return std::nullopt;
  if (!time_.wait_for(lock, not_empty_, timeout, [this] { return !items_.empty(); })) return std::nullopt;
  std::string address = std::move(items_.front());
  items_.pop_front();
  return address;
}

std::size_t TaskQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

}  // namespace murvonode
