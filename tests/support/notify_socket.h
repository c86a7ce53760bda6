#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace murvo::testing {

// The service manager's end of the notification protocol: a Unix datagram socket bound in a
// folder of its own, whose path a daemon gets as NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket();

  const std::string& path() const { return path_; }
  // The next datagram, or nothing when none came within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

 private:
  TempDir dir_;
  std::string path_;
  UniqueFd fd_;
};

}  // namespace murvo::testing
