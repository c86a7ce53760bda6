#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace murvo::testing {

// A program whose standard output is a pipe the test reads, as under systemd, where stdio
// buffers in blocks unless told otherwise. Standard error goes to `workdir`/.stderr. Killed with
// SIGKILL when the object is destroyed.
class PipedProcess {
 public:
  PipedProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir);
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // Reads the pipe until what came through it contains `text`, or `timeout` passes.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // SIGKILL, then reads the pipe to its end: what the program had written before it is all there.
  void kill_and_drain();
  // What came through the pipe so far.
  const std::string& output() const { return output_; }

 private:
  // Reads what is there within `wait`; false at the pipe's end.
  bool read_some(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int read_end_ = -1;
  std::string output_;
};

}  // namespace murvo::testing
