/*
 * Obtains the one secret a program accepts, from a file named by a flag or from an environment
 * variable looked up through a function. read_secret() consults the variable only when the file
 * flag is absent, so an unusable file is an error and not a reason to fall back.
 * secret_flag_refusal() supplies the matching entry for CommandLine's refused flags, which are
 * checked before read_secret() can run.
 */
#include "tools/probe_standin/secret_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace murvo::standin {

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv() needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

RefusedFlag secret_flag_refusal(const SecretSource& source) {
  return {source.refused_flag, "is refused: a " + source.what + " on the command line is shown to every user by ps; " +
                                   "set " + source.variable + " or give " + source.file_flag + " FILE"};
}

namespace {

// Far more than any key or token: a larger file is the wrong file (or /dev/zero), not read whole.
constexpr std::size_t kMostSecretFileBytes = 64 * 1024;

// Closes the descriptor on every way out of secret_from_file(), exceptions included. It cannot be
// copied, as two owners would close the same descriptor twice.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string secret_from_file(const std::string& path, const SecretSource& source) {
  const std::string name = source.file_flag + " " + path;
  const OpenFile file(path);
  if (file.fd() < 0) throw UsageError(name + ": cannot open: " + std::strerror(errno));
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    // A signal may interrupt read() before any data arrives; that is no failure, so it is tried
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw UsageError(name + ": cannot read: " + std::strerror(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked after each chunk, so even an endless file costs at most 64 KiB plus one 4096-byte
    // chunk.
    if (text.size() > kMostSecretFileBytes) {
      throw UsageError(name + ": more than " + std::to_string(kMostSecretFileBytes / 1024) + " KiB; not a " +
                       source.what + " file");
    }
  }
  // Tested before the plain "\n", which would leave the "\r" behind for the one-line check to
  // reject. Just one line end is cut, so a file ending in a blank line is refused.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.empty()) throw UsageError(name + ": the file holds no " + source.what);
  // A second line is more likely a wrong file (a config.conf) than a secret with a line break.
  if (text.find_first_of("\r\n") != std::string::npos) {
    throw UsageError(name + ": the file holds more than one line; write the " + source.what + " alone on one line");
  }
  return text;
}

}  // namespace

std::string read_secret(CommandLine& line, const SecretSource& source, const Environment& environment) {
  // Asking through text() also marks the file flag as known to finish().
  if (const auto path = line.text(source.file_flag)) {
    if (path->empty()) throw UsageError(source.file_flag + " needs a file name");
    return secret_from_file(*path, source);
  }
  const auto value = environment(source.variable);
  if (!value) {
    throw UsageError("no " + source.what + ": set " + source.variable + " or give " + source.file_flag + " FILE");
  }
  if (value->empty()) {
    throw UsageError(source.variable + " is empty: set it to the " + source.what + " or give " + source.file_flag +
                     " FILE");
  }
  return *value;
}

}  // namespace murvo::standin
