#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/time_source.h"

namespace murvo::bench {

// A clock that lets a benchmark measure the work and not the system's fixed pauses: the
// watchdog's 10 s wait before a retry, the scheduler's 10 s poll interval and the workers' 10 s
// wait on an empty queue. Intervals are real (steady clock). Every sleep returns at once and is
// counted, so a figure that a skipped sleep would have changed can say so; every timed wait
// lasts at most `longest_wait`. Safe from any thread.
//
// Code that sleeps until a deadline it read from the clock (the watchdog's wait before its
// retries) would sleep again and again until the deadline really came; for it, skipped sleeps
// can move the clock on by their length, as if they had lasted. The clock is the whole object's,
// so that suits a case whose sleeps all happen on one thread.
enum class SkippedSleeps { kClockStays, kClockMoves };

class BenchTimeSource final : public TimeSource {
 public:
  explicit BenchTimeSource(std::chrono::milliseconds longest_wait = std::chrono::milliseconds(20),
                           SkippedSleeps skipped = SkippedSleeps::kClockStays);

  int local_hour() override;
  std::chrono::steady_clock::time_point steady_now() override;
  [[nodiscard]] bool sleep_seconds(std::int64_t seconds) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout,
                const std::function<bool()>& ready) override;
  void pause_through_stop(std::chrono::milliseconds pause) override { real_.pause_through_stop(pause); }

  // Sleeps skipped so far, and the seconds they would have lasted.
  std::int64_t sleeps() const { return sleeps_.load(); }
  std::int64_t skipped_seconds() const { return skipped_seconds_.load(); }

 private:
  RealTimeSource real_;  // the clocks only; its waits and stop request are not used
  const std::chrono::milliseconds longest_wait_;
  const SkippedSleeps skipped_;
  std::atomic<std::int64_t> sleeps_{0};
  std::atomic<std::int64_t> skipped_seconds_{0};
};

}  // namespace murvo::bench
