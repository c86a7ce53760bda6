/*
 * Builds the chat target and the text from the settings and passes them to the shared sender, or
 * makes the request itself when there is none.
 */
#include "murvonode/notifier.h"

#include <string>

#include "common/telegram.h"

namespace murvonode {

void send_telegram(const Settings& settings, murvo::TimeSource& time, std::string_view txt) {
  const murvo::TelegramTarget target{settings.telegram_api, settings.bot_token, std::to_string(settings.chat_id)};
  const std::string text = settings.dry_run ? std::string(kDryRunMark).append(txt) : std::string(txt);
  if (settings.alerts) {
    settings.alerts->send(target, text);
  } else {
    murvo::send_telegram(target, murvo::TelegramAnswer::kLog, text, time, settings.telegram_timeouts);
  }
}

}  // namespace murvonode
