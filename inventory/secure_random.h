#pragma once

#include <cstdint>

namespace channelnode {

// Uniform integers from the kernel's cryptographically secure source (getrandom). Channel keys
// travel in public URLs and stand in for access control, so a predictable generator is not an
// option. Not thread-safe; make one per thread.
class SecureRandom {
 public:
  // Uniform over [low, high], both included, without modulo bias. Throws std::system_error when
  // the kernel source fails.
  std::int64_t uniform(std::int64_t low, std::int64_t high);

 private:
  std::uint64_t next_word();
  std::uint64_t buffer_[32];
  unsigned available_ = 0;
};

}  // namespace channelnode
