#include "bench/probe_host.h"

#include <sys/socket.h>

#include <atomic>

#include "tools/probe_standin/probe_standin.h"

namespace murvo::bench {

int serve_probe_standin(std::size_t threads, TimeSource& time, std::ostream& out) {
  standin::ProbeOptions options;
  options.key = kProbeKey;
  options.answer_delay = std::chrono::milliseconds(kProbeAnswerDelayMs);
  options.done_after = 1;
  options.threads = threads;
  // Each task's line is the stand-in's operator view; nobody reads it here.
  standin::ProbeStandin standin(options, time, [](std::string_view) {});

  httplib::Server& http = standin.server().http();
  http.set_tcp_nodelay(true);
  std::atomic<int> listener{-1};
  // As the stand-in binds: SO_REUSEADDR only, so an address in use is refused, not shared.
  http.set_socket_options([&listener](int socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener = socket;
  });
  const int port = standin.server().start({"127.0.0.1", 0});
  // A second listen() on a listening socket only sets its queue length anew.
  if (listener >= 0) ::listen(listener, SOMAXCONN);
  out << "listening on 127.0.0.1:" << port << std::endl;
  while (time.sleep_seconds(3600)) {
  }
  return 0;
}

}  // namespace murvo::bench
