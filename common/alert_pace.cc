#include "common/alert_pace.h"

#include <algorithm>
#include <stdexcept>

namespace murvo {
namespace {

constexpr std::chrono::seconds kWindow{60};
constexpr std::chrono::seconds kGap{1};

}  // namespace

int read_alerts_per_minute(const SettingsFile& file) {
  return static_cast<int>(
      file.number_in("main", "alerts_per_minute", 1, kMaxAlertsPerMinute, kDefaultAlertsPerMinute));
}

AlertPace::AlertPace(int per_minute) : per_minute_(static_cast<std::size_t>(per_minute)) {
  if (per_minute < 0 || per_minute > kMaxAlertsPerMinute) {
    throw std::invalid_argument("alerts per minute must be from 0 (no pace) to " + std::to_string(kMaxAlertsPerMinute));
  }
  latest_.reserve(per_minute_);
}

AlertPace::Clock::time_point AlertPace::next_slot() const {
  if (per_minute_ == 0 || latest_.empty()) return Clock::time_point::min();
  Clock::time_point slot = std::max_element(latest_.begin(), latest_.end(), earlier)->at + kGap;
  if (latest_.size() == per_minute_) {
    slot = std::max(slot, std::min_element(latest_.begin(), latest_.end(), earlier)->at + kWindow);
  }
  return slot;
}

std::uint64_t AlertPace::started(Clock::time_point now) {
  if (per_minute_ == 0) return next_ticket_++;
  if (latest_.size() == per_minute_) {
    // Only the latest per_minute_ can still keep a message back.
    latest_.erase(std::min_element(latest_.begin(), latest_.end(), earlier));
  }
  latest_.push_back({next_ticket_, now});
  return next_ticket_++;
}

void AlertPace::finished(std::uint64_t ticket, Clock::time_point now) {
  for (Stamp& stamp : latest_) {
    if (stamp.ticket == ticket) stamp.at = std::max(stamp.at, now);
  }
}

}  // namespace murvo
