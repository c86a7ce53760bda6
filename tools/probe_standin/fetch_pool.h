#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murvo::standin {

// A fixed set of threads running jobs in their order of arrival, with a bound on the jobs waiting,
// so a flood of task creations costs a bounded amount of memory instead of growing without end.
// All members may be called from any thread.
class FetchPool {
 public:
  FetchPool(std::size_t threads, std::size_t max_waiting);
  // Drops the jobs still waiting and waits for the running ones to end.
  ~FetchPool();
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  // Queues all of `jobs`, or none of them when they would take the waiting jobs past the bound.
  [[nodiscard]] bool submit(std::vector<std::function<void()>> jobs);

 private:
  void work();

  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_
  bool stopping_ = false;                      // guarded by mutex_
  std::vector<std::thread> threads_;           // fixed after construction
};

}  // namespace murvo::standin
