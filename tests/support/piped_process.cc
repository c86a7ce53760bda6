#include "tests/support/piped_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/process.h"

namespace murvo::testing {

PipedProcess::PipedProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int err = ::open((workdir + "/.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  try {
    if (err < 0) throw std::runtime_error("cannot open " + workdir + "/.stderr");
    pid_ = start_process(binary, args, workdir, fds[1], err);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (err >= 0) ::close(err);
    throw;
  }
  ::close(fds[1]);
  ::close(err);
  read_end_ = fds[0];
}

PipedProcess::~PipedProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (read_end_ >= 0) ::close(read_end_);
}

bool PipedProcess::read_some(std::chrono::milliseconds wait) {
  pollfd p{read_end_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
  if (n <= 0) return false;
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool PipedProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!read_some(std::min(left, std::chrono::milliseconds(50)))) return output_.find(text) != std::string::npos;
  }
  return true;
}

void PipedProcess::kill_and_drain() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // Every writer is gone: the pipe holds what was written, then its end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (read_some(std::chrono::milliseconds(100)) && std::chrono::steady_clock::now() < deadline) {
  }
}

}  // namespace murvo::testing
