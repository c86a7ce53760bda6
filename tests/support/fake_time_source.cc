#include "tests/support/fake_time_source.h"

namespace murvo::testing {

FakeTimeSource::FakeTimeSource(int hour, int minute, int second)
    : start_of_day_(hour * 3600 + minute * 60 + second) {}

void FakeTimeSource::stop_at(std::chrono::seconds elapsed) {
  bool now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_at_ = elapsed.count();
    // A limit the clock has already reached must act now, as no later sleep may come to check it.
    now = elapsed_seconds_ >= *stop_at_;
  }
  // Called with mutex_ released, because the mutex is not recursive.
  if (now) request_stop();
}

int FakeTimeSource::local_hour() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Wraps at midnight: a start at 23:30:00 (84600) plus 3600 slept gives 88200 / 3600 = 24, so
  // hour 0.
  return static_cast<int>(((start_of_day_ + elapsed_seconds_) / 3600) % 24);
}

std::chrono::steady_clock::time_point FakeTimeSource::steady_now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(elapsed_seconds_));
}

void FakeTimeSource::on_sleep(std::function<void(std::int64_t)> hook) { on_sleep_ = std::move(hook); }

void FakeTimeSource::pause_through_stop(std::chrono::milliseconds pause) {
  const std::lock_guard<std::mutex> lock(mutex_);
  elapsed_seconds_ += std::chrono::ceil<std::chrono::seconds>(pause).count();
}

bool FakeTimeSource::sleep_seconds(std::int64_t seconds) {
  if (stop_requested()) return false;
  // Runs without mutex_, so the hook may call stop_at or elapsed.
  if (on_sleep_) on_sleep_(seconds);
  bool stop = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(seconds);
    elapsed_seconds_ += seconds;
    stop = stop_at_ && elapsed_seconds_ >= *stop_at_;
  }
  if (stop) request_stop();
  return !stop_requested();
}

bool FakeTimeSource::wait_for(std::unique_lock<std::mutex>&, std::condition_variable&,
                              std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
  if (ready()) return true;
  if (stop_requested()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  waits_.push_back(timeout);
  return false;
}

std::chrono::seconds FakeTimeSource::elapsed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::seconds(elapsed_seconds_);
}

std::vector<std::int64_t> FakeTimeSource::sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

std::vector<std::chrono::milliseconds> FakeTimeSource::waits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waits_;
}

}  // namespace murvo::testing
