#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/time_source.h"

namespace murvo {

// Percent-encodes UTF-8 text: A-Z a-z 0-9 - . _ ~ and / unchanged; every other byte as %XX, upper-case hex.
// A blank is %20, a line break %0A.
std::string percent_encode(std::string_view text);

// "{api_base}/bot{token}/sendmessage?chat_id={chat_id}&text={percent_encode(text)}"; token and
// chat id go in unencoded, as the settings hold them.
std::string telegram_address(std::string_view api_base, std::string_view token, std::string_view chat_id,
                             std::string_view text);

// Replaces every occurrence of `secret` (when non-empty), and of its percent_encode() form, in
// `text` with "<redacted>".
std::string redact(std::string text, std::string_view secret);

struct TelegramTarget {
  std::string api_base;  // e.g. "https://api.telegram.org", without a trailing slash
  std::string bot_token;
  std::string chat_id;
  bool operator==(const TelegramTarget&) const = default;
};

// What to do with the API's answer: the scheduler logs the body at info level, the node manager
// drops it.
enum class TelegramAnswer { kLog, kDrop };

inline constexpr HttpTimeouts kTelegramTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)};

// How one request to sendmessage ended.
enum class TelegramOutcome {
  kSent,       // HTTP 200 with "ok": true
  kRetryable,  // no answer (refused, timed out, broken), or HTTP 429 or 5xx
  kRefused,    // any other answer: it would be refused again
};

struct TelegramResult {
  TelegramOutcome outcome = TelegramOutcome::kSent;
  long status = 0;  // of the answer; 0 when none came
  // Empty when sent. "connection refused", "HTTP 401: Unauthorized", "HTTP 404: empty answer",
  // "HTTP 502: answer without a description: '<html>...'". Redacted of the bot token, UTF-8.
  std::string failure;
  // The answer's body, redacted of the bot token, malformed UTF-8 escaped; empty when no answer
  // came.
  std::string body;
  // parameters.retry_after of a 429 answer, when it holds a positive whole number of seconds.
  std::optional<std::chrono::seconds> retry_after;
};

// Judges an answer of sendmessage. Never throws for any status or body.
TelegramResult judge_telegram_answer(long status, std::string_view body, std::string_view bot_token);

// One request of `text` to the chat, judged. Never throws: a request that failed is a kRetryable
// result, except an answer over kMaxAnswerBody, which is kRefused (the message most likely went
// out, and a retry would repeat it).
TelegramResult attempt_telegram(const TelegramTarget& target, std::string_view text, TimeSource& time,
                                HttpTimeouts timeouts = kTelegramTimeouts);

// `text` fit for a log record: the bot token redacted, malformed UTF-8 escaped.
std::string alert_for_record(std::string_view text, std::string_view bot_token);

// "send_telegram failed: <failure>; <fate>; alert: <text>", the text fit for a record.
std::string failed_alert_record(const TelegramResult& result, std::string_view fate, std::string_view text,
                                std::string_view bot_token);

// Sends `text` to the chat once, fire and forget, for a caller without an AlertSender: it never
// throws for a failed request and returns once the request has ended. Under kLog a non-empty
// answer body is logged at info level, whatever the status. An alert that did not arrive (see
// TelegramOutcome) is logged as one error record
// "send_telegram failed: <failure>; not retried; alert: <text>"; nothing is retried.
// No record ever carries the bot token. Thread-safe: every call makes its own HttpClient.
void send_telegram(const TelegramTarget& target, TelegramAnswer answer, std::string_view text, TimeSource& time,
                   HttpTimeouts timeouts = kTelegramTimeouts);

}  // namespace murvo
