#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace murvo::bench {

struct ChildExit {
  int exit_status = -1;  // -1 when a signal ended it
  int signal = 0;
  long peak_rss_kb = 0;  // the child's own high-water mark
};

// A program started in a working directory, with standard input from /dev/null and standard
// output and error appended to `output_path`. The destructor ends a child still running
// (SIGTERM, then SIGKILL after 5 s) and reaps it.
class ChildProcess {
 public:
  // Throws BenchError when the program cannot be started.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir,
               const std::string& output_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int signal);
  // Waits for the child to end; nothing when `timeout` passes first (the child goes on).
  std::optional<ChildExit> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<ChildExit> exit_;
};

// Polls the file at `path` until it holds `text` or `timeout` passes. Returns whether it does.
// Checks about every 100 µs, so a start-up measured with it is at most that late.
bool wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds timeout);

}  // namespace murvo::bench
