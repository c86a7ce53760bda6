#pragma once

#include <string>
#include <string_view>

namespace murvo::fuzz {

// Ends the run as a crash, which libFuzzer keeps as an artifact, when `holds` is false; the
// property and `detail` go to standard error first.
void require(bool holds, std::string_view property, std::string_view detail = {});

// Below 0x20, or 0x7f: a byte that must not reach a log record or an alert as itself.
bool is_control(unsigned char c);
bool holds_control(std::string_view text);

// Decodes every sequence by its code point, so overlong forms, surrogates and points beyond
// U+10FFFF count as ill-formed.
bool is_valid_utf8(std::string_view text);

// Each byte as two lower-case hex digits, for details that must show every byte.
std::string hex(std::string_view bytes);

}  // namespace murvo::fuzz
