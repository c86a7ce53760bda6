#pragma once

#include <string>
#include <vector>

#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"

namespace murvo::testing {

// A Telegram API stand-in that delivers every message, and remembers each text in the order
// received. Thread-safe.
class TelegramChat {
 public:
  TelegramChat();

  // Points the telegram_api of `dir`'s config.conf (written with http://127.0.0.1:9) at this chat.
  void serve_config(const TempDir& dir) const;
  std::vector<std::string> texts() const;

 private:
  HttpStub stub_;
};

}  // namespace murvo::testing
