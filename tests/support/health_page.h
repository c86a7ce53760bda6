#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_stub.h"

namespace murvo::testing {

// A 127.X.Y.Z address unique to this process and call, so that health pages, black holes and
// silent listeners of tests running in parallel all find port 12000 free. Never 127.0.0.1, where
// the test services listen.
std::string unique_loopback_address();

// A node's health page: GET and HEAD /check.html on ip:port, answered with a status the test may
// change at any time. Every other path gets 404 and is not counted. Thread-safe.
class HealthPage {
 public:
  explicit HealthPage(const std::string& ip, int port = 12000);

  // The status for every request from now on, once queued statuses are used up. Starts at 200.
  void set_status(int status);
  // Statuses for the next requests, one each, before the steady status applies again.
  void queue_statuses(const std::vector<int>& statuses);
  // Requests for /check.html so far.
  int hits() const;
  // "http://ip:port/check.html"
  std::string url() const;

 private:
  int next_status();

  mutable std::mutex mutex_;
  int status_ = 200;         // guarded by mutex_
  std::deque<int> queued_;   // guarded by mutex_
  int hits_ = 0;             // guarded by mutex_
  HttpStub server_;          // last: it calls back into the members above until it is destroyed
};

// A listening TCP socket that owns its descriptor and never accepts.
class ListeningSocket {
 public:
  ListeningSocket(const std::string& ip, int port, int backlog);
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

 private:
  int fd_ = -1;
};

// An address whose connection attempts go unanswered, as with a node that is switched off: it
// listens with backlog 0 and one filler connection fills that queue, so the kernel drops every
// further SYN and the client's connect times out.
class BlackHole {
 public:
  explicit BlackHole(const std::string& ip, int port = 12000);
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

 private:
  ListeningSocket listener_;
  int filler_ = -1;
};

// An address that accepts connections (the kernel completes the handshake) but never reads or
// answers, as with a hung web server.
class SilentListener {
 public:
  explicit SilentListener(const std::string& ip, int port = 12000);

 private:
  ListeningSocket listener_;
};

}  // namespace murvo::testing
