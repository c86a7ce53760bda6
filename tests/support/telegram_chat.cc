/*
 * Answers every request with a success body through an HttpStub, and reads the messages back from
 * the requests the stub recorded.
 */
#include "tests/support/telegram_chat.h"

namespace murvo::testing {

TelegramChat::TelegramChat() {
  stub_.set_handler([](const HttpStub::Request&) {
    HttpStub::Answer answer;
    answer.body = R"({"ok":true})";
    return answer;
  });
}

void TelegramChat::serve(const TempDir& dir) const {
  // config.conf must contain this text, newline included; otherwise find() returns npos and
  // replace() throws std::out_of_range.
  const std::string placeholder = "http://127.0.0.1:9\n";
  std::string config = dir.read("config.conf");
  config.replace(config.find(placeholder), placeholder.size(), stub_.base_url() + "\n");
  dir.write("config.conf", config);
}

std::vector<std::string> TelegramChat::texts() const { return texts_beginning(""); }

std::vector<std::string> TelegramChat::texts_beginning(const std::string& prefix) const {
  std::vector<std::string> texts;
  for (const HttpStub::Request& r : stub_.requests()) {
    std::string text = r.query_parameter("text").value_or("");
    // Searching back from position 0 matches only at the start, so an empty prefix accepts every
    // text.
    if (text.rfind(prefix, 0) == 0) texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace murvo::testing
