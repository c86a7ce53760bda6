#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murvo {

// Telegram's bound on one message's text, counted as it counts: in UTF-16 code units.
inline constexpr std::size_t kTelegramMessageLimit = 4096;
// Between two alerts that share one message: one empty line.
inline constexpr std::string_view kAlertSeparator = "\n\n";
// What a cut alert ends with.
inline constexpr std::string_view kCutMark = "…";

// The UTF-16 code units of UTF-8 `text`: two for a character past U+FFFF, one for any other; a
// byte that is not part of well-formed UTF-8 counts as one, as a character of its own.
std::size_t utf16_length(std::string_view text);

// `text` itself when it fits in one message; otherwise its longest start of at most
// kTelegramMessageLimit - 1 units that ends between two characters, followed by kCutMark, so
// exactly the limit or a unit less (when a character of two units would straddle the cut).
std::string fit_message_limit(std::string_view text);

}  // namespace murvo
