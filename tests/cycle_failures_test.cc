/*
 * Feeds rows of failed and completed cycles to CycleFailures and checks, after each, the alert it
 * returns and the state it reports. The object counts failures in a row: the second raises an
 * alert, later ones only raise the count, and a completed cycle ends the spell.
 */
#include "watchdog/cycle_failures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace channelnode {
namespace {

// Each step: a cycle that failed for `reason` (or completed, when empty), the alert it gives (empty:
// none), and what /healthz reports after it (empty: nothing).
struct Step {
  std::string reason;
  std::string alert;
  std::string failing;
};

// In the spell of three, failure 1 is silent, failure 2 alerts, failure 3 changes only the
// /healthz text to "3 cycles in a row", and the next completed cycle announces recovery with the
// count 3. After a single failure there is no recovery message, since no alert came before it.
TEST(CycleFailuresTest, AlertsTheSecondFailureInARowOnceAndTheFirstCompletedCycleAfterIt) {
  const std::string down = "inventory database 127.0.0.1:3306: connect error 2002 (HY000): refused";
  const std::string lost = "inventory database 127.0.0.1:3306: Checknode: the node lists could not be read";
  struct Case {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"completed cycles say nothing", {{"", "", ""}, {"", "", ""}}},
      {"one failure is a blip", {{down, "", ""}, {"", "", ""}, {down, "", ""}, {"", "", ""}}},
      {"a spell of three",
       {{down, "", ""},
        {down, "检测异常：连续2轮未能完成检测：" + down, "2 cycles in a row: " + down},
        {down, "", "3 cycles in a row: " + down},
        {"", "检测恢复：此前3轮未能完成检测，本轮已完成", ""},
        {"", "", ""}}},
      {"the alert names the second failure, /healthz the latest",
       {{lost, "", ""},
        {down, "检测异常：连续2轮未能完成检测：" + down, "2 cycles in a row: " + down},
        {lost, "", "3 cycles in a row: " + lost},
        {"", "检测恢复：此前3轮未能完成检测，本轮已完成", ""}}},
      {"each spell is alerted again",
       {{down, "", ""},
        {down, "检测异常：连续2轮未能完成检测：" + down, "2 cycles in a row: " + down},
        {"", "检测恢复：此前2轮未能完成检测，本轮已完成", ""},
        {down, "", ""},
        {down, "检测异常：连续2轮未能完成检测：" + down, "2 cycles in a row: " + down},
        {"", "检测恢复：此前2轮未能完成检测，本轮已完成", ""}}},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, because the count carries over from step to step.
    CycleFailures failures;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(std::string(c.label) + ", cycle " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      const std::optional<std::string> alert = step.reason.empty() ? failures.completed() : failures.failed(step.reason);
      // value_or lets the table write "" for no alert.
      EXPECT_EQ(alert.value_or(""), step.alert);
      EXPECT_EQ(failures.failing().value_or(""), step.failing);
    }
  }
}

}  // namespace
}  // namespace channelnode
