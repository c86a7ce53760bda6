#include "murvonode/notifier.h"

#include <string>

#include "common/telegram.h"

namespace murvonode {

void send_telegram(const Settings& settings, murvo::TimeSource& time, std::string_view txt) {
  const murvo::TelegramTarget target{settings.telegram_api, settings.bot_token, std::to_string(settings.chat_id)};
  if (settings.alerts) {
    settings.alerts->send(target, txt);
  } else {
    murvo::send_telegram(target, murvo::TelegramAnswer::kLog, txt, time, settings.telegram_timeouts);
  }
}

}  // namespace murvonode
