#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace murvo::testing {

// What a child run by run_test_in_fresh_child reported, one line per write_report_line.
struct ChildReport {
  std::vector<std::string> lines;
  bool finished = false;  // it closed its end in time (else it was killed)
  int status = -1;        // waitpid's status
};

// Runs the test `test_name` ("Suite.DISABLED_Name") of this same program in a child started
// afresh, with `environment` added to this process's own, and collects its report. A forked copy
// of a process with threads could find a lock held by a thread that no longer exists and hang;
// a program started afresh has none. The child is killed once `bound` passes without a line, so a
// hung child fails its test instead of hanging it. The child's standard output is discarded.
ChildReport run_test_in_fresh_child(const std::string& test_name, const std::vector<std::string>& environment,
                                    std::chrono::milliseconds bound = std::chrono::seconds(60));

// In such a child: the descriptor its report goes to; -1 when the test was not started by
// run_test_in_fresh_child (run by hand, say).
int child_report_fd();

// Writes `text` and a line end to `fd`, whole.
void write_report_line(int fd, const std::string& text);

}  // namespace murvo::testing
