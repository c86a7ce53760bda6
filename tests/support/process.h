#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace murvo::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal or not ended in time
  int signal = 0;        // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A program run in a working directory of the test's choosing, with no standard input and its
// standard output and error captured in files there. Killed when the object is destroyed.
class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void send_signal(int sig);
  // Waits for the process to end; kills it when `timeout` passes first (timed_out is then set).
  ProcessResult wait(std::chrono::milliseconds timeout);
  // Polls `path` until it contains `text` or `timeout` passes.
  bool wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  std::string workdir_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  std::optional<ProcessResult> result_;
};

// Forks and runs `binary` in `workdir` with no standard input and standard output and error on
// the given descriptors (left open in the caller). Returns the child's pid.
pid_t start_process(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir,
                    int out_fd, int err_fd);

// Runs to completion (or `timeout`) and returns what it did.
ProcessResult run_process(const std::string& binary, const std::vector<std::string>& args,
                          const std::string& workdir, std::chrono::milliseconds timeout);

std::string read_file(const std::string& path);

}  // namespace murvo::testing
