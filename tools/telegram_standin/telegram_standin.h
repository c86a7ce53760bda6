#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time_source.h"
#include "tools/probe_standin/secret_source.h"
#include "tools/probe_standin/standin_server.h"

// A local stand-in for the Telegram Bot API's sendmessage: instead of reaching a chat, each
// message is printed for the operator to read.
namespace murvo::standin {

struct TelegramOptions {
  std::string token;        // the only bot token accepted; never printed
  bool colour = false;      // bold header lines
  std::size_t threads = 8;  // calls served at the same time
  // A chat's limit as Telegram keeps it: with per_minute above 0, a message to a chat that has
  // had per_minute accepted in the last 60 s is refused with HTTP 429, "Too Many Requests: retry
  // after <s>" and parameters.retry_after <s>, the whole seconds until it would be accepted.
  int per_minute = 0;
  std::chrono::milliseconds answer_delay{0};  // before each answer to sendmessage
  // The clock of the limit and the delay; needed when either is set.
  TimeSource* clock = nullptr;
};

inline constexpr ListenAddress kDefaultTelegramListen{"127.0.0.1", 8089};

// GET /bot<token>/sendmessage?chat_id=<id>&text=<percent-encoded> (the method name in any case):
//   - right token: prints "[telegram chat <id>]\n<text>\n" on `out`, the text decoded and
//     otherwise exactly as sent, and answers
//     {"ok": true, "result": {"message_id": n, "chat": {"id": <id>}, "text": "<text>"}}, the chat
//     id a number when it is a whole number and text otherwise;
//   - wrong token: HTTP 401 {"ok": false, "error_code": 401, "description": "Unauthorized"} and a
//     one-line notice on `notices` that does not repeat the token received;
//   - no chat_id or no text: HTTP 400 with "Bad Request: ..." as description;
//   - beyond the chat's limit (TelegramOptions::per_minute): HTTP 429, nothing printed.
// GET /bot<token>/getMe and /bot<token>/getChat?chat_id=<id>, for a configuration check: with the
// right token, {"ok": true, "result": {...}} for the bot and for any chat id (400 without one).
// Any other call: HTTP 404 in the same form. Message ids count from 1 in the order printed.
class TelegramStandin {
 public:
  TelegramStandin(TelegramOptions options, Output out, Output notices);
  ~TelegramStandin();
  TelegramStandin(const TelegramStandin&) = delete;
  TelegramStandin& operator=(const TelegramStandin&) = delete;

  StandinServer& server() { return server_; }
  // Messages refused with 429 so far.
  std::uint64_t rate_limited() const;

 private:
  void call(const httplib::Request& request, httplib::Response& response);
  void send_message(const httplib::Request& request, httplib::Response& response);
  // The seconds until `chat` may have a message again; nothing when it may now, and then the
  // message counts as accepted. Under mutex_.
  std::optional<std::int64_t> wait_of_locked(const std::string& chat);

  const TelegramOptions options_;
  const Output out_;
  const Output notices_;
  mutable std::mutex mutex_;
  std::int64_t next_message_id_ = 1;  // guarded by mutex_
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> accepted_;  // guarded by mutex_; per chat, the last 60 s
  std::uint64_t rate_limited_ = 0;  // guarded by mutex_
  StandinServer server_;
};

// Where the program takes its bot token from.
inline const SecretSource kBotTokenSource{"token", "MURVO_TELEGRAM_TOKEN", "--token-file", "--token"};

// The whole program after signal set-up: reads the command line and the token (kBotTokenSource,
// looked up in `environment`), serves until `time` has a stop request. Returns the exit status
// (kExitUsage for a bad command line or no usable token).
int run_telegram_standin(const std::vector<std::string>& args, const Environment& environment, TimeSource& time,
                         bool colour, const Output& out, const Output& err);

}  // namespace murvo::standin
