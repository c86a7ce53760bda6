// Feeds arbitrary bytes to the settings reader as the contents of config.conf and holds every
// answer against the reader's rules, restated here independently of common/settings.cc: which
// line fails and with what message, the value of every key found, read in each of the four ways,
// and that a file written back from those values reads the same. Only SettingsError may leave the
// reader, and no error text may carry the value of a secret.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "fuzz/fuzz_support.h"
#include "murvonode/settings.h"

namespace {

using murvo::SettingsError;
using murvo::SettingsFile;
using murvo::fuzz::require;

constexpr const char* kFileName = "fuzz.conf";
constexpr std::string_view kBlanks = " \t\r\f\v";

std::string_view trim(std::string_view s) {
  while (!s.empty() && kBlanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kBlanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string with_case(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_secret(std::string_view key) {
  return key == "passwd" || key == "bot_token" || key == "probe_key" || key == "password";
}

// What the reader should make of a file: the sections and settings in their order, or the one
// error message it should stop at.
struct Expected {
  std::vector<std::string> section_order;
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::optional<std::string> error;
};

Expected expected_parse(std::string_view text) {
  Expected out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::map<std::string, std::string>* section = nullptr;
  std::string section_name;
  bool after_setting = false;
  int line_no = 0;
  auto fail = [&](const std::string& what) {
    out.error = std::string(kFileName) + ":" + std::to_string(line_no) + ": " + what;
    return out;
  };
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view raw = text.substr(start, end == std::string_view::npos ? end : end - start);
    ++line_no;
    const std::string_view line = trim(raw);
    if (line.empty()) {
      after_setting = false;
    } else if (line.front() == '#' || line.front() == ';') {
      // a comment leaves a setting's continuation rule as it was
    } else if (line.front() == '[') {
      if (line.size() < 2 || line.back() != ']') return fail("malformed section header");
      const std::string name(trim(line.substr(1, line.size() - 2)));
      if (name.empty()) return fail("empty section name");
      if (out.sections.count(name) != 0) return fail("duplicate section [" + name + "]");
      section = &out.sections[name];
      section_name = name;
      out.section_order.push_back(name);
      after_setting = false;
    } else {
      const std::size_t equals = line.find('=');
      if (equals == std::string_view::npos) {
        if (after_setting && kBlanks.find(raw.front()) != std::string_view::npos) {
          return fail("a value cannot continue on the next line");
        }
        return fail("not a section, a setting or a comment");
      }
      const std::string key = with_case(trim(line.substr(0, equals)), false);
      if (key.empty()) return fail("setting without a key");
      if (section == nullptr) return fail("setting '" + key + "' outside any section");
      if (!section->emplace(key, std::string(trim(line.substr(equals + 1)))).second) {
        return fail("duplicate key '" + key + "' in [" + section_name + "]");
      }
      after_setting = true;
    }
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::vector<std::string> expected_list(std::string_view value) {
  std::vector<std::string> items(1);
  for (const char c : value) {
    if (c == ',') {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  return items;
}

// Sign and decimal digits only, inside the 64-bit signed range; nothing when the text is not one.
// The second member says whether the text had the form but not the range.
std::pair<std::optional<std::int64_t>, bool> expected_number(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return {std::nullopt, false};
  // Accumulate as a negative number: its range reaches one further than the positive one.
  constexpr std::int64_t kMin = INT64_MIN;
  std::int64_t value = 0;
  for (const char c : text) {
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return {std::nullopt, true};
    value = value * 10 - digit;
  }
  if (negative) return {value, false};
  if (value == kMin) return {std::nullopt, true};
  return {-value, false};
}

std::string where(std::string_view section, std::string_view key) {
  return std::string(kFileName) + ": [" + std::string(section) + "] " + std::string(key) + ": ";
}

// what() hands the message over as a C string, so a NUL byte from the file ends it there.
bool is_message(const SettingsError& e, std::string_view message) {
  return std::string_view(e.what()) == message.substr(0, message.find('\0'));
}

// Runs `read`, which must throw SettingsError with exactly `message`.
template <typename Read>
void require_error(Read read, const std::string& message, const char* property) {
  try {
    read();
  } catch (const SettingsError& e) {
    require(is_message(e, message), property, std::string(e.what()) + "\n  expected: " + message);
    return;
  }
  require(false, property, "no error; expected: " + message);
}

void check_missing(const SettingsFile& file, const Expected& expected, const std::string& section,
                   const std::string& key) {
  const auto s = expected.sections.find(section);
  if (s != expected.sections.end() && s->second.count(with_case(key, false)) != 0) return;
  require(!file.has(section, key), "has() is false for what the file lacks", section + " " + key);
  const std::string message = where(section, key) + (s == expected.sections.end()
                                                           ? "missing section [" + section + "]"
                                                           : std::string("missing key"));
  require_error([&] { (void)file.text(section, key); }, message, "a missing key is named with its section");
  require_error([&] { (void)file.list(section, key); }, message, "list() of a missing key fails like text()");
  require_error([&] { (void)file.whole_number(section, key); }, message, "whole_number() of a missing key fails");
  require_error([&] { (void)file.base_address(section, key); }, message, "base_address() of a missing key fails");
  require(file.base_address(section, key, "https://fallback.example") == "https://fallback.example",
          "base_address() falls back for a missing key", section + " " + key);
}

void check_setting(const SettingsFile& file, const std::string& section, const std::string& key,
                   const std::string& value) {
  const std::string context = "[" + section + "] " + key + " = " + value;
  // Key names are not case-sensitive: every spelling finds the same value.
  for (const std::string& spelling : {key, with_case(key, true)}) {
    require(file.has(section, spelling), "has() finds every key read", context);
    require(file.text(section, spelling) == value, "text() is the value as written, blanks around it trimmed",
            context + "\n  read: " + file.text(section, spelling));
  }
  require(file.list(section, key) == expected_list(value), "list() splits at every comma, untrimmed", context);

  const auto [number, out_of_range] = expected_number(value);
  if (number) {
    require(file.whole_number(section, key) == *number, "whole_number() reads a signed decimal", context);
  } else {
    const char* problem = out_of_range ? " is outside the 64-bit whole-number range" : " is not a whole number";
    const std::string shown = is_secret(key) ? "value" : "'" + value + "'";
    require_error([&] { (void)file.whole_number(section, key); }, where(section, key) + shown + problem,
                  "whole_number() names a bad value, or hides it when it is a secret");
  }

  std::string base = value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::size_t scheme = value.starts_with("http://") ? 7 : value.starts_with("https://") ? 8 : 0;
  if (scheme != 0 && base.size() > scheme) {
    require(file.base_address(section, key) == base, "base_address() drops trailing slashes only", context);
    require(file.base_address(section, key, "https://fallback.example") == base,
            "a fallback never replaces a key that is there", context);
  } else {
    const std::string shown = is_secret(key) ? "value" : "'" + base + "'";
    require_error([&] { (void)file.base_address(section, key); },
                  where(section, key) + shown + " is not a base address such as https://host[:port]",
                  "base_address() refuses what is no http(s)://host, hiding a secret");
  }
}

// The scheduler's own reading of the file: whatever it finds, it agrees with the reader's values.
void check_scheduler_settings(const SettingsFile& file) {
  murvonode::Settings settings;
  try {
    settings = murvonode::read_settings(file);
  } catch (const SettingsError& e) {
    require(std::string_view(e.what()).starts_with(kFileName), "a scheduler settings error names the file", e.what());
    return;
  }
  require(settings.is_debug == (file.text("main", "debug") == "True"), "debug mode only for exactly True");
  require(settings.http_codes == file.list("main", "http_codes"), "http_codes is the list as read");
  require(settings.bad_nodes == file.list("main", "bad_nodes"), "bad_nodes is the list as read");
  require(settings.key == file.text("main", "probe_key"), "the probe key is taken as written");
  require(settings.probe_api == file.base_address("main", "probe_api"), "probe_api is a base address");
}

std::string written_back(const Expected& expected) {
  std::string text;
  for (const std::string& name : expected.section_order) {
    text += "[" + name + "]\n";
    for (const auto& [key, value] : expected.sections.at(name)) text += key + " = " + value + "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Expected expected = expected_parse(text);

  std::optional<SettingsFile> parsed;
  try {
    parsed.emplace(SettingsFile::parse(text, kFileName));
  } catch (const SettingsError& e) {
    require(expected.error.has_value(), "a file the rules accept is accepted", e.what());
    require(is_message(e, *expected.error), "a bad file fails at its first bad line, with its message",
            std::string(e.what()) + "\n  expected: " + *expected.error);
    return 0;
  }
  require(!expected.error.has_value(), "a file the rules refuse is refused", expected.error.value_or(""));
  const SettingsFile& file = *parsed;

  for (const auto& [section, keys] : expected.sections) {
    for (const auto& [key, value] : keys) check_setting(file, section, key, value);
    // Section names are case-sensitive; a key near one that is there is still missing.
    const std::string near_key = keys.empty() ? "num" : keys.begin()->first + "_";
    check_missing(file, expected, with_case(section, true), near_key);
    check_missing(file, expected, section, near_key);
  }
  check_missing(file, expected, "redis", "host");
  check_missing(file, expected, "main", "num");
  check_scheduler_settings(file);

  // A file written from what was read reads the same.
  const SettingsFile again = SettingsFile::parse(written_back(expected), kFileName);
  for (const auto& [section, keys] : expected.sections) {
    for (const auto& [key, value] : keys) {
      require(again.text(section, key) == value, "a file written from the values read gives them back",
              section + " " + key + " = " + value);
    }
  }
  return 0;
}
