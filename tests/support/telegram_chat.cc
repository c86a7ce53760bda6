#include "tests/support/telegram_chat.h"

#include <stdexcept>

namespace murvo::testing {

TelegramChat::TelegramChat() {
  stub_.set_handler([](const HttpStub::Request&) {
    HttpStub::Answer delivered;
    delivered.body = R"({"ok":true})";
    return delivered;
  });
}

void TelegramChat::serve_config(const TempDir& dir) const {
  constexpr std::string_view kUnused = "http://127.0.0.1:9";
  std::string config = dir.read("config.conf");
  const auto at = config.find(kUnused);
  if (at == std::string::npos) throw std::runtime_error("config.conf names no telegram_api to replace");
  config.replace(at, kUnused.size(), stub_.base_url());
  dir.write("config.conf", config);
}

std::vector<std::string> TelegramChat::texts() const {
  std::vector<std::string> out;
  for (const HttpStub::Request& r : stub_.requests()) out.push_back(r.query_parameter("text").value_or(""));
  return out;
}

}  // namespace murvo::testing
