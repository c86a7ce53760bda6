#include "common/telegram.h"

#include <log4cplus/loggingmacros.h>

#include <exception>

#include "common/logging_setup.h"
#include "common/text_render.h"

namespace murvo {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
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

void send_telegram(const TelegramTarget& target, TelegramAnswer answer, std::string_view text, TimeSource& time,
                   HttpTimeouts timeouts) {
  const auto logger = main_logger();
  try {
    HttpClient client(time);
    const HttpResponse response =
        client.get(telegram_address(target.api_base, target.bot_token, target.chat_id, text), timeouts);
    if (answer == TelegramAnswer::kLog) {
      LOG4CPLUS_INFO(logger, escape_malformed_utf8(redact(response.body, target.bot_token)));
    }
  } catch (const std::exception& e) {
    // An alert that cannot be sent must not take its sender down; the record is all that is left of it.
    LOG4CPLUS_ERROR(logger, "send_telegram failed: " << redact(e.what(), target.bot_token));
  }
}

}  // namespace murvo
