#include "inventory/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace channelnode {

std::uint64_t SecureRandom::next_word() {
  if (available_ == 0) {
    auto* bytes = reinterpret_cast<unsigned char*>(buffer_);
    std::size_t filled = 0;
    while (filled < sizeof buffer_) {
      const ssize_t n = ::getrandom(bytes + filled, sizeof buffer_ - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      filled += static_cast<std::size_t>(n);
    }
    available_ = sizeof buffer_ / sizeof buffer_[0];
  }
  return buffer_[--available_];
}

std::int64_t SecureRandom::uniform(std::int64_t low, std::int64_t high) {
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
  if (span == 0) return static_cast<std::int64_t>(next_word());  // the whole 64-bit range
  // Reject the top partial copy of the range so that every value is equally likely.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % span;
  std::uint64_t word = 0;
  do {
    word = next_word();
  } while (word >= limit);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + word % span);
}

}  // namespace channelnode
