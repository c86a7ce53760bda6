#include "murvonode/notifier.h"

#include <string>

#include "common/telegram.h"

namespace murvonode {

void send_telegram(const Settings& settings, murvo::TimeSource& time, std::string_view txt) {
  murvo::send_telegram({settings.telegram_api, settings.bot_token, std::to_string(settings.chat_id)},
                       murvo::TelegramAnswer::kLog, txt, time, settings.telegram_timeouts);
}

}  // namespace murvonode
