#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/time_source.h"

namespace murvo::testing {

// A virtual clock that moves only when the code under test sleeps, so a simulated day of the
// schedule runs in milliseconds.
//
// Sleeps advance the clock at once. Timed waits (the task queue's take) return at once without
// moving the clock: in these tests nothing could fill the queue meanwhile, and leaving the clock
// alone keeps the main thread's schedule independent of how the workers interleave.
class FakeTimeSource final : public TimeSource {
 public:
  // The local day starts at hour:minute:second when the clock reads zero.
  explicit FakeTimeSource(int hour = 0, int minute = 0, int second = 0);

  // Requests a stop as soon as the clock reaches `elapsed`, so an endless loop ends.
  void stop_at(std::chrono::seconds elapsed);

  // Runs `hook` with the length of every sleep, before the clock moves: lets a test change the
  // world "during" a wait (start a server, stop one).
  void on_sleep(std::function<void(std::int64_t seconds)> hook);

  int local_hour() override;
  std::chrono::steady_clock::time_point steady_now() override;
  [[nodiscard]] bool sleep_seconds(std::int64_t seconds) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout,
                const std::function<bool()>& ready) override;
  // Moves the clock by the pause, rounded up to whole seconds, stop request or not.
  void pause_through_stop(std::chrono::milliseconds pause) override;

  std::chrono::seconds elapsed() const;
  std::vector<std::int64_t> sleeps() const;
  std::vector<std::chrono::milliseconds> waits() const;

 private:
  const std::int64_t start_of_day_;
  mutable std::mutex mutex_;
  std::int64_t elapsed_seconds_ = 0;               // guarded by mutex_
  std::optional<std::int64_t> stop_at_;            // guarded by mutex_
  std::vector<std::int64_t> sleeps_;               // guarded by mutex_
  std::vector<std::chrono::milliseconds> waits_;   // guarded by mutex_
  std::function<void(std::int64_t)> on_sleep_;     // set before the code under test runs
};

}  // namespace murvo::testing
