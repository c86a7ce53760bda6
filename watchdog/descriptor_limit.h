#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "common/metrics_server.h"

namespace channelnode {

// Descriptors the watchdog keeps open besides one socket per node in flight and its metrics
// listener's: the connection pool's 10 database connections, Redis, the log files, the Telegram
// request, libcurl's own wake-up pipes, with ample room to spare.
inline constexpr std::size_t kDescriptorMargin = 256;

// Everything but the probes: the margin and the metrics listener at its connection cap, so that
// clients of the listener can never take a descriptor a probe needs.
inline constexpr std::size_t kDescriptorsBesidesProbes = kDescriptorMargin + murvo::kMetricsListenerDescriptors;

// Descriptors needed to probe `concurrency` nodes at once; saturates rather than wraps.
constexpr std::size_t descriptors_needed(std::size_t concurrency) {
  return concurrency > SIZE_MAX - kDescriptorsBesidesProbes ? SIZE_MAX : concurrency + kDescriptorsBesidesProbes;
}

// The open-file limit cannot be made to fit. what() names the need and the limit in the way.
class DescriptorLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises this process's soft RLIMIT_NOFILE to descriptors_needed(concurrency) when it is lower;
// never lowers it. Returns the soft limit in force afterwards. Throws DescriptorLimitError, the
// soft limit left as it was, when the hard limit is below the need or the limit cannot be read or
// set. The limit is the whole process's: call it at start.
std::uint64_t raise_descriptor_limit(std::size_t concurrency);

}  // namespace channelnode
