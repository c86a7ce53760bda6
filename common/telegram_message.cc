#include "common/telegram_message.h"

#include "common/text_render.h"

namespace murvo {
namespace {

// The bytes and UTF-16 units of the character `text` begins with (not empty).
struct Character {
  std::size_t bytes;
  std::size_t units;
};

Character first_character(std::string_view text) {
  const std::size_t bytes = utf8_sequence_length(text);
  if (bytes == 0) return {1, 1};
  // Only the four-byte forms lie past U+FFFF, which UTF-16 writes as a surrogate pair.
  return {bytes, bytes == 4 ? 2u : 1u};
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  while (!text.empty()) {
    const Character c = first_character(text);
    units += c.units;
    text.remove_prefix(c.bytes);
  }
  return units;
}

std::string fit_message_limit(std::string_view text) {
  if (utf16_length(text) <= kTelegramMessageLimit) return std::string(text);
  const std::size_t room = kTelegramMessageLimit - utf16_length(kCutMark);
  std::size_t units = 0;
  std::size_t bytes = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const Character c = first_character(rest);
    if (units + c.units > room) break;
    units += c.units;
    bytes += c.bytes;
    rest.remove_prefix(c.bytes);
  }
  std::string cut(text.substr(0, bytes));
  return cut.append(kCutMark);
}

}  // namespace murvo
