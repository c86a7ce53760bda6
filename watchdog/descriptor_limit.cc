#include "watchdog/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace channelnode {
namespace {

std::string limit_text(rlim_t limit) { return limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit); }

DescriptorLimitError system_failure(const std::string& what) {
  return DescriptorLimitError(what + " the open-file limit (RLIMIT_NOFILE): " + std::strerror(errno));
}

}  // namespace

std::uint64_t raise_descriptor_limit(std::size_t concurrency) {
  const std::size_t need = descriptors_needed(concurrency);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw system_failure("cannot read");
  // RLIM_INFINITY is the largest rlim_t, so it passes these comparisons as "enough".
  if (limit.rlim_cur >= need) return limit.rlim_cur;
  // Only a privileged process could raise the hard limit, and the watchdog should not need one:
  // the operator raises it (ulimit -Hn, LimitNOFILE=) or asks for fewer nodes at once.
  if (limit.rlim_max < need) {
    throw DescriptorLimitError("probing " + std::to_string(concurrency) + " nodes at once needs " +
                               std::to_string(need) + " open files, but the hard open-file limit (RLIMIT_NOFILE) is " +
                               limit_text(limit.rlim_max));
  }
  limit.rlim_cur = need;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw system_failure("cannot raise");
  return limit.rlim_cur;
}

}  // namespace channelnode
