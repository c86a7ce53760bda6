/*
 * Starts a program with posix_spawn, collects its exit and peak memory, and watches a file for a
 * text. The constructor spawns the child; wait polls until the child is reaped and keeps the
 * result in exit_, which send_signal and the destructor consult so that they act only on a child
 * not yet reaped. wait_for_text uses no ChildProcess and works on a path alone.
 */
#include "bench/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/bench_env.h"

extern char** environ;

namespace murvo::bench {

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir,
                           const std::string& output_path) {
  std::vector<std::string> words{binary};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must be complete before this loop and
  // stay unchanged until the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order added: changing folder first makes a relative output path resolve
  // inside workdir.
  posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The child starts with no signal blocked, whatever this process's threads have blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int error = ::posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Throwing from the constructor means the destructor never runs, so no signal is sent for a
  // child that did not start.
  if (error != 0) throw BenchError("cannot start " + binary + ": " + std::strerror(error));
}

ChildProcess::~ChildProcess() {
  if (exit_) return;
  send_signal(SIGTERM);
  if (!wait(std::chrono::seconds(5))) {
    send_signal(SIGKILL);
    (void)wait(std::chrono::seconds(5));
  }
}

void ChildProcess::send_signal(int signal) {
  // Once the child is reaped the system may give its pid to another process, so nothing is sent
  // after that.
  if (!exit_) ::kill(pid_, signal);
}

std::optional<ChildExit> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    rusage usage{};
    const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) {
      ChildExit e;
      if (WIFEXITED(status)) e.exit_status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
      e.peak_rss_kb = usage.ru_maxrss;
      exit_ = e;
      return exit_;
    }
    if (done < 0 && errno != EINTR) throw BenchError(std::string("wait4: ") + std::strerror(errno));
    // Checked after the poll, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

bool wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Opened afresh on each pass, since the file may not exist yet, and read whole, so a text
    // written in two pieces is still found.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream content;
      content << in.rdbuf();
      if (content.str().find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace murvo::bench
