#pragma once

#include <chrono>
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
};

// What to do with the API's answer: the scheduler logs the body at info level, the node manager
// drops it.
enum class TelegramAnswer { kLog, kDrop };

inline constexpr HttpTimeouts kTelegramTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)};

// Sends `text` to the chat, fire and forget: it never throws for a failed request and returns
// once the request has ended. The answer's HTTP status is not looked at, so an error answer from
// the API is logged at info like any other body under kLog, and nothing at error level.
// A failed request (no connection, broken transfer, stop requested, ...) is logged as one error
// record "send_telegram failed: <description>". No record ever carries the bot token.
// Thread-safe: every call makes its own HttpClient.
void send_telegram(const TelegramTarget& target, TelegramAnswer answer, std::string_view text, TimeSource& time,
                   HttpTimeouts timeouts = kTelegramTimeouts);

}  // namespace murvo
