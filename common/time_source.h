#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace murvo {

// The one seam through which the programs read the clock and wait. Production code never calls
// std::this_thread::sleep_for or a clock directly, so tests can drive a whole simulated day of the
// schedule in milliseconds with a fake.
//
// It also carries the stop request: every wait returns early once a stop has been requested, and
// long-running calls (HTTP transfers, polling loops) ask stop_requested() between steps.
// All members are safe to call from any thread.
class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // Hour of the host's local wall-clock day, 0 to 23.
  virtual int local_hour() = 0;

  // Monotonic time, for intervals and deadlines; unaffected by changes of the wall clock.
  virtual std::chrono::steady_clock::time_point steady_now() = 0;

  // Sleeps for `seconds`. Returns true when the whole time has passed and false as soon as a stop
  // is requested (at once if one already was).
  [[nodiscard]] virtual bool sleep_seconds(std::int64_t seconds) = 0;

  // Waits on `cv` until `ready()` holds, `timeout` has passed or a stop is requested, whichever
  // comes first. `lock` must hold the mutex that guards what `ready` reads, on entry and on exit.
  // Returns ready().
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        std::chrono::milliseconds timeout, const std::function<bool()>& ready) = 0;

  // Waits out `pause` even after a stop was requested: only for the bounded last steps of a stop
  // (the last attempt at the alert queue waiting for the chat's pace), never for a loop's waits.
  virtual void pause_through_stop(std::chrono::milliseconds pause) = 0;

  // Asks every current and future wait to end early. Idempotent; async-signal-unsafe, so call it
  // from a thread rather than from a signal handler.
  void request_stop();
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }

 protected:
  // Lets a sleeper wait for the stop request itself.
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;

 private:
  std::atomic<bool> stop_{false};
};

// Wall clock and real sleeping.
class RealTimeSource final : public TimeSource {
 public:
  int local_hour() override;
  std::chrono::steady_clock::time_point steady_now() override;
  [[nodiscard]] bool sleep_seconds(std::int64_t seconds) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout,
                const std::function<bool()>& ready) override;
  void pause_through_stop(std::chrono::milliseconds pause) override;
};

// Blocks SIGTERM and SIGINT in the calling thread and starts a thread that waits for them and
// then calls time.request_stop(). Call it first in main(), before any other thread exists, so
// every thread inherits the mask and no signal handler ever runs program code. `time` must live
// until the process exits.
void stop_on_termination_signals(TimeSource& time);

}  // namespace murvo
