#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace murvo::standin {

// Exit status for a command line that cannot be used (EX_USAGE of sysexits.h).
inline constexpr int kExitUsage = 64;

// A command line that cannot be used. what() is the one line the program prints before it exits
// with kExitUsage. It names the flag, and the value only for flags that take a number or an
// address, so a key or token typed on the command line is never echoed back.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ListenAddress {
  std::string host;
  int port = 0;  // 0: any free port
};

// "HOST:PORT" with a non-empty host and a port from 0 to 65535; nothing when `text` is not one.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

// A flag the program refuses whatever its value, such as one that would put a secret where `ps`
// shows it. The UsageError reads "<flag> <reason>".
struct RefusedFlag {
  std::string flag;
  std::string reason;
};

// The stand-ins' command line: `--help`, and flags that each take one value, written either as
// `--name value` or as `--name=value`. The program reads the flags it knows one by one and then
// calls finish(), which rejects whatever it did not ask for.
class CommandLine {
 public:
  // Throws UsageError for a refused flag (before any other problem, with or without its value),
  // a word that is no flag, a flag given twice or a flag without its value.
  explicit CommandLine(const std::vector<std::string>& args, const std::vector<RefusedFlag>& refused = {});

  bool help() const { return help_; }

  // The value of `flag` (written with its dashes), or nothing when it was not given.
  std::optional<std::string> text(std::string_view flag);
  // Throws UsageError when `flag` is missing or empty.
  std::string required_text(std::string_view flag);
  // A decimal whole number from `min` to `max`; `fallback` when the flag was not given.
  // Throws UsageError for anything else.
  std::int64_t number(std::string_view flag, std::int64_t fallback, std::int64_t min, std::int64_t max);
  // Throws UsageError when the value is not a listen address.
  ListenAddress listen_address(std::string_view flag, const ListenAddress& fallback);

  // Throws UsageError naming the first flag that none of the calls above asked for.
  void finish() const;

 private:
  bool help_ = false;
  std::map<std::string, std::string, std::less<>> values_;
  std::set<std::string, std::less<>> asked_;
};

}  // namespace murvo::standin
