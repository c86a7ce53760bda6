#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/time_source.h"
#include "tools/probe_standin/command_line.h"

// What the two stand-ins for outside services (the probe service and the Telegram Bot API) share:
// serving on a listen address, answering JSON, and their programs' start and stop.
namespace murvo::standin {

// Exit status when the listen address cannot be bound.
inline constexpr int kExitCannotListen = 1;

// Where a stand-in writes what an operator watches: a whole line or block of text at a time.
// Called from the server's threads, so it must be safe to call from any thread.
using Output = std::function<void(std::string_view text)>;

// Writes each text to `stream` and flushes at once, one text at a time. `stream` must outlive
// every copy of the result.
Output stream_output(std::ostream& stream);

// Sends the records of logger "main" (the shared code's few, such as the stop request) to standard
// error as "<program>: <message>". Call once in main(), after log4cplus is initialised.
void log_to_stderr(std::string_view program);

// Bold text for an operator's terminal: only when `fd` is one and NO_COLOR is unset.
bool colour_wanted(int fd);

// `text` made safe for one line of a log: control bytes become \xNN; everything else, UTF-8
// included, stays as it is.
std::string one_line(std::string_view text);

// The listen address cannot be bound. what() names the address and the reason.
class StandinError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets `response` to `body` with `status`. Text that is not valid UTF-8 is replaced rather than
// refused, because it comes from the callers' own input.
void answer_json(httplib::Response& response, const nlohmann::ordered_json& body, int status = 200);

// A cpp-httplib server on a thread of its own. Routes are added to http() before start(); stop()
// or the destructor ends serving and joins the thread.
class StandinServer {
 public:
  // At least `threads` calls (kept-alive connections included) are served at the same time.
  explicit StandinServer(std::size_t threads);
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  httplib::Server& http() { return server_; }

  // Binds `address` without SO_REUSEPORT, so a second server on an address in use is refused
  // instead of sharing its calls, with a connection queue of the system's largest (SOMAXCONN), and
  // serves from then on. Port 0 takes any free port. Returns the port. Throws StandinError. Call
  // once.
  int start(const ListenAddress& address);
  void stop();

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};
  std::atomic<int> listener_{-1};  // the listening socket, once bound
};

// The start of both programs' run: `read` takes the program's flags from the command line and
// throws UsageError; a `refused` flag ends the run before --help is looked at. Prints `usage` on
// `out` for --help, or "<program>: <problem>" on `err` for a bad command line, and returns the
// status to exit with then; returns nothing when the program goes on.
[[nodiscard]] std::optional<int> read_command_line(const std::vector<std::string>& args, std::string_view program,
                                                   std::string_view usage, const Output& out, const Output& err,
                                                   const std::vector<RefusedFlag>& refused,
                                                   const std::function<void(CommandLine& line)>& read);

// The end of both programs' run: starts `server`, prints "<program>: listening on HOST:PORT" on
// `out` and serves until `time` has a stop request. Returns 0 after the stop, or
// kExitCannotListen after printing the reason on `err` when the address cannot be bound.
int serve_until_stopped(StandinServer& server, const ListenAddress& address, TimeSource& time,
                        std::string_view program, const Output& out, const Output& err);

}  // namespace murvo::standin
