#include "common/telegram.h"

#include <log4cplus/loggingmacros.h>

#include <cstdint>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/logging_setup.h"
#include "common/text_render.h"

namespace murvo {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// Telegram's own answers are a few levels deep; a deeper body is not one of them, and building it
// would cost a stack frame per level.
constexpr int kMaxAnswerDepth = 32;
constexpr std::size_t kMaxDescription = 500;  // bytes kept of the API's description
constexpr std::size_t kMaxExcerpt = 200;      // bytes kept of an answer without one

struct TooDeep {};

std::optional<nlohmann::json> parse_answer(std::string_view body) {
  const auto refuse_deep = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    if (depth >= kMaxAnswerDepth && (event == Event::object_start || event == Event::array_start)) throw TooDeep{};
    return true;
  };
  try {
    nlohmann::json answer = nlohmann::json::parse(body, refuse_deep, /*allow_exceptions=*/false);
    if (answer.is_discarded()) return std::nullopt;
    return answer;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

// Null when `json` is no object or has no such member.
const nlohmann::json* member(const nlohmann::json& json, const char* key) {
  if (!json.is_object()) return nullptr;
  const auto found = json.find(key);
  return found == json.end() ? nullptr : &*found;
}

// The token goes before the text is cut, so that no part of it can survive at the cut.
std::string for_record(std::string_view text, std::string_view bot_token, std::size_t max_bytes) {
  std::string redacted = redact(std::string(text), bot_token);
  if (redacted.size() > max_bytes) redacted.resize(max_bytes);
  return escape_malformed_utf8(redacted);
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string telegram_address(std::string_view api_base, std::string_view token, std::string_view chat_id,
                             std::string_view text) {
  std::string url;
  url.append(api_base).append("/bot").append(token).append("/sendmessage?chat_id=").append(chat_id);
  return url.append("&text=").append(percent_encode(text));
}

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  static constexpr std::string_view kMark = "<redacted>";
  const auto replace_all = [&text](std::string_view form) {
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + kMark.size())) {
      text.replace(at, form.size(), kMark);
    }
  };
  replace_all(secret);
  // A service that quotes a request back may quote its address re-encoded: a token's ":" as %3A.
  if (const std::string encoded = percent_encode(secret); encoded != secret) replace_all(encoded);
  return text;
}

TelegramResult judge_telegram_answer(long status, std::string_view body, std::string_view bot_token) {
  TelegramResult result;
  result.status = status;
  const std::string redacted = redact(std::string(body), bot_token);
  result.body = escape_malformed_utf8(redacted);
  const std::optional<nlohmann::json> answer = parse_answer(body);
  if (status == 200 && answer) {
    const nlohmann::json* ok = member(*answer, "ok");
    if (ok && ok->is_boolean() && ok->get<bool>()) return result;
  }
  result.outcome = status == 429 || (status >= 500 && status <= 599) ? TelegramOutcome::kRetryable
                                                                     : TelegramOutcome::kRefused;
  result.failure = "HTTP " + std::to_string(status) + ": ";
  const nlohmann::json* description = answer ? member(*answer, "description") : nullptr;
  if (description && description->is_string()) {
    result.failure += for_record(description->get_ref<const std::string&>(), bot_token, kMaxDescription);
  } else if (body.empty()) {
    result.failure += "empty answer";
  } else {
    // A proxy's error page says more than "no description" would.
    result.failure +=
        "answer without a description: " + escape_malformed_utf8(render_text(redacted.substr(0, kMaxExcerpt)));
  }
  const nlohmann::json* parameters = answer && status == 429 ? member(*answer, "parameters") : nullptr;
  const nlohmann::json* retry_after = parameters ? member(*parameters, "retry_after") : nullptr;
  if (retry_after && retry_after->is_number_integer() && retry_after->get<std::int64_t>() > 0) {
    result.retry_after = std::chrono::seconds(retry_after->get<std::int64_t>());
  }
  return result;
}

TelegramResult attempt_telegram(const TelegramTarget& target, std::string_view text, TimeSource& time,
                                HttpTimeouts timeouts) {
  TelegramResult result;
  try {
    const std::string address = telegram_address(target.api_base, target.bot_token, target.chat_id, text);
    HttpClient client(time);
    const HttpResponse response = client.get(address, timeouts);
    return judge_telegram_answer(response.status, response.body, target.bot_token);
  } catch (const HttpError& e) {
    // An answer too large to read did come: sending again would most likely repeat the message.
    result.outcome = e.failure() == HttpFailure::kTooLarge ? TelegramOutcome::kRefused : TelegramOutcome::kRetryable;
    result.failure = for_record(e.what(), target.bot_token, kMaxDescription);
  } catch (const std::exception& e) {
    result.outcome = TelegramOutcome::kRetryable;
    result.failure = for_record(e.what(), target.bot_token, kMaxDescription);
  }
  return result;
}

std::string alert_for_record(std::string_view text, std::string_view bot_token) {
  return escape_malformed_utf8(redact(std::string(text), bot_token));
}

std::string failed_alert_record(const TelegramResult& result, std::string_view fate, std::string_view text,
                                std::string_view bot_token) {
  std::string record = "send_telegram failed: " + result.failure;
  record.append("; ").append(fate).append("; alert: ");
  return record.append(alert_for_record(text, bot_token));
}

void send_telegram(const TelegramTarget& target, TelegramAnswer answer, std::string_view text, TimeSource& time,
                   HttpTimeouts timeouts) {
  const TelegramResult result = attempt_telegram(target, text, time, timeouts);
  const auto logger = main_logger();
  if (answer == TelegramAnswer::kLog && !result.body.empty()) LOG4CPLUS_INFO(logger, result.body);
  // An alert that cannot be sent must not take its sender down; the record is all that is left of it.
  if (result.outcome != TelegramOutcome::kSent) {
    LOG4CPLUS_ERROR(logger, failed_alert_record(result, "not retried", text, target.bot_token));
  }
}

}  // namespace murvo
