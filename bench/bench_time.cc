/*
 * Replaces fixed pauses with bookkeeping: sleeps only add to atomic counters, and steady_now() can
 * add the skipped seconds to the real clock.
 */
#include "bench/bench_time.h"

namespace murvo::bench {

BenchTimeSource::BenchTimeSource(std::chrono::milliseconds longest_wait, SkippedSleeps skipped)
    : longest_wait_(longest_wait), skipped_(skipped) {}

int BenchTimeSource::local_hour() { return real_.local_hour(); }

std::chrono::steady_clock::time_point BenchTimeSource::steady_now() {
  if (skipped_ == SkippedSleeps::kClockStays) return real_.steady_now();
  return real_.steady_now() + std::chrono::seconds(skipped_seconds_.load());
}

bool BenchTimeSource::sleep_seconds(std::int64_t seconds) {
  sleeps_.fetch_add(1);
  skipped_seconds_.fetch_add(seconds);
  return !stop_requested();
}

bool BenchTimeSource::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                               std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
  // After a stop request the condition is tested once without waiting. Otherwise the shorter limit
  // applies, and a timeout returns the condition's last value.
  if (stop_requested()) return ready();
  return cv.wait_for(lock, std::min(timeout, longest_wait_), ready);
}

}  // namespace murvo::bench
