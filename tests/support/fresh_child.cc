#include "tests/support/fresh_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace murvo::testing {
namespace {

constexpr char kReportFdVariable[] = "MURVO_TEST_CHILD_REPORT_FD";

// Reads until the child closes its end, or nothing came for `bound`.
bool read_report(int fd, std::chrono::milliseconds bound, std::string& report) {
  char buffer[512];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(bound.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    report.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

ChildReport run_test_in_fresh_child(const std::string& test_name, const std::vector<std::string>& environment,
                                    std::chrono::milliseconds bound) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  // Made before the fork: the child may only make async-signal-safe calls until it execs.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), environment.begin(), environment.end());
  env.push_back(std::string(kReportFdVariable) + "=" + std::to_string(fds[1]));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* const argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
  const pid_t child = ::fork();
  if (child < 0) {
    const int failure = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(failure));
  }
  if (child == 0) {
    ::fcntl(fds[1], F_SETFD, 0);  // kept across the exec
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(126);
  }
  ::close(fds[1]);
  ChildReport out;
  std::string report;
  out.finished = read_report(fds[0], bound, report);
  ::close(fds[0]);
  if (!out.finished) ::kill(child, SIGKILL);
  while (::waitpid(child, &out.status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) out.lines.push_back(line);
  return out;
}

int child_report_fd() {
  const char* fd = std::getenv(kReportFdVariable);
  return fd == nullptr ? -1 : std::atoi(fd);
}

void write_report_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace murvo::testing
