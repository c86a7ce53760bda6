/*
 * Answers GET calls of the form /bot<token>/<method> and prints each accepted sendmessage as a
 * block of text. A request passes the method filter, then the route, then call(), which checks the
 * token before it looks at the method name and leaves sendmessage to send_message(). Handlers run
 * on the server's threads: the options they share are const, and mutex_ covers the message counter
 * together with the printing. run_telegram_standin() fills the options from the command line and
 * environment before it builds the server.
 */
#include "tools/telegram_standin/telegram_standin.h"

#include <algorithm>
#include <cctype>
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
    "  --help              this text\n";

constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kPlain = "\033[0m";

// One status feeds both the HTTP status and error_code, so the two cannot differ.
void answer_failure(httplib::Response& response, int status, std::string_view description) {
  answer_json(response, ordered_json{{"ok", false}, {"error_code", status}, {"description", description}}, status);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can be as plain char.
std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// server_ is declared after options_, so options_.threads is already set when it is read here. The
// handlers are added now because start() needs them in place.
TelegramStandin::TelegramStandin(TelegramOptions options, Output out, Output notices)
    : options_(std::move(options)), out_(std::move(out)), notices_(std::move(notices)), server_(options_.threads) {
  httplib::Server& http = server_.http();
  http.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    // cpp-httplib hands HEAD to the GET routes; a HEAD must not send a message.
    if (request.method == "GET") return httplib::Server::HandlerResponse::Unhandled;
    answer_failure(response, 404, "Not Found");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Neither group can hold a slash: /bot12:ab/sendMessage gives "12:ab" and "sendMessage", while a
  // path with a further segment matches nothing and ends as a 404.
  http.Get(R"(/bot([^/]*)/([^/]*))", [this](const httplib::Request& request, httplib::Response& response) {
    call(request, response);
  });
  // cpp-httplib also runs this for the failures answered above and in call(), so a body that is
  // already there is kept.
  http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (!response.body.empty()) return;
    answer_failure(response, response.status, response.status == 404 ? "Not Found" : "Bad Request");
  });
}

// The handlers capture this, so serving ends while all the members still exist.
TelegramStandin::~TelegramStandin() { server_.stop(); }

void TelegramStandin::call(const httplib::Request& request, httplib::Response& response) {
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
    // No chat is looked up; any id that is not empty is answered as a group.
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
  // get_param_value gives an empty string for an absent parameter, so absent and empty get the
  // same 400.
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
  // Escaping comes before the bold codes, whose own control bytes one_line would otherwise turn
  // into visible text.
  std::string header = "[telegram chat " + one_line(chat_id) + "]";
  if (options_.colour) header = std::string(kBold) + header + std::string(kPlain);

  ordered_json chat;
  // An id of 42 is answered as the number 42, and @ops as the string "@ops".
  if (const auto number = parse_whole_number(chat_id)) {
    chat["id"] = *number;
  } else {
    chat["id"] = chat_id;
  }
  std::int64_t message_id = 0;
  {
    // Printing under the lock keeps the message ids in the order an operator reads them.
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused calls have returned by now and use up no id: two good sends with a refused one
    // between them get 1 and 2.
    message_id = next_message_id_++;
    out_(header + "\n" + text + "\n");
  }
  answer_json(response, ordered_json{{"ok", true},
                                     {"result", {{"message_id", message_id}, {"chat", std::move(chat)}, {"text", text}}}});
}

int run_telegram_standin(const std::vector<std::string>& args, const Environment& environment, TimeSource& time,
                         bool colour, const Output& out, const Output& err) {
  TelegramOptions options;
  ListenAddress address;
  // Fills address and options by reference, so both hold their final values only once
  // read_command_line has returned without a status.
  const auto read = [&](CommandLine& line) {
    address = line.listen_address("--listen", kDefaultTelegramListen);
    options.token = read_secret(line, kBotTokenSource, environment);
  };
  const auto exit_status =
      read_command_line(args, kProgram, kUsage, out, err, {secret_flag_refusal(kBotTokenSource)}, read);
  if (exit_status) return *exit_status;
  options.colour = colour;
  TelegramStandin standin(std::move(options), out, err);
  return serve_until_stopped(standin.server(), address, time, kProgram, out, err);
}

}  // namespace murvo::standin
