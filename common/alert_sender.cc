#include "common/alert_sender.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"
#include "common/text_render.h"

namespace murvo {

// The last attempt runs after a stop was requested, when an HttpClient on the process's
// TimeSource would abort at once. This one keeps its clock and has a stop of its own, which ends
// the last attempts still out once the sender has given up. It never waits: a last attempt only
// makes requests.
class AlertSender::LastAttemptTime final : public TimeSource {
 public:
  explicit LastAttemptTime(TimeSource& clock) : clock_(clock) {}

  int local_hour() override { return clock_.local_hour(); }
  std::chrono::steady_clock::time_point steady_now() override { return clock_.steady_now(); }
  bool sleep_seconds(std::int64_t) override { return false; }
  void pause_through_stop(std::chrono::milliseconds pause) override { clock_.pause_through_stop(pause); }
  bool wait_for(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::milliseconds,
                const std::function<bool()>& ready) override {
    return ready();
  }

 private:
  TimeSource& clock_;
};

namespace {

std::string alert_part(const TelegramTarget& target, std::string_view text) {
  return "; alert: " + alert_for_record(text, target.bot_token);
}

}  // namespace

AlertSender::AlertSender(TimeSource& time, TelegramAnswer answer) : AlertSender(time, answer, Options{}) {}

AlertSender::AlertSender(TimeSource& time, TelegramAnswer answer, Options options)
    : time_(time),
      answer_(answer),
      options_(options),
      last_attempt_time_(std::make_unique<LastAttemptTime>(time)),
      pace_(options.per_minute) {
  // With one place, a full queue could only drop the alert being tried.
  if (options_.capacity < 2) throw std::invalid_argument("alert queue capacity must be at least 2");
  thread_ = std::thread([this] { run(); });
}

AlertSender::~AlertSender() { stop(); }

void AlertSender::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_ = true;
  changed_.notify_all();
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

std::chrono::milliseconds AlertSender::oldest_wait() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return std::chrono::milliseconds::zero();
  return std::chrono::duration_cast<std::chrono::milliseconds>(time_.steady_now() - queue_.front().made);
}

AlertSender::Alert AlertSender::make_alert(const TelegramTarget& target, std::string_view text) {
  ++made_;
  Alert alert;
  alert.target = target;
  alert.text = std::string(text);
  alert.units = utf16_length(text);
  if (alert.units > kTelegramMessageLimit) {
    // Telegram would refuse it whole; most of it is better than none, and the log keeps the rest.
    LOG4CPLUS_WARN(main_logger(), "send_telegram alert of " << alert.units << " characters cut to fit one message"
                                                            << alert_part(target, text));
    alert.text = fit_message_limit(text);
    alert.units = utf16_length(alert.text);
  }
  alert.encoded = percent_encode(alert.text).size();
  alert.well_formed = escape_malformed_utf8(alert.text) == alert.text;
  alert.made = time_.steady_now();
  return alert;
}

void AlertSender::send(const TelegramTarget& target, std::string_view text) {
  Alert alert = make_alert(target, text);
  std::unique_lock<std::mutex> lock(mutex_);
  const bool stopping = stopping_locked();
  // After a stop request the queue gathers what the pace keeps back for the last attempt.
  if (thread_running_ && (!queue_.empty() || sending_at_once_ || !pace_.allows(time_.steady_now()))) {
    LOG4CPLUS_INFO(main_logger(), "send_telegram queued behind " << queue_.size() << " alerts"
                                                                  << alert_part(target, alert.text));
    enqueue_locked(std::move(alert));
    return;
  }
  if (stopping) {
    last_attempt(lock, alert);
    return;
  }

  alert.attempts = 1;
  // Alerts made while it is out wait behind it, also when its answer takes longer than the pace's
  // second. Without a pace every alert goes at once, each in a message of its own.
  sending_at_once_ = options_.per_minute > 0;
  const TelegramResult result = send_locked(lock, target, alert.text, time_, options_.timeouts);
  sending_at_once_ = false;
  changed_.notify_all();
  switch (result.outcome) {
    case TelegramOutcome::kSent:
      note_sent_locked(1);
      return;
    case TelegramOutcome::kRefused:
      ++failed_;
      LOG4CPLUS_ERROR(main_logger(), failed_alert_record(result, "not retried", alert.text, target.bot_token));
      return;
    case TelegramOutcome::kRetryable:
      break;
  }
  if (stopping_locked() && !thread_running_) {
    // The stop cut the request short, or came while it ran, and the last attempt is over.
    ++failed_;
    LOG4CPLUS_ERROR(main_logger(), failed_alert_record(result, "unsent at stop", alert.text, target.bot_token));
    return;
  }
  // Whatever waits now was made while it was out, and is not tried before it: it goes back to the
  // front, and its failure starts the queue's back-off (the last attempt at the queue, after a
  // stop, tries it once more).
  if (!stopping_locked()) {
    LOG4CPLUS_ERROR(main_logger(), failed_alert_record(result, "queued for retry", alert.text, target.bot_token));
    (void)schedule_retry_locked(result);
  }
  if (enqueue_locked(std::move(alert))) {
    std::rotate(queue_.begin() + static_cast<std::ptrdiff_t>(trying_), queue_.end() - 1, queue_.end());
  }
}

bool AlertSender::stopping_locked() const { return closing_ || time_.stop_requested(); }

bool AlertSender::enqueue_locked(Alert alert) {
  if (queue_.size() >= options_.capacity) {
    const std::uint64_t dropped = ++dropped_;
    const auto record = [&](const Alert& gone) {
      LOG4CPLUS_ERROR(main_logger(), "send_telegram queue full (" << options_.capacity
                                                                  << " alerts): dropped the oldest, " << dropped
                                                                  << " dropped so far"
                                                                  << alert_part(gone.target, gone.text));
    };
    // The front may be out as a request right now; its answer decides its fate, so the oldest
    // behind it goes instead, or the new alert when the whole queue is out.
    if (trying_ >= queue_.size()) {
      record(alert);
      return false;
    }
    const auto oldest = queue_.begin() + static_cast<std::ptrdiff_t>(trying_);
    record(*oldest);
    queue_.erase(oldest);
  }
  queue_.push_back(std::move(alert));
  queued_ = queue_.size();
  changed_.notify_all();
  return true;
}

std::size_t AlertSender::group_size_locked() const {
  static const std::size_t separator_units = utf16_length(kAlertSeparator);
  static const std::size_t separator_encoded = percent_encode(kAlertSeparator).size();
  const Alert& front = queue_.front();
  std::size_t units = front.units;
  std::size_t encoded = front.encoded;
  std::size_t count = 1;
  // An empty alert goes alone: Telegram refuses it, and in a group it would pass as blank lines.
  // So does one that is not well-formed UTF-8, which Telegram refuses with all that share its message.
  for (; count < queue_.size() && front.units > 0 && front.well_formed; ++count) {
    const Alert& next = queue_[count];
    if (next.target != front.target || next.units == 0 || !next.well_formed ||
        units + separator_units + next.units > kTelegramMessageLimit ||
        encoded + separator_encoded + next.encoded > kMaxGroupEncodedText) {
      break;
    }
    units += separator_units + next.units;
    encoded += separator_encoded + next.encoded;
  }
  return count;
}

TelegramResult AlertSender::send_locked(std::unique_lock<std::mutex>& lock, const TelegramTarget& target,
                                        std::string text, TimeSource& time, HttpTimeouts timeouts) {
  const std::uint64_t ticket = pace_.started(time_.steady_now());
  lock.unlock();
  const TelegramResult result = attempt_telegram(target, text, time, timeouts);
  log_answer(result);
  lock.lock();
  pace_.finished(ticket, time_.steady_now());
  if (result.status == 429) ++rate_limited_;
  return result;
}

TelegramResult AlertSender::send_front_locked(std::unique_lock<std::mutex>& lock, std::size_t count,
                                              TimeSource& time, HttpTimeouts timeouts) {
  std::string text = queue_.front().text;
  for (std::size_t i = 1; i < count; ++i) text.append(kAlertSeparator).append(queue_[i].text);
  for (std::size_t i = 0; i < count; ++i) ++queue_[i].attempts;
  // A copy: a full queue never drops what is being tried, but the deque may move its elements.
  const TelegramTarget target = queue_.front().target;
  trying_ = count;
  const TelegramResult result = send_locked(lock, target, std::move(text), time, timeouts);
  trying_ = 0;
  ++retried_;
  return result;
}

void AlertSender::settle_front_locked(std::size_t count, const TelegramResult& result) {
  if (result.outcome == TelegramOutcome::kSent) {
    note_sent_locked(count);
    if (count == 1) {
      const Alert& alert = queue_.front();
      LOG4CPLUS_INFO(main_logger(),
                     "send_telegram sent on attempt " << alert.attempts << alert_part(alert.target, alert.text));
    } else {
      LOG4CPLUS_INFO(main_logger(), "send_telegram sent " << count << " alerts in one message");
    }
  } else {
    failed_ += count;
    log_each_front(count, result, "not retried");
  }
  pop_front_locked(count);
}

void AlertSender::pop_front_locked(std::size_t count) {
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
  queued_ = queue_.size();
}

void AlertSender::note_sent_locked(std::size_t count) {
  sent_ += count;
  ++messages_;
  last_message_alerts_ = count;
  next_backoff_ = kFirstAlertBackoff;
}

void AlertSender::log_each_front(std::size_t count, const TelegramResult& result, std::string_view fate) const {
  for (std::size_t i = 0; i < count; ++i) {
    const Alert& alert = queue_[i];
    LOG4CPLUS_ERROR(main_logger(), failed_alert_record(result, fate, alert.text, alert.target.bot_token));
  }
}

std::chrono::seconds AlertSender::schedule_retry_locked(const TelegramResult& result) {
  std::chrono::seconds wait = next_backoff_;
  if (result.retry_after) {
    // Telegram says when it will take messages again; sooner would only earn another 429.
    wait = std::min(*result.retry_after, kMaxAlertRetryAfter);
  } else {
    next_backoff_ = std::min(next_backoff_ * 2, kMaxAlertBackoff);
  }
  retry_due_ = time_.steady_now() + wait;
  return wait;
}

void AlertSender::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || (!queue_.empty() && !sending_at_once_); });
    if (stopping_locked()) {
      // After a stop of the TimeSource alone, alerts still come from work that is finishing:
      // they wait for stop(), so that the last attempt can send them together.
      changed_.wait(lock, [this] { return closing_; });
      last_attempt_at_queue(lock);
      thread_running_ = false;
      return;
    }

    // The wait is slept in steps of a second: only the TimeSource's stop can cut a sleep short,
    // and a stop() must not wait out ten minutes. Then all is looked at afresh: an alert sent at
    // once meanwhile may have taken the pace's next slot.
    const auto due = std::max(retry_due_, pace_.next_slot());
    if (time_.steady_now() < due) {
      lock.unlock();
      while (!wake_ && time_.steady_now() < due) {
        if (!time_.sleep_seconds(1)) break;
      }
      lock.lock();
      continue;
    }

    const std::size_t count = group_size_locked();
    const TelegramResult result = send_front_locked(lock, count, time_, options_.timeouts);
    if (result.outcome == TelegramOutcome::kRetryable) {
      if (stopping_locked()) continue;
      const std::chrono::seconds wait = schedule_retry_locked(result);
      for (std::size_t i = 0; i < count; ++i) {
        const Alert& alert = queue_[i];
        if (alert.attempts == 1) {
          LOG4CPLUS_ERROR(main_logger(),
                          failed_alert_record(result, "queued for retry", alert.text, alert.target.bot_token));
        } else {
          LOG4CPLUS_WARN(main_logger(), "send_telegram attempt " << alert.attempts << " failed: " << result.failure
                                                                 << "; next attempt in " << wait.count() << " s"
                                                                 << alert_part(alert.target, alert.text));
        }
      }
      continue;
    }
    // Telegram answered, so the next message waits for the pace alone.
    retry_due_ = time_.steady_now();
    settle_front_locked(count, result);
  }
}

std::optional<std::chrono::milliseconds> AlertSender::last_attempt_left_locked() {
  if (given_up_) return std::nullopt;
  const auto now = time_.steady_now();
  if (!last_attempt_end_) last_attempt_end_ = now + options_.last_attempt;
  if (now >= *last_attempt_end_) {
    give_up_locked();
    return std::nullopt;
  }
  return std::chrono::ceil<std::chrono::milliseconds>(*last_attempt_end_ - now);
}

std::optional<HttpTimeouts> AlertSender::last_attempt_timeouts_locked() {
  // Nothing can wait for the pace after a stop: a message it does not allow now is not sent.
  if (!pace_.allows(time_.steady_now())) return std::nullopt;
  const std::optional<std::chrono::milliseconds> left = last_attempt_left_locked();
  if (!left) return std::nullopt;
  return HttpTimeouts{std::min(options_.timeouts.connect, *left), std::min(options_.timeouts.total, *left)};
}

void AlertSender::give_up_locked() {
  given_up_ = true;
  last_attempt_time_->request_stop();
}

void AlertSender::last_attempt_at_queue(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return;
  LOG4CPLUS_INFO(main_logger(), "send_telegram stopping: last attempt at " << queue_.size() << " queued alerts");
  while (!queue_.empty()) {
    const auto now = time_.steady_now();
    if (!pace_.allows(now)) {
      // The pace's next slot may still come within the last attempt, SIGTERM or not: a daemon
      // stopped a moment after a burst of alerts must not drop the ones the pace held back.
      const std::optional<std::chrono::milliseconds> left = last_attempt_left_locked();
      const auto until_slot = std::chrono::ceil<std::chrono::milliseconds>(pace_.next_slot() - now);
      if (left && until_slot < *left) {
        lock.unlock();
        time_.pause_through_stop(until_slot);
        lock.lock();
        continue;
      }
    }
    const std::optional<HttpTimeouts> timeouts = last_attempt_timeouts_locked();
    if (!timeouts) {
      const Alert& alert = queue_.front();
      ++failed_;
      LOG4CPLUS_ERROR(main_logger(), "send_telegram unsent at stop" << alert_part(alert.target, alert.text));
      pop_front_locked(1);
      continue;
    }
    const std::size_t count = group_size_locked();
    const TelegramResult result = send_front_locked(lock, count, *last_attempt_time_, *timeouts);
    if (result.outcome == TelegramOutcome::kRetryable) {
      // Telegram cannot be reached: the alerts after these would only spend the time left.
      give_up_locked();
      failed_ += count;
      log_each_front(count, result, "unsent at stop");
      pop_front_locked(count);
      continue;
    }
    settle_front_locked(count, result);
  }
}

void AlertSender::last_attempt(std::unique_lock<std::mutex>& lock, const Alert& alert) {
  const std::optional<HttpTimeouts> timeouts = last_attempt_timeouts_locked();
  if (!timeouts) {
    ++failed_;
    LOG4CPLUS_ERROR(main_logger(), "send_telegram unsent at stop" << alert_part(alert.target, alert.text));
    return;
  }
  const TelegramResult result = send_locked(lock, alert.target, alert.text, *last_attempt_time_, *timeouts);
  switch (result.outcome) {
    case TelegramOutcome::kSent:
      note_sent_locked(1);
      return;
    case TelegramOutcome::kRefused:
      ++failed_;
      LOG4CPLUS_ERROR(main_logger(), failed_alert_record(result, "not retried", alert.text, alert.target.bot_token));
      return;
    case TelegramOutcome::kRetryable:
      ++failed_;
      give_up_locked();
      LOG4CPLUS_ERROR(main_logger(), failed_alert_record(result, "unsent at stop", alert.text, alert.target.bot_token));
      return;
  }
}

void AlertSender::log_answer(const TelegramResult& result) const {
  if (answer_ == TelegramAnswer::kLog && !result.body.empty()) LOG4CPLUS_INFO(main_logger(), result.body);
}

}  // namespace murvo
