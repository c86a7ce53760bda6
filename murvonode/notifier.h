#pragma once

#include <string_view>

#include "common/time_source.h"
#include "murvonode/settings.h"

namespace murvonode {

// Begins every alert of a dry run, so that no one acts on a swap that was not made.
inline constexpr std::string_view kDryRunMark = "[dry-run] ";

// The scheduler's alert: sends `txt` to the configured chat through settings.alerts (see
// murvo::AlertSender), or with one request when that is null, and logs the API's answer at info
// level. Fire and forget: an alert that does not arrive is logged at error level with its text.
// The chat id goes out as the 64-bit integer the settings hold, in plain decimal ("-100123";
// a leading zero or plus sign in the file does not survive). In a dry run the text goes out
// behind kDryRunMark. Thread-safe: the workers call it at the same time.
void send_telegram(const Settings& settings, murvo::TimeSource& time, std::string_view txt);

}  // namespace murvonode
