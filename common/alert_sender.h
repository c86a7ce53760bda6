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

#include "common/alert_pace.h"
#include "common/http_client.h"
#include "common/telegram.h"
#include "common/telegram_message.h"
#include "common/time_source.h"

namespace murvo {

inline constexpr std::size_t kAlertQueueCapacity = 10000;
inline constexpr std::chrono::seconds kFirstAlertBackoff{10};
inline constexpr std::chrono::seconds kMaxAlertBackoff{600};
inline constexpr std::chrono::seconds kMaxAlertRetryAfter{3600};  // a 429's wait beyond this is not believed
inline constexpr std::chrono::milliseconds kLastAlertAttempt{5000};
// The text goes in the request's address, and web servers commonly refuse a request line over
// 8 KiB: a group stops short of this many bytes of percent-encoded text. One alert alone is never
// held to it.
inline constexpr std::size_t kMaxGroupEncodedText = 7000;

// Sends alerts to Telegram so that none is lost silently: every alert either reaches the chat or
// is logged at error level with its text. One sender serves a whole process.
//
// Messages keep the pace of an AlertPace of `per_minute`: at most that many in any 60 s, never
// two within a second. An alert is sent at once, on the caller's thread, while no alert waits or is
// out on another caller's thread and the pace allows; otherwise it joins the end of the queue and send() returns at once, so the
// alerts of one thread arrive in the order they were made. Whenever the pace lets a message go,
// the sender's own thread sends the alerts at the front of the queue together in one message:
// their texts in order, each unchanged, separated by kAlertSeparator, as many as fit in
// kTelegramMessageLimit and kMaxGroupEncodedText (of one target; one alert goes out alone, byte
// for byte, and so does one that is empty or not well-formed UTF-8). An alert longer
// than that limit is cut when it is made (fit_message_limit()), so no message is refused for its
// length.
//
// A message that got no answer, or HTTP 429 or 5xx, stays at the front and is retried whole,
// after a back-off from 10 s doubling up to 10 min (back to 10 s after any message went out), or
// after the retry_after of a 429. Any other answer that is not HTTP 200 with "ok": true will not
// heal by itself: each of that message's alerts is logged once and given up. The queue holds at
// most `capacity` alerts; one more drops the oldest not being tried at that moment.
//
// Once the TimeSource has a stop requested, or stop() is called, the alerts queued or still sent
// get one last try (within `last_attempt` in all, through a TimeSource of the sender's own that
// is not stopped), in messages grouped as above and kept to the pace. Between a stop request of
// the TimeSource and stop(), alerts the pace keeps back gather in the queue; stop() then makes
// the last attempt at it. That attempt waits for the pace's next slot while the TimeSource itself
// has no stop requested (stop() alone); after a stop request nothing can wait, so only the
// messages the pace allows at that moment go (most often one, of as many alerts as fit). An alert
// sent after stop() goes only if the pace allows it at once. After the first message that fails
// in a way a retry could heal, when that time is spent, or when the pace allows no more, the rest
// are logged unsent at error level.
//
// Records, all to logger "main", those of one alert ending in "; alert: <text>" (each alert of a
// message that failed gets its own):
//   error "send_telegram failed: <failure>; not retried"      refused for good
//   error "send_telegram failed: <failure>; queued for retry"  an alert's first failure
//   warn  "send_telegram attempt <n> failed: <failure>; next attempt in <s> s"
//   info  "send_telegram sent on attempt <n>"                  an alert that went out alone from the queue
//   info  "send_telegram sent <k> alerts in one message"       k alerts that went out together (no alert part)
//   info  "send_telegram queued behind <k> alerts"
//   warn  "send_telegram alert of <n> characters cut to fit one message"  its text in full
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
    // Messages; read_alerts_per_minute(). 0 keeps no pace: only for tests of other pieces, which
    // count each alert as a message of its own sent at once.
    int per_minute = kDefaultAlertsPerMinute;
  };

  // Starts the sender's thread. Throws std::invalid_argument for a capacity below 2 or a
  // per_minute outside 0 to kMaxAlertsPerMinute.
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

  // For the metrics; each is read on its own, without a lock unless said.
  std::uint64_t made() const { return made_.load(); }        // send() calls
  std::uint64_t sent() const { return sent_.load(); }        // alerts that reached the chat
  std::uint64_t failed() const { return failed_.load(); }    // given up: refused for good, or unsent at stop
  std::uint64_t retried() const { return retried_.load(); }  // requests made from the queue
  std::uint64_t dropped() const { return dropped_.load(); }  // dropped from a full queue
  std::uint64_t messages() const { return messages_.load(); }  // messages that reached the chat
  std::uint64_t rate_limited() const { return rate_limited_.load(); }  // HTTP 429 answers
  std::size_t last_message_alerts() const { return last_message_alerts_.load(); }  // in the latest message sent
  std::size_t queued() const { return queued_.load(); }      // waiting now, those being tried included
  // How long the oldest alert waiting has waited; zero when none waits. Takes the lock.
  std::chrono::milliseconds oldest_wait() const;

 private:
  struct Alert {
    TelegramTarget target;
    std::string text;  // within kTelegramMessageLimit
    std::size_t units = 0;  // utf16_length(text)
    std::size_t encoded = 0;  // percent_encode(text).size()
    bool well_formed = true;  // UTF-8 throughout
    std::chrono::steady_clock::time_point made;
    int attempts = 0;  // requests made for it so far
  };
  class LastAttemptTime;

  Alert make_alert(const TelegramTarget& target, std::string_view text);
  void run();
  bool stopping_locked() const;
  // Drops the oldest alert not being tried when the queue is full; false when that was `alert`.
  bool enqueue_locked(Alert alert);
  // How many alerts from the front go in the next message.
  std::size_t group_size_locked() const;
  // One request through `time`, counted in the pace (and a 429 in rate_limited()); `lock` is
  // released during it.
  TelegramResult send_locked(std::unique_lock<std::mutex>& lock, const TelegramTarget& target, std::string text,
                             TimeSource& time, HttpTimeouts timeouts);
  // The front `count` alerts in one message, kept from a full queue's drops while it is out.
  TelegramResult send_front_locked(std::unique_lock<std::mutex>& lock, std::size_t count, TimeSource& time,
                                   HttpTimeouts timeouts);
  // Counts, logs and takes off the queue the front `count` alerts after an answer that settles them.
  void settle_front_locked(std::size_t count, const TelegramResult& result);
  void pop_front_locked(std::size_t count);
  void note_sent_locked(std::size_t count);
  void log_each_front(std::size_t count, const TelegramResult& result, std::string_view fate) const;
  // Sets when the queue's front is tried next; returns the wait.
  std::chrono::seconds schedule_retry_locked(const TelegramResult& result);
  // Time left for the last attempt, which starts with the first call; nothing once it is over.
  std::optional<std::chrono::milliseconds> last_attempt_left_locked();
  // The time-outs of a last-attempt request, cut to the time left; nothing when none may go now.
  std::optional<HttpTimeouts> last_attempt_timeouts_locked();
  void give_up_locked();
  void last_attempt_at_queue(std::unique_lock<std::mutex>& lock);
  // Tries `alert`, made after the stop, a last time and logs its fate; `lock` is released during
  // the request.
  void last_attempt(std::unique_lock<std::mutex>& lock, const Alert& alert);
  void log_answer(const TelegramResult& result) const;

  // Fixed after construction.
  TimeSource& time_;
  const TelegramAnswer answer_;
  const Options options_;
  const std::unique_ptr<LastAttemptTime> last_attempt_time_;

  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // the queue grew, or stop() was called
  std::deque<Alert> queue_;          // GUARDED_BY(mutex_); the front is tried next
  std::size_t trying_ = 0;           // GUARDED_BY(mutex_); front alerts out as a request now
  bool sending_at_once_ = false;     // GUARDED_BY(mutex_); an alert is out on its caller's thread
  AlertPace pace_;                   // GUARDED_BY(mutex_)
  bool closing_ = false;             // GUARDED_BY(mutex_); stop() was called
  bool thread_running_ = true;       // GUARDED_BY(mutex_); the thread still takes alerts
  std::chrono::seconds next_backoff_ = kFirstAlertBackoff;                 // GUARDED_BY(mutex_)
  std::chrono::steady_clock::time_point retry_due_;                        // GUARDED_BY(mutex_)
  std::optional<std::chrono::steady_clock::time_point> last_attempt_end_;  // GUARDED_BY(mutex_)
  bool given_up_ = false;  // GUARDED_BY(mutex_); the last attempt is over

  // Without a lock.
  std::atomic<bool> wake_ = false;  // set with closing_, read by the thread between sleeps

  std::atomic<std::uint64_t> made_ = 0;
  std::atomic<std::uint64_t> sent_ = 0;
  std::atomic<std::uint64_t> failed_ = 0;
  std::atomic<std::uint64_t> retried_ = 0;
  std::atomic<std::uint64_t> dropped_ = 0;
  std::atomic<std::uint64_t> messages_ = 0;
  std::atomic<std::uint64_t> rate_limited_ = 0;
  std::atomic<std::size_t> last_message_alerts_ = 0;
  std::atomic<std::size_t> queued_ = 0;  // mirrors queue_.size()

  std::mutex join_mutex_;  // one stop() joins the thread, any other waits for it
  std::thread thread_;     // last: it starts once every member above is ready
};

}  // namespace murvo
