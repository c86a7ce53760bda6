#include "common/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace murvo {
namespace {

// Has no line feed, since the parser has already split at those; the carriage return is here so
// that files with CRLF line ends read the same.
constexpr std::string_view kBlanks = " \t\r\f\v";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // Folds A to Z only, whatever the locale, and leaves the bytes of UTF-8 text as they are.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return out;
}

// Sign and digits only: a value of this form that still fails to parse is out of range.
bool is_decimal_pattern(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_secret(std::string_view key) {
  const std::string k = lower_ascii(key);
  return k == "passwd" || k == "password" || k == "bot_token" || k == "probe_key";
}

}  // namespace

SettingsFile SettingsFile::load(const std::string& path) {
  // A folder opens as a stream that reads as empty, which would pass for a file without sections.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) throw SettingsError(path + ": cannot read: " + std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw SettingsError(path + ": cannot open: " + std::strerror(errno));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw SettingsError(path + ": cannot read: " + std::strerror(errno));
  return parse(content.str(), path);
}

SettingsFile SettingsFile::parse(std::string_view text, std::string name) {
  SettingsFile file(std::move(name));
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());

  // Reads the name from the file object, because the parameter has been moved from by now.
  auto fail = [&file](int line_no, const std::string& what) {
    throw SettingsError(file.name_ + ":" + std::to_string(line_no) + ": " + what);
  };

  // Points into a map node, which stays where it is when later sections are added; null until the
  // first header.
  std::map<std::string, std::size_t, std::less<>>* section = nullptr;
  std::string section_name;
  bool after_setting = false;
  int line_no = 0;
  std::size_t pos = 0;
  // With <= the text after the last line feed counts as a line too, even when empty: "a=1\n" has
  // size 4, so the second pass starts at 4, sees a blank line and moves on to 5, which ends the
  // loop.
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view raw_line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;

    const std::string_view line = trim(raw_line);
    if (line.empty()) {
      after_setting = false;
      continue;
    }
    // Comments are whole lines only: in "a = b ; c" the value is "b ; c". The continuation flag is
    // left alone, so an indented line below a comment still counts as following the setting above
    // it.
    if (line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[') {
      // A lone "[" ends here as well, so the line has at least two characters when the brackets
      // are cut off.
      if (line.back() != ']') fail(line_no, "malformed section header");
      const std::string section_key(trim(line.substr(1, line.size() - 2)));
      if (section_key.empty()) fail(line_no, "empty section name");
      auto [it, inserted] = file.index_.try_emplace(section_key);
      if (!inserted) fail(line_no, "duplicate section [" + section_key + "]");
      file.sections_.push_back({section_key, line_no});
      section = &it->second;
      section_name = section_key;
      after_setting = false;
      continue;
    }

    // The first equals sign splits the line, so a value may hold more of them: "a = b=c" gives
    // "b=c".
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      // An indented line right under a setting is how other INI dialects continue a value; say so
      // rather than calling it garbage, since that is what its author meant.
      const bool indented = kBlanks.find(raw_line.front()) != std::string_view::npos;
      if (after_setting && indented) fail(line_no, "a value cannot continue on the next line");
      fail(line_no, "not a section, a setting or a comment");
    }
    const std::string key = lower_ascii(trim(line.substr(0, equals)));
    if (key.empty()) fail(line_no, "setting without a key");
    if (section == nullptr) fail(line_no, "setting '" + key + "' outside any section");
    const std::string value(trim(line.substr(equals + 1)));
    // Stores the position the setting is about to take, so the push_back below must come after
    // this and before any other setting is added. The first setting gets 0.
    if (!section->try_emplace(key, file.settings_.size()).second) {
      fail(line_no, "duplicate key '" + key + "' in [" + section_name + "]");
    }
    file.settings_.push_back({section_name, key, value, line_no});
    after_setting = true;
  }
  return file;
}

const std::string& SettingsFile::raw(std::string_view section, std::string_view key) const {
  const std::string where = name_ + ": [" + std::string(section) + "] " + std::string(key) + ": ";
  const auto s = index_.find(section);
  if (s == index_.end()) throw SettingsError(where + "missing section [" + std::string(section) + "]");
  // Keys are stored in lower case and folded here to match; section names are compared exactly.
  const auto k = s->second.find(lower_ascii(key));
  if (k == s->second.end()) throw SettingsError(where + "missing key");
  return settings_[k->second].value;
}

bool SettingsFile::has(std::string_view section, std::string_view key) const {
  const auto s = index_.find(section);
  return s != index_.end() && s->second.find(lower_ascii(key)) != s->second.end();
}

std::string SettingsFile::text(std::string_view section, std::string_view key) const {
  return raw(section, key);
}

std::int64_t SettingsFile::whole_number(std::string_view section, std::string_view key) const {
  const std::string& value = raw(section, key);
  if (auto number = parse_whole_number(value)) return *number;
  const std::string where = name_ + ": [" + std::string(section) + "] " + std::string(key) + ": ";
  // The number parser gives the same empty answer for both faults, so the pattern tells them
  // apart: "9223372036854775808" is out of range, "12x" is no number.
  const char* problem = is_decimal_pattern(value) ? " is outside the 64-bit whole-number range" : " is not a whole number";
  if (is_secret(key)) throw SettingsError(where + "value" + problem);
  throw SettingsError(where + "'" + value + "'" + problem);
}

bool SettingsFile::flag(std::string_view section, std::string_view key, bool fallback) const {
  // The fallback stands in for a missing key only; a key that is present with an empty or misspelt
  // value throws.
  if (!has(section, key)) return fallback;
  const std::string& value = raw(section, key);
  if (value == "True") return true;
  if (value == "False") return false;
  throw SettingsError(name_ + ": [" + std::string(section) + "] " + std::string(key) + ": '" + value +
                      "' is neither True nor False");
}

std::int64_t SettingsFile::number_in(std::string_view section, std::string_view key, std::int64_t min,
                                     std::int64_t max, std::int64_t fallback) const {
  if (!has(section, key)) return fallback;
  return number_in(section, key, min, max);
}

std::int64_t SettingsFile::number_in(std::string_view section, std::string_view key, std::int64_t min,
                                     std::int64_t max) const {
  const std::string& value = raw(section, key);
  const std::optional<std::int64_t> number = parse_whole_number(value);
  if (number && *number >= min && *number <= max) return *number;
  throw SettingsError(name_ + ": [" + std::string(section) + "] " + std::string(key) + ": '" + value +
                      "' is not a whole number from " + std::to_string(min) + " to " + std::to_string(max));
}

void check_server_settings(const SettingsFile& file, std::string_view section) {
  const std::string where = file.name() + ": [" + std::string(section) + "] ";
  if (file.text(section, "host").empty()) throw SettingsError(where + "host: empty");
  const std::string port = file.text(section, "port");
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    throw SettingsError(where + "port: '" + port + "' is not a port number from 1 to 65535");
  }
}

std::string SettingsFile::base_address(std::string_view section, std::string_view key,
                                       std::optional<std::string_view> fallback) const {
  std::string value = fallback && !has(section, key) ? std::string(*fallback) : raw(section, key);
  const bool has_scheme = value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0;
  while (!value.empty() && value.back() == '/') value.pop_back();
  // Once its slashes are gone, "https://" has no "://" left to find.
  const std::size_t host = value.find("://");
  if (!has_scheme || host == std::string::npos || host + 3 >= value.size()) {
    const std::string shown = is_secret(key) ? "value" : "'" + value + "'";
    throw SettingsError(name_ + ": [" + std::string(section) + "] " + std::string(key) + ": " + shown +
                        " is not a base address such as https://host[:port]");
  }
  return value;
}

std::vector<std::string> SettingsFile::list(std::string_view section, std::string_view key) const {
  return split_at_commas(raw(section, key));
}

std::vector<std::string> split_at_commas(std::string_view value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      // The rest after the last comma is an item even when empty, so an empty value gives one
      // empty item and "a, b," gives "a", " b" and "". Blanks around items are kept.
      items.emplace_back(value.substr(start));
      return items;
    }
    items.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  // Also turns away empty text, so front() below has a character to read.
  if (!is_decimal_pattern(text)) return std::nullopt;
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // Parse with the sign attached so that the most negative value is representable.
  std::string signed_digits;
  signed_digits.reserve(digits.size() + 1);
  if (negative) signed_digits.push_back('-');
  // The plus sign is left off because from_chars takes a minus but no plus: "+5" is parsed as "5".
  signed_digits.append(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

}  // namespace murvo
