#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace channelnode {

// Decides what the watchdog says about cycles whose in-use check could not be completed (the
// inventory unreachable, its reads failing): a checker that cannot read its nodes judges none, so
// nodes failing meanwhile go unreported, and the operator must hear that. One failed cycle may be
// a blip; the second in a row is alerted once, and the first completed cycle after that alert
// says the watchdog works again.
//
// One thread at a time (the watchdog's loop).
class CycleFailures {
 public:
  // The failed cycles in a row at which the spell is alerted and /healthz fails.
  static constexpr std::int64_t kAlertAt = 2;

  // A cycle failed; `reason` describes why. Returns the alert to send, at the kAlertAt-th failure
  // in a row only.
  std::optional<std::string> failed(std::string reason);
  // A cycle completed. Returns the recovery alert when the spell it ends was alerted.
  std::optional<std::string> completed();

  // What /healthz reports while the last kAlertAt cycles failed: "{n} cycles in a row: {reason}",
  // with the latest failure's reason; nothing otherwise.
  std::optional<std::string> failing() const;

  std::int64_t in_a_row() const { return in_a_row_; }

 private:
  std::int64_t in_a_row_ = 0;
  std::string reason_;  // of the latest failure
  bool alerted_ = false;
};

}  // namespace channelnode
