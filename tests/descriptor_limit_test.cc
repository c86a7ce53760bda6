#include "watchdog/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace channelnode {
namespace {

// Each case runs in a child process of its own (a re-run of this test binary), which lowers its own
// limits first: an unprivileged process cannot raise a hard limit back, so the test's own process
// must keep its limits.
class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

rlimit current_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::exit(90);
  return limit;
}

// Runs in the child: sets the limits, raises for `concurrency`, reports the soft limit in force and
// exits 0, or reports the error and exits 2.
[[noreturn]] void raise_with_limits(rlim_t soft, rlim_t hard, std::size_t concurrency) {
  const rlimit lowered{soft, hard};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) std::exit(91);
  try {
    const std::uint64_t returned = raise_descriptor_limit(concurrency);
    std::cerr << "returned " << returned << ", soft limit " << current_limit().rlim_cur << ", hard limit "
              << current_limit().rlim_max << "\n";
    std::exit(0);
  } catch (const DescriptorLimitError& e) {
    std::cerr << e.what() << "; soft limit " << current_limit().rlim_cur << "\n";
    std::exit(2);
  }
}

TEST_F(DescriptorLimitTest, RaisesTheSoftLimitWithinTheHardOne) {
  constexpr rlim_t kHighestHard = 2000;
  if (current_limit().rlim_max < kHighestHard) {
    GTEST_SKIP() << "the hard open-file limit here is below " << kHighestHard;
  }
  struct Case {
    const char* label;
    rlim_t soft;
    rlim_t hard;
    std::size_t concurrency;
    int exit_code;
    const char* report;  // a regular expression for the child's standard error
  } cases[] = {
      {"raised to the need", 100, 2000, 256, 0, "returned 579, soft limit 579, hard limit 2000"},
      {"raised to a hard limit that is just enough", 100, 579, 256, 0, "returned 579, soft limit 579"},
      {"concurrency 1", 64, 2000, 1, 0, "returned 324, soft limit 324"},
      {"never lowered", 1500, 2000, 256, 0, "returned 1500, soft limit 1500"},
      {"hard limit one short", 100, 578, 256, 2,
       "probing 256 nodes at once needs 579 open files, but the hard open-file limit \\(RLIMIT_NOFILE\\) is 578; "
       "soft limit 100"},
      {"hard limit far below", 50, 300, 1000, 2, "needs 1323 open files, .* is 300; soft limit 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT(raise_with_limits(c.soft, c.hard, c.concurrency), ::testing::ExitedWithCode(c.exit_code), c.report);
  }
}

// The need in the cases above: 256 + 256 (the margin) + 67 (the metrics listener: 64 connections,
// its listening socket, one accepted only to be closed, its wake-up descriptor).
TEST(DescriptorsNeededTest, OneSocketPerNodeInFlightPlusTheMarginAndTheMetricsListener) {
  EXPECT_EQ(murvo::kMetricsListenerLimits.max_connections, 64u);
  EXPECT_EQ(murvo::kMetricsListenerDescriptors, 67u);
  EXPECT_EQ(descriptors_needed(0), kDescriptorMargin + murvo::kMetricsListenerDescriptors);
  EXPECT_EQ(descriptors_needed(256), 256 + kDescriptorMargin + murvo::kMetricsListenerDescriptors);
  EXPECT_EQ(descriptors_needed(SIZE_MAX), SIZE_MAX) << "saturates rather than wraps";
}

}  // namespace
}  // namespace channelnode
