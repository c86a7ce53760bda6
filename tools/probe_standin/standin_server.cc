#include "tools/probe_standin/standin_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>

#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>

#include "common/logging_setup.h"

namespace murvo::standin {

Output stream_output(std::ostream& stream) {
  auto mutex = std::make_shared<std::mutex>();
  return [&stream, mutex](std::string_view text) {
    std::lock_guard<std::mutex> lock(*mutex);
    stream << text << std::flush;
  };
}

void log_to_stderr(std::string_view program) {
  log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true, true));
  console->setLayout(std::make_unique<log4cplus::PatternLayout>(std::string(program) + ": %m%n"));
  main_logger().addAppender(console);
}

bool colour_wanted(int fd) { return ::isatty(fd) == 1 && std::getenv("NO_COLOR") == nullptr; }

std::string one_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  return line;
}

void answer_json(httplib::Response& response, const nlohmann::ordered_json& body, int status) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                       "application/json; charset=utf-8");
}

StandinServer::StandinServer(std::size_t threads) {
  const std::size_t pool_size = threads == 0 ? 1 : threads;
  server_.new_task_queue = [pool_size] { return new httplib::ThreadPool(pool_size); };
  // cpp-httplib's default options add SO_REUSEPORT, with which a second stand-in (or a test's
  // second server) would bind the same address and silently take half of the calls.
  server_.set_socket_options([this](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener_.store(sock);
  });
  // With Nagle's algorithm on, every answer after the first on a kept-alive connection waited
  // ~40 ms for the client's delayed ACK, doubling what a probe task's two calls cost.
  server_.set_tcp_nodelay(true);
}

StandinServer::~StandinServer() { stop(); }

int StandinServer::start(const ListenAddress& address) {
  errno = 0;
  const int port = address.port == 0 ? server_.bind_to_any_port(address.host)
                                     : (server_.bind_to_port(address.host, address.port) ? address.port : -1);
  if (port <= 0) {
    const int reason = errno;
    std::string text = "cannot listen on " + address.host + ":" + std::to_string(address.port);
    text += reason != 0 ? std::string(": ") + std::strerror(reason) : ": not an address of this machine";
    throw StandinError(text);
  }
  // cpp-httplib listens with a queue of 5: a scheduler opening connections for 64 workers at once
  // overflowed it, and the calls dropped waited out their time-outs. A second listen() on a
  // listening socket only sets its queue length anew.
  if (const int sock = listener_.load(); sock >= 0) ::listen(sock, SOMAXCONN);
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    listen_returned_.store(true);
  });
  // stop() does nothing until the server runs; waiting here lets a stop right after start() end
  // the thread. It takes microseconds: the listen thread only has to start.
  while (!server_.is_running() && !listen_returned_.load()) std::this_thread::yield();
  return port;
}

void StandinServer::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<int> read_command_line(const std::vector<std::string>& args, std::string_view program,
                                     std::string_view usage, const Output& out, const Output& err,
                                     const std::vector<RefusedFlag>& refused,
                                     const std::function<void(CommandLine& line)>& read) {
  try {
    CommandLine line(args, refused);
    if (line.help()) {
      out(usage);
      return 0;
    }
    read(line);
    line.finish();
  } catch (const UsageError& e) {
    err(std::string(program) + ": " + e.what() + "\n");
    return kExitUsage;
  }
  return std::nullopt;
}

int serve_until_stopped(StandinServer& server, const ListenAddress& address, TimeSource& time,
                        std::string_view program, const Output& out, const Output& err) {
  int port = 0;
  try {
    port = server.start(address);
  } catch (const StandinError& e) {
    err(std::string(program) + ": " + e.what() + "\n");
    return kExitCannotListen;
  }
  out(std::string(program) + ": listening on " + address.host + ":" + std::to_string(port) + "\n");
  while (time.sleep_seconds(3600)) {
  }
  server.stop();
  return 0;
}

}  // namespace murvo::standin
