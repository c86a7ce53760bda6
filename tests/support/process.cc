/*
 * Runs child programs for tests: start_process() forks and execs on given descriptors, and Process
 * adds output files, a time limit and a kill on destruction. wait() reaps the child, then reads
 * the files back into a ProcessResult. That stored result also marks the pid as reaped, so later
 * signals, waits and the destructor no longer touch a number the kernel may have given to another
 * process.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace murvo::testing {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

pid_t start_process(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir,
                    int out_fd, int err_fd) {
  // Built before the fork, since allocating memory in the child is not async-signal-safe. argv
  // points into these strings, so argv_storage must be complete before the first data() is taken
  // and must not change afterwards.
  std::vector<std::string> argv_storage{binary};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    // A blocked signal stays blocked across fork and exec, so without this a caller that blocks
    // SIGTERM would start a program that never receives it.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(workdir.c_str()) != 0) _exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. The caller sees 127 as the exit status, or 126 when the
    // folder or /dev/null could not be opened.
    _exit(127);
  }
  return pid;
}

Process::Process(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir)
    : workdir_(workdir), out_path_(workdir + "/.stdout"), err_path_(workdir + "/.stderr") {
  // O_CLOEXEC closes these descriptors at exec, while the copies dup2 makes on 1 and 2 lack the
  // flag and stay open.
  const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    throw std::runtime_error("cannot open the output files in " + workdir);
  }
  try {
    pid_ = start_process(binary, args, workdir, out, err);
  } catch (...) {
    ::close(out);
    ::close(err);
    throw;
  }
  ::close(out);
  ::close(err);
}

Process::~Process() {
  if (!result_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void Process::send_signal(int sig) {
  if (!result_) ::kill(pid_, sig);
}

ProcessResult Process::wait(std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  ProcessResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child that exits by itself between the last poll and the kill still counts as timed out and
  // keeps exit_status -1; one ended by the kill also has signal 9.
  if (WIFEXITED(status) && !r.timed_out) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = read_file(out_path_);
  r.err = read_file(err_path_);
  result_ = r;
  return r;
}

bool Process::wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look finds text written during the final sleep, and makes a zero timeout check once.
  return read_file(path).find(text) != std::string::npos;
}

ProcessResult run_process(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir,
                          std::chrono::milliseconds timeout) {
  Process p(binary, args, workdir);
  return p.wait(timeout);
}

}  // namespace murvo::testing
