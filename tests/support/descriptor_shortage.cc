#include "tests/support/descriptor_shortage.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/http_client.h"

namespace murvo::testing {

DescriptorShortage::DescriptorShortage(int free) {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error(std::string("getrlimit: ") + std::strerror(errno));
  // A new descriptor takes the lowest free number below the limit: the limit that leaves `free`
  // numbers unused below it is the one wanted.
  rlim_t limit = 0;
  for (int unused = 0; unused < free; ++limit) {
    if (limit >= saved_.rlim_cur) throw std::runtime_error("fewer than the wanted descriptors are free");
    if (::fcntl(static_cast<int>(limit), F_GETFD) < 0) ++unused;
  }
  const rlimit lowered{limit, saved_.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error(std::string("setrlimit: ") + std::strerror(errno));
}

DescriptorShortage::~DescriptorShortage() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

void prime_type_checks() {
  const HttpError made(HttpFailure::kLocal, "primed");
  const HttpError copied = made;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  (void)is_far_side(copied.failure());
}

}  // namespace murvo::testing
