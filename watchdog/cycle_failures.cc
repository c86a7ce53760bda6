#include "watchdog/cycle_failures.h"

namespace channelnode {

std::optional<std::string> CycleFailures::failed(std::string reason) {
  ++in_a_row_;
  reason_ = std::move(reason);
  if (alerted_ || in_a_row_ < kAlertAt) return std::nullopt;
  alerted_ = true;
  return "检测异常：连续" + std::to_string(in_a_row_) + "轮未能完成检测：" + reason_;
}

std::optional<std::string> CycleFailures::completed() {
  const std::int64_t failed = in_a_row_;
  const bool alerted = alerted_;
  in_a_row_ = 0;
  reason_.clear();
  alerted_ = false;
  if (!alerted) return std::nullopt;
  return "检测恢复：此前" + std::to_string(failed) + "轮未能完成检测，本轮已完成";
}

std::optional<std::string> CycleFailures::failing() const {
  if (in_a_row_ < kAlertAt) return std::nullopt;
  return std::to_string(in_a_row_) + " cycles in a row: " + reason_;
}

}  // namespace channelnode
