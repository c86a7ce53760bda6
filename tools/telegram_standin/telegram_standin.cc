/*
 * Serves GET calls in the manner of a chat bot API and prints each accepted message instead of
 * delivering it. The program entry reads the flags and the token, builds the server object and
 * blocks until a stop is requested. Each routed call passes the token check first, then is
 * dispatched on its lower-cased method name. Sending a message decides the limit, takes an id and
 * prints under one mutex, and only then waits out the configured delay and answers. Handlers run
 * on several server threads, so the counters and the per-chat history are touched only under that
 * mutex.
 */
#include "tools/telegram_standin/telegram_standin.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <stdexcept>
#include <string_view>

#include "common/settings.h"

namespace murvo::standin {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kProgram = "murvo-telegram-standin";

constexpr std::string_view kUsage =
    "usage: murvo-telegram-standin [options]\n"
    "A local stand-in for the Telegram Bot API: every message sent is printed here.\n"
    "The only bot token accepted is read from the environment variable MURVO_TELEGRAM_TOKEN, or from\n"
    "a file with --token-file; a token on the command line (--token) is refused, as ps shows it.\n"
    "  --listen HOST:PORT  address to serve on (default 127.0.0.1:8089; port 0: any free port)\n"
    "  --token-file FILE   read the token from FILE, one line (instead of MURVO_TELEGRAM_TOKEN)\n"
    "  --per-minute N      at most N messages to one chat in any 60 s; beyond, HTTP 429 with\n"
    "                      retry_after, as Telegram answers (default 0: no limit)\n"
    "  --answer-delay-ms N answer each message N ms after it came (default 0)\n"
    "  --help              this text\n";

constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kPlain = "\033[0m";

// The status goes out twice, as the HTTP status and as error_code in the body, so the two cannot
// differ.
void answer_failure(httplib::Response& response, int status, std::string_view description) {
  answer_json(response, ordered_json{{"ok", false}, {"error_code", status}, {"description", description}}, status);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can have.
std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// The server is sized from the member options_, not from the parameter, which has been moved from
// by then. This relies on options_ being declared before server_.
TelegramStandin::TelegramStandin(TelegramOptions options, Output out, Output notices)
    : options_(std::move(options)), out_(std::move(out)), notices_(std::move(notices)), server_(options_.threads) {
  if ((options_.per_minute > 0 || options_.answer_delay.count() > 0) && options_.clock == nullptr) {
    throw std::invalid_argument("a Telegram stand-in with a limit or a delay needs a clock");
  }
  httplib::Server& http = server_.http();
  http.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    // cpp-httplib hands HEAD to the GET routes; a HEAD must not send a message.
    if (request.method == "GET") return httplib::Server::HandlerResponse::Unhandled;
    answer_failure(response, 404, "Not Found");
    return httplib::Server::HandlerResponse::Handled;
  });
  // The pattern must match the whole path: capture 1 is the token and capture 2 the method name. A
  // path with a further segment matches no route and gets its JSON body from the error handler
  // below.
  http.Get(R"(/bot([^/]*)/([^/]*))", [this](const httplib::Request& request, httplib::Response& response) {
    call(request, response);
  });
  // Also runs for failures a handler has already answered, so a body that is present is kept;
  // otherwise "Unauthorized" or the 429 with its retry_after would be overwritten.
  http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (!response.body.empty()) return;
    answer_failure(response, response.status, response.status == 404 ? "Not Found" : "Bad Request");
  });
}

// Stopping first joins the serving thread while the members its handlers use still exist.
TelegramStandin::~TelegramStandin() { server_.stop(); }

std::uint64_t TelegramStandin::rate_limited() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_limited_;
}

// A sliding window over the times of accepted messages. With per_minute 2 and messages accepted at
// 0 s and 10 s, one at 15.2 s is refused with ceil(0 + 60 - 15.2) = 45; at 60 s the first entry
// expires and a message passes again. Refused messages are not recorded, so retrying early does
// not lengthen the wait.
std::optional<std::int64_t> TelegramStandin::wait_of_locked(const std::string& chat) {
  if (options_.per_minute <= 0) return std::nullopt;
  constexpr std::chrono::seconds kWindow{60};
  const auto now = options_.clock->steady_now();
  auto& accepted = accepted_[chat];
  while (!accepted.empty() && accepted.front() + kWindow <= now) accepted.pop_front();
  if (accepted.size() < static_cast<std::size_t>(options_.per_minute)) {
    accepted.push_back(now);
    return std::nullopt;
  }
  ++rate_limited_;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(accepted.front() + kWindow - now);
  return std::max<std::int64_t>(1, wait.count());
}

void TelegramStandin::call(const httplib::Request& request, httplib::Response& response) {
  // Checked before the method name, so a wrong token gets 401 even for a method that does not
  // exist.
  if (request.matches[1].str() != options_.token) {
    notices_(std::string(kProgram) + ": refused a call with a wrong bot token\n");
    answer_failure(response, 401, "Unauthorized");
    return;
  }
  const std::string method = lower_case(request.matches[2].str());
  if (method == "getme") {
    answer_json(response, ordered_json{{"ok", true},
                                       {"result", {{"id", 1}, {"is_bot", true}, {"first_name", "murvo stand-in"}}}});
    return;
  }
  if (method == "getchat") {
    const std::string chat_id = request.get_param_value("chat_id");
    if (chat_id.empty()) {
      answer_failure(response, 400, "Bad Request: chat_id is empty");
      return;
    }
    const auto number = parse_whole_number(chat_id);
    answer_json(response, ordered_json{{"ok", true},
                                       {"result", {{"id", number ? ordered_json(*number) : ordered_json(chat_id)},
                                                   {"type", "group"}}}});
    return;
  }
  if (method != "sendmessage") {
    answer_failure(response, 404, "Not Found");
    return;
  }
  send_message(request, response);
}

void TelegramStandin::send_message(const httplib::Request& request, httplib::Response& response) {
  const std::string chat_id = request.get_param_value("chat_id");
  const std::string text = request.get_param_value("text");
  if (chat_id.empty()) {
    answer_failure(response, 400, "Bad Request: chat_id is empty");
    return;
  }
  if (text.empty()) {
    answer_failure(response, 400, "Bad Request: message text is empty");
    return;
  }
  // The id is escaped before the bold codes are added, because one_line would also escape their
  // control bytes. A line break inside the id therefore cannot split the header.
  std::string header = "[telegram chat " + one_line(chat_id) + "]";
  if (options_.colour) header = std::string(kBold) + header + std::string(kPlain);

  ordered_json chat;
  if (const auto number = parse_whole_number(chat_id)) {
    chat["id"] = *number;
  } else {
    chat["id"] = chat_id;
  }
  std::int64_t message_id = 0;
  std::optional<std::int64_t> retry_after;
  {
    // Printing under the lock keeps the message ids in the order an operator reads them.
    std::lock_guard<std::mutex> lock(mutex_);
    // Checking the limit and recording the message happen under the same lock, so two simultaneous
    // calls cannot both take a chat's last free place. An id is used up only on acceptance, so
    // refusals leave no gaps in the numbering.
    retry_after = wait_of_locked(chat_id);
    if (!retry_after) {
      message_id = next_message_id_++;
      out_(header + "\n" + text + "\n");
    }
  }
  // Waits on a local mutex and a condition nobody signals, after mutex_ has been released, so
  // delayed calls overlap instead of queuing behind each other. The 429 answer is delayed too; the
  // 400 answers above are not.
  if (options_.answer_delay.count() > 0) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    (void)options_.clock->wait_for(lock, never, options_.answer_delay, [] { return false; });
  }
  if (retry_after) {
    const std::string description = "Too Many Requests: retry after " + std::to_string(*retry_after);
    answer_json(response,
                ordered_json{{"ok", false}, {"error_code", 429}, {"description", description},
                             {"parameters", {{"retry_after", *retry_after}}}},
                429);
    return;
  }
  answer_json(response, ordered_json{{"ok", true},
                                     {"result", {{"message_id", message_id}, {"chat", std::move(chat)}, {"text", text}}}});
}

int run_telegram_standin(const std::vector<std::string>& args, const Environment& environment, TimeSource& time,
                         bool colour, const Output& out, const Output& err) {
  TelegramOptions options;
  ListenAddress address;
  // Runs inside read_command_line, which turns a UsageError thrown here into a message and an exit
  // status. It is not run for --help, so help needs no token.
  const auto read = [&](CommandLine& line) {
    address = line.listen_address("--listen", kDefaultTelegramListen);
    options.token = read_secret(line, kBotTokenSource, environment);
    // The upper bound of 1000000 fits an int, so the cast loses nothing.
    options.per_minute = static_cast<int>(line.number("--per-minute", 0, 0, 1000000));
    options.answer_delay = std::chrono::milliseconds(line.number("--answer-delay-ms", 0, 0, 600000));
  };
  const auto exit_status =
      read_command_line(args, kProgram, kUsage, out, err, {secret_flag_refusal(kBotTokenSource)}, read);
  if (exit_status) return *exit_status;
  options.colour = colour;
  // Set whether or not a limit or delay was asked for, so the constructor's check for a missing
  // clock always passes here.
  options.clock = &time;
  TelegramStandin standin(std::move(options), out, err);
  return serve_until_stopped(standin.server(), address, time, kProgram, out, err);
}

}  // namespace murvo::standin
