#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/settings.h"

namespace murvo {

inline constexpr int kDefaultAlertsPerMinute = 10;
inline constexpr int kMaxAlertsPerMinute = 60;

// [main] alerts_per_minute: a whole number from 1 to kMaxAlertsPerMinute, kDefaultAlertsPerMinute
// when absent. Throws SettingsError for anything else.
int read_alerts_per_minute(const SettingsFile& file);

// The pace of the messages a sender makes to its chat: at most `per_minute` in any 60 s and never
// two within a second, so that the chat's own limit is never what stops an alert.
//
// A message's time is that of its end (its answer, or its failure) once it has one, and that of
// its start while it is out: the chat has it by its end at the latest, so spacing from the end
// keeps the spacing however long each request takes.
//
// Not thread-safe: its owner's lock guards it.
class AlertPace {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::invalid_argument for a per_minute outside 0 to kMaxAlertsPerMinute; 0 keeps no
  // pace at all, for tests whose subject is what is alerted rather than when.
  explicit AlertPace(int per_minute);

  // The earliest time the next message may start; at or before any time until the first one.
  Clock::time_point next_slot() const;
  bool allows(Clock::time_point now) const { return now >= next_slot(); }

  // A message starts at `now`; the ticket names it to finished().
  [[nodiscard]] std::uint64_t started(Clock::time_point now);
  void finished(std::uint64_t ticket, Clock::time_point now);

 private:
  struct Stamp {
    std::uint64_t ticket;
    Clock::time_point at;
  };
  static bool earlier(const Stamp& a, const Stamp& b) { return a.at < b.at; }

  const std::size_t per_minute_;  // 0: no pace
  std::vector<Stamp> latest_;  // the per_minute_ latest messages, in no order
  std::uint64_t next_ticket_ = 0;
};

}  // namespace murvo
