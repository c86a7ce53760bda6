/*
 * Turns a broken property into an abort and gives fuzz targets the byte-level tests and the dump
 * they state properties with. The helpers keep no state and take views, so the text needs no
 * terminating null and may hold one.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace murvo::fuzz {

void require(bool holds, std::string_view property, std::string_view detail) {
  if (holds) return;
  std::fprintf(stderr, "property violated: %.*s\n  %.*s\n", static_cast<int>(property.size()), property.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool holds_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

bool is_valid_utf8(std::string_view text) {
  // Indexed by sequence length: the smallest code point that needs that many bytes. E0 80 80
  // decodes to 0, below the 0x800 of length 3, and is refused as overlong.
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    std::uint32_t point = lead;
    if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4, point = lead & 0x07;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3, point = lead & 0x0f;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2, point = lead & 0x1f;
    } else if (lead >= 0x80) {
      return false;
    }
    // A sequence cut off by the end of the text is ill-formed; this also keeps text[i + k] in
    // range.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    if (length > 1 && (point < kSmallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // Where char is signed, 0xe6 is -26, and shifting that would index before the table.
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

}  // namespace murvo::fuzz
