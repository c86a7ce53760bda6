#include "inventory/notifier.h"

namespace channelnode {

Notifier::Notifier(murvo::TimeSource& time, murvo::TelegramTarget target, Options options)
    : time_(time), target_(std::move(target)), options_(std::move(options)) {}

void Notifier::send_telegram(const std::string& txt) {
  if (!options_.alerts) {
    murvo::AlertSender::Options alert_options;
    alert_options.timeouts = options_.telegram_timeouts;
    options_.alerts = std::make_shared<murvo::AlertSender>(time_, murvo::TelegramAnswer::kDrop, alert_options);
  }
  options_.alerts->send(target_, options_.dry_run ? "[dry-run] " + txt : txt);
}

}  // namespace channelnode
