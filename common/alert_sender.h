#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/http_client.h"
#include "common/telegram.h"
#include "common/time_source.h"

namespace murvo {

inline constexpr std::size_t kAlertQueueCapacity = 1000;
inline constexpr std::chrono::seconds kFirstAlertBackoff{10};
inline constexpr std::chrono::seconds kMaxAlertBackoff{600};
inline constexpr std::chrono::seconds kMaxAlertRetryAfter{3600};  // a 429's wait beyond this is not believed
inline constexpr std::chrono::milliseconds kLastAlertAttempt{5000};

// Sends alerts to Telegram so that none is lost silently: every alert either reaches the chat or
// is logged at error level with its text. One sender serves a whole process.
//
// An alert is tried at once, on the caller's thread, while no alert waits; otherwise it joins the
// end of the queue, so the alerts of one thread arrive in the order they were made. An alert that
// got no answer, or HTTP 429 or 5xx, is queued and retried in order by the sender's own thread,
// after a back-off from 10 s doubling up to 10 min (back to 10 s after any alert went out), or
// after the retry_after of a 429. Any other answer that is not HTTP 200 with "ok": true will not
// heal by itself: that alert is logged once and given up. The queue holds at most `capacity`
// alerts; one more drops the oldest not being tried at that moment.
//
// Once the TimeSource has a stop requested, or stop() is called, every alert queued or still
// sent gets one last try (within `last_attempt` in all, through a TimeSource of the sender's own
// that is not stopped); after the first of those that fails in a way a retry could heal, or when
// that time is spent, the rest are logged unsent at error level without being tried.
//
// Records, all to logger "main", each ending in "; alert: <text>":
//   error "send_telegram failed: <failure>; not retried"      refused for good
//   error "send_telegram failed: <failure>; queued for retry"  an alert's first failure
//   warn  "send_telegram attempt <n> failed: <failure>; next attempt in <s> s"
//   info  "send_telegram sent on attempt <n>"                  an alert that went out from the queue
//   info  "send_telegram queued behind <k> alerts"
//   error "send_telegram queue full (<capacity> alerts): dropped the oldest, <d> dropped so far"
//   error "send_telegram failed: <failure>; unsent at stop"
//   error "send_telegram unsent at stop"
// and info "send_telegram stopping: last attempt at <n> queued alerts". <failure> is as in
// TelegramResult. Under TelegramAnswer::kLog every non-empty answer body is logged at info as
// well. No record carries the bot token of the alert's target.
//
// All members are safe to call from any thread, except that stop() and the destructor must not
// run on the sender's own thread (a TimeSource's sleep hook, say).
class AlertSender {
 public:
  struct Options {
    HttpTimeouts timeouts = kTelegramTimeouts;  // of each request
    std::size_t capacity = kAlertQueueCapacity;  // at least 2
    std::chrono::milliseconds last_attempt = kLastAlertAttempt;
  };

  // Starts the sender's thread. Throws std::invalid_argument for a capacity below 2.
  AlertSender(TimeSource& time, TelegramAnswer answer, Options options);
  AlertSender(TimeSource& time, TelegramAnswer answer);
  // stop()
  ~AlertSender();
  AlertSender(const AlertSender&) = delete;
  AlertSender& operator=(const AlertSender&) = delete;

  // Fire and forget: returns once the alert went out, failed, or was queued. Never throws for a
  // failed request.
  void send(const TelegramTarget& target, std::string_view text);

  // Makes the last attempt at what is queued, logs what is left unsent, and ends the sender's
  // thread. Idempotent. A send() after it gets its last try at once on the caller's thread.
  void stop();

  // For the metrics; each is read on its own, without a lock.
  std::uint64_t sent() const { return sent_.load(); }        // reached the chat
  std::uint64_t failed() const { return failed_.load(); }    // given up: refused for good, or unsent at stop
  std::uint64_t retried() const { return retried_.load(); }  // requests made from the queue
  std::uint64_t dropped() const { return dropped_.load(); }  // dropped from a full queue
  std::size_t queued() const { return queued_.load(); }      // waiting now, the one being tried included

 private:
  struct Alert {
    TelegramTarget target;
    std::string text;
    int attempts = 0;  // requests made for it so far
  };
  class LastAttemptTime;

  void run();
  bool stopping_locked() const;
  // Drops the oldest alert not being tried when the queue is full.
  void enqueue_locked(Alert alert);
  // Sets when the queue's front is tried next; returns the wait.
  std::chrono::seconds schedule_retry_locked(const TelegramResult& result);
  // Time left for the last attempt, which starts with the first call; nothing once it is over.
  std::optional<std::chrono::milliseconds> last_attempt_left_locked();
  void give_up_locked();
  void last_attempt_at_queue(std::unique_lock<std::mutex>& lock);
  // Tries `alert` a last time and logs its fate; `lock` is released during the request.
  void last_attempt(std::unique_lock<std::mutex>& lock, const Alert& alert, bool from_queue);
  void log_answer(const TelegramResult& result) const;

  // Fixed after construction.
  TimeSource& time_;
  const TelegramAnswer answer_;
  const Options options_;
  const std::unique_ptr<LastAttemptTime> last_attempt_time_;

  // State below is protected by mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;  // the queue grew, or stop() was called
  std::deque<Alert> queue_;          // GUARDED_BY(mutex_); the front is tried next
  bool trying_front_ = false;        // GUARDED_BY(mutex_); a request for the front is out
  bool closing_ = false;             // GUARDED_BY(mutex_); stop() was called
  bool thread_running_ = true;       // GUARDED_BY(mutex_); the thread still takes alerts
  std::chrono::seconds next_backoff_ = kFirstAlertBackoff;                 // GUARDED_BY(mutex_)
  std::chrono::steady_clock::time_point retry_due_;                        // GUARDED_BY(mutex_)
  std::optional<std::chrono::steady_clock::time_point> last_attempt_end_;  // GUARDED_BY(mutex_)
  bool given_up_ = false;  // GUARDED_BY(mutex_); the last attempt is over

  // Without a lock.
  std::atomic<bool> wake_ = false;  // set with closing_, read by the thread between sleeps

  std::atomic<std::uint64_t> sent_ = 0;
  std::atomic<std::uint64_t> failed_ = 0;
  std::atomic<std::uint64_t> retried_ = 0;
  std::atomic<std::uint64_t> dropped_ = 0;
  std::atomic<std::size_t> queued_ = 0;  // mirrors queue_.size()

  std::mutex join_mutex_;  // one stop() joins the thread, any other waits for it
  std::thread thread_;     // last: it starts once every member above is ready
};

}  // namespace murvo
