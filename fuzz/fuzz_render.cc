// Feeds arbitrary bytes to the text rendering of log records and alerts, in two ways: as JSON
// (what the probe service answers, rendered into every probe log record and refusal alert) and
// as raw bytes through render_text. The rendering must never throw, must keep one record on one
// line, must stay valid UTF-8 when its input was, must give back the raw text when its escapes
// are undone, and must follow the documented rules wherever they can be restated cheaply here.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/db_row.h"
#include "common/text_render.h"
#include "fuzz/fuzz_support.h"
#include "murvonode/probe_client.h"

namespace {

using murvo::fuzz::holds_control;
using murvo::fuzz::is_control;
using murvo::fuzz::is_valid_utf8;
using murvo::fuzz::require;
using nlohmann::ordered_json;

// The documented rules, restated: quotes around a text, a backslash before ' and \, \n and \t,
// \xNN (lower-case) for every other control character, every other byte as it is.
std::string expected_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\'' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (is_control(c)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// Nothing for documents nested deeper than `depth` levels of values.
std::optional<std::string> expected_json(const ordered_json& json, int depth) {
  if (depth == 0) return std::nullopt;
  switch (json.type()) {
    case ordered_json::value_t::null:
      return "None";
    case ordered_json::value_t::boolean:
      return json.get<bool>() ? "True" : "False";
    case ordered_json::value_t::number_integer:
      return std::to_string(json.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned:
      return std::to_string(json.get<std::uint64_t>());
    case ordered_json::value_t::number_float:
      return json.dump();
    case ordered_json::value_t::string:
      return expected_text(json.get_ref<const std::string&>());
    case ordered_json::value_t::array:
    case ordered_json::value_t::object: {
      const bool is_map = json.is_object();
      std::string out(1, is_map ? '{' : '[');
      for (auto it = json.begin(); it != json.end(); ++it) {
        const std::optional<std::string> item = expected_json(it.value(), depth - 1);
        if (!item) return std::nullopt;
        if (it != json.begin()) out += ", ";
        if (is_map) out += expected_text(it.key()) + ": ";
        out += *item;
      }
      return out + (is_map ? '}' : ']');
    }
    default:
      return std::nullopt;
  }
}

// Undoes render_text's escapes; nothing when `rendered` is not a quoted text in the documented
// form (an unescaped quote or control byte inside, an unknown escape, \xNN for a byte that has a
// shorter form or needs none).
std::optional<std::string> unescaped(std::string_view rendered) {
  if (rendered.size() < 2 || rendered.front() != '\'' || rendered.back() != '\'') return std::nullopt;
  rendered = rendered.substr(1, rendered.size() - 2);
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  std::string out;
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    const char c = rendered[i];
    if (c == '\'' || is_control(static_cast<unsigned char>(c))) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == rendered.size()) return std::nullopt;
    const char escape = rendered[i];
    if (escape == '\'' || escape == '\\') {
      out += escape;
    } else if (escape == 'n') {
      out += '\n';
    } else if (escape == 't') {
      out += '\t';
    } else if (escape == 'x' && i + 2 < rendered.size() && hex(rendered[i + 1]) >= 0 && hex(rendered[i + 2]) >= 0) {
      const auto byte = static_cast<unsigned char>(hex(rendered[i + 1]) * 16 + hex(rendered[i + 2]));
      if (!is_control(byte) || byte == '\n' || byte == '\t') return std::nullopt;
      out += static_cast<char>(byte);
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A value that a database row can also hold, in the same rendering.
std::optional<murvo::db::Value> as_db_value(const ordered_json& json) {
  if (json.is_null()) return murvo::db::Value{};
  if (json.is_string()) return json.get<std::string>();
  if (json.is_number_integer() &&
      (!json.is_number_unsigned() || json.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())) {
    return json.get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<murvo::db::Row> as_row(const ordered_json& json) {
  if (!json.is_object()) return std::nullopt;
  murvo::db::Row row;
  for (const auto& member : json.items()) {
    std::optional<murvo::db::Value> value = as_db_value(member.value());
    if (!value) return std::nullopt;
    row.set(member.key(), std::move(*value));
  }
  return row;
}

// The renderings of database values, rows, lists of rows and lists of texts agree with the JSON
// one for the documents that they can also hold.
void check_other_renderings(const ordered_json& json, const std::string& rendered) {
  if (const auto value = as_db_value(json)) {
    require(murvo::render(*value) == rendered, "a database value renders as the same JSON value", rendered);
  }
  if (const auto row = as_row(json)) {
    require(murvo::render(*row) == rendered, "a row renders as the same JSON object", rendered);
  }
  if (!json.is_array()) return;
  std::vector<std::string> texts;
  murvo::db::Rows rows;
  for (const ordered_json& item : json) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
    if (auto row = as_row(item)) rows.push_back(std::move(*row));
  }
  if (texts.size() == json.size()) {
    require(murvo::render(texts) == rendered, "a list of texts renders as the same JSON array", rendered);
  }
  if (rows.size() == json.size()) {
    require(murvo::render(rows) == rendered, "a list of rows renders as the same JSON array", rendered);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string text = murvo::render_text(input);
  require(!holds_control(text), "a rendered text holds no control byte");
  require(unescaped(text) == input, "a rendered text gives back its bytes", text);
  require(text == expected_text(input), "a text renders by the documented rules", text);

  ordered_json json;
  try {
    json = murvonode::parse_answer(input, 200);
  } catch (const murvonode::ProbeError&) {
    return 0;  // no JSON the scheduler would take in: nothing it would render
  }
  // The parser refuses ill-formed UTF-8 inside texts, so whatever it accepted must render valid.
  const std::string rendered = murvo::render(json);
  require(is_valid_utf8(rendered), "the rendering of a parsed document is valid UTF-8", rendered);
  require(!holds_control(rendered), "a rendered document stays on one line", rendered);
  // One level more than the nesting parse_answer lets through, for the values innermost.
  if (const std::optional<std::string> expected = expected_json(json, murvonode::kMaxAnswerDepth + 1)) {
    require(rendered == *expected, "a document renders by the documented rules",
            rendered + "\n  expected: " + *expected);
  }
  check_other_renderings(json, rendered);
  return 0;
}
