// murvo-health-pages: serves node health pages (/check.html) for staging and the sandbox.
//
//   murvo-health-pages [--port N] ADDRESS=STATUS...
//
// Each ADDRESS (an IPv4 address, such as 127.0.0.11) gets a server on ADDRESS:N (default
// 12000) answering GET and HEAD /check.html with STATUS. Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <sys/socket.h>

#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"

namespace {

constexpr const char* kUsage = "usage: murvo-health-pages [--port N] ADDRESS=STATUS...";

struct Page {
  std::string address;
  int status;
};

// Returns the exit status for main to pass on, so bad arguments give 64 while a failed bind gives
// 1.
int usage(const std::string& problem) {
  std::cerr << "murvo-health-pages: " << problem << "\n" << kUsage << "\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, because new threads inherit the mask. SIGTERM and SIGINT
  // then stay pending for sigwait below instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  int port = 12000;
  std::vector<Page> pages;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage << "\n";
      return 0;
    }
    if (arg == "--port") {
      // The increment consumes the value, so the loop doesn't read it as a page. A trailing --port
      // yields nullopt.
      const auto n = i + 1 < argc ? murvo::parse_whole_number(argv[++i]) : std::nullopt;
      if (!n || *n < 1 || *n > 65535) return usage("--port needs a port number");
      // Servers start only after the loop, so the last --port applies to every page, even those
      // named before it.
      port = static_cast<int>(*n);
      continue;
    }
    const auto equals = arg.find('=');
    const auto status = equals == std::string::npos ? std::nullopt : murvo::parse_whole_number(arg.substr(equals + 1));
    if (!status || *status < 100 || *status > 599) return usage("expected ADDRESS=STATUS, not '" + arg + "'");
    pages.push_back({arg.substr(0, equals), static_cast<int>(*status)});
  }
  if (pages.empty()) return usage("no page given");

  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::thread> threads;
  for (const Page& page : pages) {
    auto server = std::make_unique<httplib::Server>();
    // Without SO_REUSEPORT, so a second server on the same address fails instead of sharing it.
    server->set_socket_options([](socket_t fd) {
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    // The server takes ownership of the pool. Each server gets its own two workers.
    server->new_task_queue = [] { return new httplib::ThreadPool(2); };
    const int status = page.status;
    server->Get("/check.html", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(status == 200 ? "ok\n" : "failing\n", "text/plain");
    });
    // Binding on the main thread lets a failure end the whole run with status 1.
    if (!server->bind_to_port(page.address.c_str(), port)) {
      std::cerr << "murvo-health-pages: cannot listen on " << page.address << ":" << port << "\n";
      for (auto& s : servers) s->stop();
      for (auto& t : threads) t.join();
      return 1;
    }
    std::cout << "health page http://" << page.address << ":" << port << "/check.html answers " << status << std::endl;
    // The raw pointer stays valid after the unique_ptr moves into servers, since the Server object
    // itself doesn't move.
    threads.emplace_back([s = server.get()] { s->listen_after_bind(); });
    servers.push_back(std::move(server));
  }

  int received = 0;
  sigwait(&stop_signals, &received);
  for (auto& s : servers) s->stop();
  // Destroying a joinable std::thread calls std::terminate, and the threads use the servers, so
  // join before either vector goes away.
  for (auto& t : threads) t.join();
  return 0;
}
