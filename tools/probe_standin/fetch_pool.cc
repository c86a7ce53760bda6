/*
 * Runs queued jobs on threads that share one queue, one mutex and one condition variable. submit()
 * appends a batch, the workers take jobs from the front and run them outside the lock, and the
 * destructor sets the stop flag before it joins.
 */
#include "tools/probe_standin/fetch_pool.h"

namespace murvo::standin {

FetchPool::FetchPool(std::size_t threads, std::size_t max_waiting) : max_waiting_(max_waiting) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

FetchPool::~FetchPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool FetchPool::submit(std::vector<std::function<void()>> jobs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || waiting_.size() + jobs.size() > max_waiting_) return false;
    for (auto& job : jobs) waiting_.push_back(std::move(job));
  }
  wake_.notify_all();
  return true;
}

void FetchPool::work() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // A job must handle its own exceptions: one that escaped here would end the process through
    // std::terminate.
    job();
  }
}

}  // namespace murvo::standin
