// Feeds arbitrary bytes to the three percent encoders that put outside text into a URL: the
// Telegram text, the probed address as a query value and a task id as a path segment. Each output
// must hold only the bytes its encoder keeps plus well-formed upper-case %XX, encode every byte
// it does not keep and none that it keeps, decode back to the input exactly, and never hold a
// byte that could end the value or start another parameter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/telegram.h"
#include "fuzz/fuzz_support.h"
#include "murvonode/probe_client.h"

namespace {

void require(bool holds, std::string_view property, std::string_view input, std::string_view output) {
  if (holds) return;
  murvo::fuzz::require(false, property, "input " + murvo::fuzz::hex(input) + "\n  output " + murvo::fuzz::hex(output));
}

bool is_alphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int upper_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes `encoded`, where every byte in `kept` stands for itself and every other byte must be
// written %XX; a byte in `kept` written %XX, or any other malformed piece, gives nothing.
std::optional<std::string> decode(std::string_view encoded, std::string_view kept) {
  auto is_kept = [kept](unsigned char c) {
    return is_alphanumeric(c) || kept.find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (c != '%') {
      if (!is_kept(c)) return std::nullopt;
      out += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int high = upper_hex_digit(encoded[i + 1]);
    const int low = upper_hex_digit(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    if (is_kept(byte)) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

// None of these may stand in a value as itself: each could end it, add a parameter or a
// fragment, or be read as a blank.
bool holds_delimiter(std::string_view encoded) {
  for (const char ch : encoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (murvo::fuzz::is_control(c) || c >= 0x80) return true;
    if (std::string_view("&#=+ ;").find(ch) != std::string_view::npos) return true;
  }
  return false;
}

// `kept` lists the bytes besides letters and digits that the encoder leaves as they are.
void check_encoder(std::string_view input, const std::string& encoded, std::string_view kept, std::string_view name) {
  const std::string label(name);
  const std::optional<std::string> decoded = decode(encoded, kept);
  require(decoded.has_value(), label + ": only kept bytes and %XX of the others", input, encoded);
  require(*decoded == input, label + ": decodes to the input", input, encoded);
  require(!holds_delimiter(encoded), label + ": no delimiter, blank or control byte", input, encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string text = murvo::percent_encode(input);
  check_encoder(input, text, "-._~/", "percent_encode keeps A-Za-z0-9-._~/ and encodes every other byte");
  require(murvo::telegram_address("https://api.telegram.org", "1:token", "-100", input) ==
              "https://api.telegram.org/bot1:token/sendmessage?chat_id=-100&text=" + text,
          "the alert text is the last query value, encoded", input, text);

  // "?" is kept as well: it is legal inside a query value, and a node URL keeps its own query.
  check_encoder(input, murvonode::encode_query_value(input), "-._~:/?@!$'()*,",
                "encode_query_value keeps A-Za-z0-9-._~:/?@!$'()*, and encodes every other byte");

  const std::string segment = murvonode::encode_path_segment(input);
  if (input == "." || input == "..") {
    require(segment == (input == "." ? "%2E" : "%2E%2E"), "a dot segment is encoded whole", input, segment);
  } else {
    check_encoder(input, segment, "-._~", "encode_path_segment keeps A-Za-z0-9-._~ and encodes every other byte");
  }
  require(segment.find('/') == std::string::npos && segment != "." && segment != "..",
          "a path segment never climbs or splits the path", input, segment);
  return 0;
}
