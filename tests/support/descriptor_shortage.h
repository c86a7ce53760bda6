#pragma once

#include <sys/resource.h>

namespace murvo::testing {

// Lowers this process's soft descriptor limit so that exactly `free` more descriptors can be
// opened (socket() and open() fail with EMFILE after that), and puts the limit back when
// destroyed. Descriptors already open stay usable. Throws std::runtime_error when the limit
// cannot be set. For a child process of a test: the whole process is limited, every thread.
class DescriptorShortage {
 public:
  explicit DescriptorShortage(int free);
  ~DescriptorShortage();
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

 private:
  rlimit saved_{};
};

// UBSan reads memory through a pipe the first time it checks an object's dynamic type, which takes
// two descriptors, and reports a false fault when there are none. Makes its checks of the
// HTTP client's errors (made, copied, asked) before a shortage; the code under test's own types
// are checked by running it once beforehand.
void prime_type_checks();

}  // namespace murvo::testing
