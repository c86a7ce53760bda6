#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace murvo {

// Any problem with the settings file: unreadable, malformed, a missing section or key, a value of
// the wrong form. what() is one line that names the file (and the line, or the section and key).
// It never carries the value of `passwd`, `bot_token` or `probe_key`, and never a whole line of
// the file, since the file holds those secrets.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An INI settings file, parsed whole at load time so that a malformed line is reported before any
// key is used.
//
// Syntax: `[section]` lines, `key = value` lines, and full-line comments starting with `#` or `;`.
// Values are taken verbatim apart from the blanks around them: there are no inline comments and
// no special characters, so a password such as `a;b#c%d` is read as written. Section names are
// case-sensitive, key names are not. A UTF-8 byte-order mark at the start is skipped. Duplicate
// sections or keys, lines that are none of the above, and indented continuation lines are errors.
class SettingsFile {
 public:
  // Reads and parses the file at `path`; `path` is also the name used in error messages.
  // Throws SettingsError.
  static SettingsFile load(const std::string& path);

  // Parses `text` as the contents of a file called `name`. Throws SettingsError.
  static SettingsFile parse(std::string_view text, std::string name);

  // The three ways of reading a key. Each throws SettingsError when the section or key is missing.
  std::string text(std::string_view section, std::string_view key) const;
  // A decimal whole number with an optional sign, within the 64-bit signed range.
  std::int64_t whole_number(std::string_view section, std::string_view key) const;
  // The value split at every comma; items are not trimmed and empty items are kept.
  std::vector<std::string> list(std::string_view section, std::string_view key) const;

  // An HTTP(S) base address such as https://host[:port], returned without trailing slashes, for
  // joining with fixed paths. `fallback`, when given, stands in for a missing key.
  std::string base_address(std::string_view section, std::string_view key,
                           std::optional<std::string_view> fallback = std::nullopt) const;

  // Strict readers of optional settings: `fallback` when the key is absent; otherwise a flag is
  // exactly True or False, and a number a decimal whole number from `min` to `max`. Anything
  // else throws SettingsError naming the key and what it takes.
  bool flag(std::string_view section, std::string_view key, bool fallback) const;
  std::int64_t number_in(std::string_view section, std::string_view key, std::int64_t min, std::int64_t max,
                         std::int64_t fallback) const;
  // The same for a key that must be there: a missing key is an error too.
  std::int64_t number_in(std::string_view section, std::string_view key, std::int64_t min, std::int64_t max) const;

  bool has(std::string_view section, std::string_view key) const;
  bool has_section(std::string_view section) const { return index_.find(section) != index_.end(); }
  const std::string& name() const { return name_; }

  // The file's `[section]` and `key = value` lines as parsed, each with its line number (from 1),
  // for a look at the file as a whole, such as settings_warnings(). Keys are in lower case, values
  // without the blanks around them.
  struct Section {
    std::string name;
    int line = 0;
  };
  struct Setting {
    std::string section;
    std::string key;
    std::string value;
    int line = 0;
  };
  // Both in the order of the file.
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Setting>& settings() const { return settings_; }

 private:
  explicit SettingsFile(std::string name) : name_(std::move(name)) {}
  const std::string& raw(std::string_view section, std::string_view key) const;

  std::string name_;
  std::vector<Section> sections_;
  std::vector<Setting> settings_;
  // Section name as written -> (key in lower case -> its place in settings_).
  std::map<std::string, std::map<std::string, std::size_t, std::less<>>, std::less<>> index_;
};

// Checks a server's section, [redis] or [mysql] (host not empty, port digits from 1 to 65535), so
// a typo stops the program at start, not at the first swap in the middle of an outage. Throws
// SettingsError, also for a missing section or key.
void check_server_settings(const SettingsFile& file, std::string_view section);
inline void check_redis_settings(const SettingsFile& file) { check_server_settings(file, "redis"); }

inline constexpr std::string_view kDefaultTelegramApi = "https://api.telegram.org";

// Splits at every comma, keeping blanks and empty items: "a, b," gives "a", " b" and "".
std::vector<std::string> split_at_commas(std::string_view value);

// Parses a decimal whole number with an optional leading sign and nothing else.
// Returns nothing when `text` is not one or lies outside the 64-bit signed range.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

}  // namespace murvo
