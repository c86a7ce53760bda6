/*
 * Supplies the real clock and waits that a stop can cut short, and turns SIGTERM and SIGINT into a
 * stop request. The waits share one stop flag: sleep_seconds is woken through stop_cv_, while
 * wait_for blocks on its caller's condition variable and polls the flag. The signals are taken by
 * an ordinary thread, which may therefore lock and log.
 */
#include "common/time_source.h"

#include <pthread.h>

#include <csignal>
#include <ctime>
#include <thread>

#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"

namespace murvo {

void TimeSource::request_stop() {
  {
    // Without the lock, the flag could change between a sleeper's check and its blocking, and the
    // notification would be lost.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_.store(true, std::memory_order_release);
  }
  stop_cv_.notify_all();
}

int RealTimeSource::local_hour() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour;
}

std::chrono::steady_clock::time_point RealTimeSource::steady_now() { return std::chrono::steady_clock::now(); }

bool RealTimeSource::sleep_seconds(std::int64_t seconds) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  // wait_for returns the predicate's last value, so a stop that coincides with the timeout still
  // gives false.
  return !stop_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stop_requested(); });
}

void RealTimeSource::pause_through_stop(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

bool RealTimeSource::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
  // The stop request cannot notify a condition variable it does not know, so the wait is cut into
  // short slices; an idle worker then wakes a few times a second, which costs nothing measurable.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // ready() is tested before the stop and the deadline, so work that is already there wins over
  // both.
  while (!ready()) {
    if (stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A timeout of 250 ms waits at most 100, 100 and 50 ms.
    cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
  return true;
}

void stop_on_termination_signals(TimeSource& time) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([&time, signals] {
    int received = 0;
    // Keeps looping, so a repeated signal is taken here too and just requests the stop again.
    while (sigwait(&signals, &received) == 0) {
      LOG4CPLUS_INFO(main_logger(), "stop requested by " << (received == SIGTERM ? "SIGTERM" : "SIGINT")
                                                         << ", finishing work in progress");
      time.request_stop();
    }
  }).detach();
}

}  // namespace murvo
