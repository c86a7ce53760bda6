/*
 * Turns database values, rows, lists of texts and JSON into one-line text, and measures UTF-8
 * sequences. Each public render starts an empty string and passes it down to helpers that only
 * append, so nested values build up in one buffer. Texts and keys alike go through append_text,
 * and brackets and commas through append_joined, so a change to either alters every form at once.
 * Rendering does not check UTF-8; only escape_malformed_utf8 does, through utf8_sequence_length.
 */
#include "common/text_render.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <variant>

namespace murvo {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  // char may be signed; without the cast, bytes from 0x80 up could compare as negative numbers.
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and 0xF5
  // and up would pass U+10FFFF, so all of them get 0.
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  // Also keeps the loop below from reading past the end when the text stops in mid-sequence.
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
  if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) || (lead == 0xF0 && byte(1) < 0x90) ||
      (lead == 0xF4 && byte(1) > 0x8F)) {
    // For example E0 80 80 would respell U+0000, ED A0 80 is the surrogate U+D800 and F4 90 80 80
    // is U+110000.
    return 0;
  }
  return length;
}

namespace {

void append_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the two quotes; escapes may still make the string grow.
  out.reserve(out.size() + text.size() + 2);
  out += '\'';
  for (const char ch : text) {
    // Unsigned, so that a UTF-8 byte such as 0xE4 is not taken for a value below 0x20.
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\'' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Escaped so that one record stays one line and a stray CR or ESC cannot rewrite a terminal.
      out += "\\x";
      // High half first: ESC, 0x1b, gives '1' and then 'b'.
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += ch;  // bytes of UTF-8 sequences included
    }
  }
  out += '\'';
}

// Writes `items` between `open` and `close`, separated by ", ", each by `append_item`.
template <typename Items, typename AppendItem>
void append_joined(std::string& out, char open, const Items& items, AppendItem append_item, char close) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    // The separator goes before every item but the first, so an empty list leaves just the two
    // brackets.
    if (!first) out += ", ";
    first = false;
    append_item(item);
  }
  out += close;
}

void append_value(std::string& out, const db::Value& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) {
    out += std::to_string(*n);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    append_text(out, *s);
  } else {
    out += "None";
  }
}

void append_row(std::string& out, const db::Row& row) {
  append_joined(out, '{', row, [&](const db::Row::Member& member) {
    append_text(out, member.first);
    out += ": ";
    append_value(out, member.second);
  }, '}');
}

// Calls itself once per level of nesting, so stack use grows with the depth of the document.
void append_json(std::string& out, const nlohmann::ordered_json& json) {
  using Type = nlohmann::ordered_json::value_t;
  switch (json.type()) {
    case Type::null:
    case Type::discarded:  // what a failed non-throwing parse leaves: nothing is there
      out += "None";
      return;
    case Type::boolean:
      out += json.get<bool>() ? "True" : "False";
      return;
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      out += json.dump();
      return;
    case Type::string:
      append_text(out, json.get_ref<const std::string&>());
      return;
    case Type::array:
      append_joined(out, '[', json, [&](const nlohmann::ordered_json& item) { append_json(out, item); }, ']');
      return;
    case Type::object:
      // items() supplies the keys; iterating over the object itself would yield only the values.
      append_joined(out, '{', json.items(), [&](const auto& member) {
        append_text(out, member.key());
        out += ": ";
        append_json(out, member.value());
      }, '}');
      return;
    case Type::binary:
      // Never produced by parsing text; written as the list of its byte values.
      append_joined(out, '[', json.get_binary(), [&](std::uint8_t byte) { out += std::to_string(byte); }, ']');
      return;
  }
}

}  // namespace

std::string render(const db::Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string render(const db::Row& row) {
  std::string out;
  append_row(out, row);
  return out;
}

std::string render(const db::Rows& rows) {
  std::string out;
  append_joined(out, '[', rows, [&](const db::Row& row) { append_row(out, row); }, ']');
  return out;
}

std::string render(const std::vector<std::string>& texts) {
  std::string out;
  append_joined(out, '[', texts, [&](const std::string& text) { append_text(out, text); }, ']');
  return out;
}

std::string render(const nlohmann::ordered_json& json) {
  std::string out;
  append_json(out, json);
  return out;
}

std::string render_text(std::string_view text) {
  std::string out;
  append_text(out, text);
  return out;
}

// Each pass removes at least one byte, so the loop ends. A backslash already in the text is not
// escaped, so the result cannot be decoded unambiguously.
std::string escape_malformed_utf8(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) {
      const auto c = static_cast<unsigned char>(text.front());
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      // Drops one byte only, so that a good sequence right after a broken one survives: E4 B8 41
      // becomes \xe4\xb8A.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace murvo
