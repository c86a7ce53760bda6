/*
 * Splits the argument words into a map from flag name to value, then hands the values out as text,
 * numbers or listen addresses. The constructor does all the splitting, so a malformed command line
 * fails before any value is read. The typed getters go through text(), which records the flag as
 * asked for. finish() compares the map with that record, so it must run after the last getter.
 */
#include "tools/probe_standin/command_line.h"

#include "common/settings.h"

namespace murvo::standin {

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  // The last colon separates the port, so "::1:8088" gives host "::1" and port 8088.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto port = parse_whole_number(text.substr(colon + 1));
  // parse_whole_number accepts a sign; a port is written without one.
  if (!port || *port < 0 || *port > 65535 || text[colon + 1] == '+') return std::nullopt;
  return ListenAddress{std::string(text.substr(0, colon)), static_cast<int>(*port)};
}

CommandLine::CommandLine(const std::vector<std::string>& args, const std::vector<RefusedFlag>& refused) {
  // Checked first: `--key SECRET --bogus` must say where the key belongs, not that --bogus is
  // unknown, and `--key` alone must not be told that it needs a value.
  for (const std::string& word : args) {
    for (const RefusedFlag& flag : refused) {
      // Adding "=" keeps the match to the whole flag: with --key refused, "--key=x" is caught but
      // "--key-file" passes.
      if (word == flag.flag || word.starts_with(flag.flag + "=")) throw UsageError(flag.flag + " " + flag.reason);
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--help") {
      help_ = true;
      continue;
    }
    if (word.size() < 3 || !word.starts_with("--")) {
      // The word itself is not repeated: a misplaced key would otherwise end up on the terminal.
      throw UsageError("argument " + std::to_string(i + 1) + " is not a --flag (see --help)");
    }
    std::string name = word;
    std::string value;
    // Split at the first "=", so "--key-file=a=b" has the value "a=b", and "--key-file=" counts as
    // given with an empty value.
    if (const auto equals = word.find('='); equals != std::string::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      // The increment consumes the value, so the loop does not take it for a flag. "-5" is
      // accepted here; a value starting with "--" needs the "=" form.
      value = args[++i];
    } else {
      throw UsageError(name + " needs a value");
    }
    if (!values_.emplace(name, std::move(value)).second) throw UsageError(name + " is given twice");
  }
}

std::optional<std::string> CommandLine::text(std::string_view flag) {
  asked_.emplace(flag);
  const auto found = values_.find(flag);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

std::string CommandLine::required_text(std::string_view flag) {
  auto value = text(flag);
  if (!value || value->empty()) throw UsageError(std::string(flag) + " is required");
  return std::move(*value);
}

std::int64_t CommandLine::number(std::string_view flag, std::int64_t fallback, std::int64_t min, std::int64_t max) {
  const auto value = text(flag);
  // The fallback is returned as it is, without a check against min and max.
  if (!value) return fallback;
  const auto parsed = parse_whole_number(*value);
  if (!parsed || *parsed < min || *parsed > max) {
    throw UsageError(std::string(flag) + ": '" + *value + "' is not a whole number from " + std::to_string(min) +
                     " to " + std::to_string(max));
  }
  return *parsed;
}

ListenAddress CommandLine::listen_address(std::string_view flag, const ListenAddress& fallback) {
  const auto value = text(flag);
  if (!value) return fallback;
  auto parsed = parse_listen_address(*value);
  if (!parsed) throw UsageError(std::string(flag) + ": '" + *value + "' is not HOST:PORT");
  return std::move(*parsed);
}

void CommandLine::finish() const {
  // The map is sorted by name, so of several unknown flags the one reported is the first in that
  // order, not the first typed.
  for (const auto& [name, value] : values_) {
    if (!asked_.contains(name)) throw UsageError("unknown flag " + name + " (see --help)");
  }
}

}  // namespace murvo::standin
