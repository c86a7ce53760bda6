#pragma once

#include <string>
#include <vector>

#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"

namespace murvo::testing {

// A Telegram API stand-in that delivers every message, for tests that read what was alerted
// rather than how the sender copes with the API. Thread-safe.
class TelegramChat {
 public:
  TelegramChat();

  // Points telegram_api of `dir`'s config.conf, written by NodeManagerTest, here.
  void serve(const TempDir& dir) const;

  // The text of every message, in the order received.
  std::vector<std::string> texts() const;
  // Those beginning with `prefix`.
  std::vector<std::string> texts_beginning(const std::string& prefix) const;

 private:
  HttpStub stub_;
};

}  // namespace murvo::testing
