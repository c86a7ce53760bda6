#include "common/alert_sender.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"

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
      last_attempt_time_(std::make_unique<LastAttemptTime>(time)) {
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

void AlertSender::send(const TelegramTarget& target, std::string_view text) {
  Alert alert{target, std::string(text)};
  std::unique_lock<std::mutex> lock(mutex_);
  if (thread_running_ && !queue_.empty()) {
    LOG4CPLUS_INFO(main_logger(),
                   "send_telegram queued behind " << queue_.size() << " alerts" << alert_part(target, text));
    enqueue_locked(std::move(alert));
    return;
  }
  if (stopping_locked()) {
    last_attempt(lock, alert, false);
    return;
  }
  lock.unlock();

  alert.attempts = 1;
  const TelegramResult result = attempt_telegram(target, text, time_, options_.timeouts);
  log_answer(result);
  lock.lock();
  switch (result.outcome) {
    case TelegramOutcome::kSent:
      ++sent_;
      next_backoff_ = kFirstAlertBackoff;
      return;
    case TelegramOutcome::kRefused:
      ++failed_;
      LOG4CPLUS_ERROR(main_logger(), failed_alert_record(result, "not retried", text, target.bot_token));
      return;
    case TelegramOutcome::kRetryable:
      break;
  }
  if (stopping_locked()) {
    // The stop cut the request short, or came while it ran: only the last attempt is left.
    last_attempt(lock, alert, false);
    return;
  }
  LOG4CPLUS_ERROR(main_logger(), failed_alert_record(result, "queued for retry", text, target.bot_token));
  // Behind alerts already waiting, the queue's own back-off goes on; this failure starts one only
  // for an empty queue.
  if (queue_.empty()) (void)schedule_retry_locked(result);
  enqueue_locked(std::move(alert));
}

bool AlertSender::stopping_locked() const { return closing_ || time_.stop_requested(); }

void AlertSender::enqueue_locked(Alert alert) {
  if (queue_.size() >= options_.capacity) {
    // The front may be out as a request right now; its answer decides its fate, so the oldest
    // behind it goes instead.
    const auto oldest = queue_.begin() + (trying_front_ ? 1 : 0);
    const std::uint64_t dropped = ++dropped_;
    LOG4CPLUS_ERROR(main_logger(), "send_telegram queue full (" << options_.capacity << " alerts): dropped the oldest, "
                                                                << dropped << " dropped so far"
                                                                << alert_part(oldest->target, oldest->text));
    queue_.erase(oldest);
  }
  queue_.push_back(std::move(alert));
  queued_ = queue_.size();
  changed_.notify_all();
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
    changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (stopping_locked()) {
      last_attempt_at_queue(lock);
      if (closing_) {
        thread_running_ = false;
        return;
      }
      // A stop of the TimeSource alone: alerts may still come from work that is finishing.
      continue;
    }

    // The back-off is slept in steps of a second: only the TimeSource's stop can cut a sleep
    // short, and a stop() must not wait out ten minutes.
    const auto due = retry_due_;
    lock.unlock();
    while (!wake_ && time_.steady_now() < due) {
      if (!time_.sleep_seconds(1)) break;
    }
    lock.lock();
    if (stopping_locked() || queue_.empty()) continue;

    trying_front_ = true;
    Alert alert = queue_.front();
    ++alert.attempts;
    lock.unlock();
    const TelegramResult result = attempt_telegram(alert.target, alert.text, time_, options_.timeouts);
    ++retried_;
    log_answer(result);
    lock.lock();
    trying_front_ = false;
    queue_.front().attempts = alert.attempts;

    if (result.outcome == TelegramOutcome::kRetryable) {
      if (stopping_locked()) continue;
      const std::chrono::seconds wait = schedule_retry_locked(result);
      if (alert.attempts == 1) {
        LOG4CPLUS_ERROR(main_logger(),
                        failed_alert_record(result, "queued for retry", alert.text, alert.target.bot_token));
      } else {
        LOG4CPLUS_WARN(main_logger(), "send_telegram attempt " << alert.attempts << " failed: " << result.failure
                                                               << "; next attempt in " << wait.count() << " s"
                                                               << alert_part(alert.target, alert.text));
      }
      continue;
    }
    queue_.pop_front();
    queued_ = queue_.size();
    // Telegram answered, so the next alert need not wait.
    retry_due_ = time_.steady_now();
    if (result.outcome == TelegramOutcome::kSent) {
      ++sent_;
      next_backoff_ = kFirstAlertBackoff;
      LOG4CPLUS_INFO(main_logger(),
                     "send_telegram sent on attempt " << alert.attempts << alert_part(alert.target, alert.text));
    } else {
      ++failed_;
      LOG4CPLUS_ERROR(main_logger(), failed_alert_record(result, "not retried", alert.text, alert.target.bot_token));
    }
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

void AlertSender::give_up_locked() {
  given_up_ = true;
  last_attempt_time_->request_stop();
}

void AlertSender::last_attempt_at_queue(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return;
  LOG4CPLUS_INFO(main_logger(), "send_telegram stopping: last attempt at " << queue_.size() << " queued alerts");
  while (!queue_.empty()) {
    trying_front_ = true;
    const Alert alert = queue_.front();
    last_attempt(lock, alert, true);
    trying_front_ = false;
    queue_.pop_front();
    queued_ = queue_.size();
  }
}

void AlertSender::last_attempt(std::unique_lock<std::mutex>& lock, const Alert& alert, bool from_queue) {
  const std::optional<std::chrono::milliseconds> left = last_attempt_left_locked();
  if (!left) {
    ++failed_;
    LOG4CPLUS_ERROR(main_logger(), "send_telegram unsent at stop" << alert_part(alert.target, alert.text));
    return;
  }
  const HttpTimeouts timeouts{std::min(options_.timeouts.connect, *left), std::min(options_.timeouts.total, *left)};
  lock.unlock();
  const TelegramResult result = attempt_telegram(alert.target, alert.text, *last_attempt_time_, timeouts);
  if (from_queue) ++retried_;
  log_answer(result);
  lock.lock();
  switch (result.outcome) {
    case TelegramOutcome::kSent:
      ++sent_;
      if (from_queue) {
        LOG4CPLUS_INFO(main_logger(),
                       "send_telegram sent on attempt " << alert.attempts + 1 << alert_part(alert.target, alert.text));
      }
      return;
    case TelegramOutcome::kRefused:
      ++failed_;
      LOG4CPLUS_ERROR(main_logger(), failed_alert_record(result, "not retried", alert.text, alert.target.bot_token));
      return;
    case TelegramOutcome::kRetryable:
      // Telegram cannot be reached: the alerts after this one would only spend the time left.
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
