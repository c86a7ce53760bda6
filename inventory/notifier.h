#pragma once

#include <memory>
#include <string>

#include "common/alert_sender.h"
#include "common/telegram.h"
#include "common/time_source.h"

namespace channelnode {

// The node manager's alerts: each goes to one chat through an AlertSender, made on the first
// alert when none was given. One thread at a time, as the node manager.
class Notifier {
 public:
  struct Options {
    // Each alert, when the notifier makes its own sender.
    murvo::HttpTimeouts telegram_timeouts = murvo::kTelegramTimeouts;
    // Sends the alerts; null: the notifier makes its own sender, with telegram_timeouts, on its
    // first alert.
    std::shared_ptr<murvo::AlertSender> alerts;
    // Alerts begin with "[dry-run] ".
    bool dry_run = false;
  };

  // `time` must outlive the notifier.
  Notifier(murvo::TimeSource& time, murvo::TelegramTarget target, Options options);

  // Sends one alert to the target's chat; the answer is dropped, and an alert that does not
  // arrive is retried or logged (see murvo::AlertSender).
  void send_telegram(const std::string& txt);

 private:
  murvo::TimeSource& time_;
  const murvo::TelegramTarget target_;
  Options options_;
};

}  // namespace channelnode
