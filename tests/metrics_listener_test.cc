// The metrics listener against clients that try to turn it against the daemon: what it answers
// byte for byte, bodies it never reads, heads too large or too slow, idle connections, more
// connections than it takes, slow clients while a scrape must get through, and a huge POST.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/http_listener.h"
#include "common/metrics.h"
#include "common/metrics_server.h"
#include "common/inventory.h"
#include "common/unique_fd.h"
#include "watchdog/descriptor_limit.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/health_page.h"
#include "tests/support/net.h"
#include "tests/support/node_manager_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_services.h"

namespace {

using murvo::HttpListener;
using murvo::UniqueFd;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns a connected socket that the caller owns. On failure it records a test failure and
// returns an empty UniqueFd without stopping the test, so it can also be called from a helper
// thread.
UniqueFd connect_local(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port << ": " << std::strerror(errno);
    return UniqueFd();
  }
  return fd;
}

// send() may take only part of the text, so the part taken is cut off and the rest sent again.
// MSG_NOSIGNAL makes a connection the listener has closed an error here; without it SIGPIPE would
// end the test program.
void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Received {
  std::string text;
  bool closed = false;  // the listener ended the connection (EOF or reset)
};

// Reads until `enough` bytes arrived, the connection ends, or `timeout` passes.
Received receive(int fd, std::size_t enough, milliseconds timeout = milliseconds(5000)) {
  Received r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is checked between reads, so the text can be longer than `enough` when more had
  // arrived. `closed` is set only if the end is met before that many bytes, so after a read that
  // stopped on the count it is false even if the end came right behind.
  while (r.text.size() < enough) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or fails ends the read with `closed` still false, which lets a caller
    // tell silence from an ended connection.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.text.append(buffer, static_cast<std::size_t>(n));
  }
  return r;
}

// SIZE_MAX bytes never arrive, so only the end or the timeout stops the read. Check `closed` to
// know which it was.
Received receive_until_closed(int fd, milliseconds timeout = milliseconds(5000)) { return receive(fd, SIZE_MAX, timeout); }

// True when the connection has neither data nor an end waiting now.
bool quiet_and_open(int fd) {
  // A zero timeout makes poll report the present state only. Data, an end and a reset all give a
  // result above 0, so only a silent, open connection passes.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// The handler behind the listener. The paths are matched without a query string, and the 404 has
// neither type nor body, which is why the expected 404 shows no Content-Type header.
HttpListener::Response pages(std::string_view path) {
  if (path == "/page") return {200, "text/plain; charset=utf-8", "hello\n"};
  if (path == "/down") return {503, "text/plain; charset=utf-8", "down\n"};
  return {404, "", ""};
}

// The whole answer is compared, header order included. "hello\n" is 6 bytes, the Content-Length;
// cutting these last 6 gives the expected answer to a HEAD.
const std::string kPageKept =
    "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\nKeep-Alive: timeout=5, max=5\r\n\r\nhello\n";
const std::string kPageClosed =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\n";

// Every refusal by status alone looks the same: empty body and a closed connection. The 405
// answers do not use it, as they carry an Allow header too.
std::string refusal(const std::string& status_line) {
  return "HTTP/1.1 " + status_line + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// A listener on its own clock: nothing times out until the test moves the clock.
class HttpListenerTest : public ::testing::Test {
 protected:
  // A request of its own, answered: the listener has accepted every connection made before
  // (its accept queue is first in, first out) and has swept the deadlines since the clock moved.
  void catch_up_with_listener() {
    const UniqueFd fd = connect_local(listener_.port());
    // HTTP/1.0 makes the listener close after the answer, so this helper leaves no connection
    // behind that would count towards the limit or need a timeout.
    send_text(fd.get(), "GET /page HTTP/1.0\r\n\r\n");
    EXPECT_EQ(receive_until_closed(fd.get()).text, kPageClosed);
  }

  murvo::testing::FakeTimeSource time_;
  // Port 0 lets the system choose a free port, which port() then tells. The listener is declared
  // after time_, so it is destroyed first and never outlives the clock it was given.
  HttpListener listener_{"127.0.0.1", 0, pages, time_, HttpListener::Limits{}};
};

// The table fixes each answer byte for byte, together with whether the connection survives it. The
// body rows pin the order of the checks: a POST announcing 4096 bytes is told 405, one announcing
// 4097 is told 413, so the size is judged before the method.
TEST_F(HttpListenerTest, AnswersGetAndHeadAndRefusesEverythingElseWithoutReadingABody) {
  struct Case {
    const char* label;
    std::string request;
    std::string answer;
    bool closed;  // the connection ends after the answer
  } cases[] = {
      {"GET, kept alive", "GET /page HTTP/1.1\r\nHost: x\r\n\r\n", kPageKept, false},
      {"bare line feeds", "GET /page HTTP/1.1\nHost: x\n\n", kPageKept, false},
      {"query string cut off", "GET /page?x=1 HTTP/1.1\r\n\r\n", kPageKept, false},
      {"HEAD: the GET's headers, no body", "HEAD /page HTTP/1.1\r\n\r\n", kPageKept.substr(0, kPageKept.size() - 6), false},
      {"a 503 with its body", "GET /down HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ndown\n",
       true},
      {"another path", "GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=5\r\n\r\n",
       false},
      {"HTTP/1.0 closes", "GET /page HTTP/1.0\r\n\r\n", kPageClosed, true},
      {"HTTP/1.0 asking to keep alive", "GET /page HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", kPageKept, false},
      {"close among other tokens", "GET /page HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", kPageClosed, true},
      {"POST", "POST /page HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"DELETE", "DELETE /page HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"a small POST body, never read", "POST /page HTTP/1.1\r\nContent-Length: 4096\r\n\r\nabc",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"a body one byte over 4 KiB", "POST /page HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", refusal("413 Payload Too Large"), true},
      {"a GET with a body over 4 KiB", "GET /page HTTP/1.1\r\ncontent-length: 100000\r\n\r\n", refusal("413 Payload Too Large"), true},
      {"a length beyond 64 bits", "GET /page HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       refusal("413 Payload Too Large"), true},
      {"a chunked body", "GET /page HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       refusal("413 Payload Too Large"), true},
      {"a small GET body: answered, then closed unread", "GET /page HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789",
       kPageClosed, true},
      {"a length that is not a number", "GET /page HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", refusal("400 Bad Request"), true},
      {"two different lengths", "GET /page HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", refusal("400 Bad Request"),
       true},
      {"not a request line", "HELLO\r\n\r\n", refusal("400 Bad Request"), true},
      {"a header without a colon", "GET /page HTTP/1.1\r\nHost x\r\n\r\n", refusal("400 Bad Request"), true},
      {"a folded header", "GET /page HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", refusal("400 Bad Request"), true},
      {"another protocol version", "GET /page HTTP/2.0\r\n\r\n", refusal("505 HTTP Version Not Supported"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const UniqueFd fd = connect_local(listener_.port());
    send_text(fd.get(), c.request);
    // For a kept connection the read stops at the expected length, since waiting for an end would
    // run into the timeout. For a closing one it goes on to the end, so surplus bytes after the
    // answer show up as well.
    const Received r = c.closed ? receive_until_closed(fd.get()) : receive(fd.get(), c.answer.size());
    EXPECT_EQ(r.text, c.answer);
    EXPECT_EQ(r.closed, c.closed);
    if (!c.closed) {
      // A second request proves that the connection really lives on. It would also expose bytes
      // left over from the first exchange, such as a body sent after a HEAD, because they would
      // come before this answer.
      send_text(fd.get(), "GET /page HTTP/1.1\r\n\r\n");
      EXPECT_EQ(receive(fd.get(), kPageKept.size()).text, kPageKept) << "the connection was kept for the next request";
    }
  }
}

// Four requests go out in one write, and the 404 in second place shows that the answers keep the
// order of the requests. Each kept answer says max=5, a fixed text that does not count down.
TEST_F(HttpListenerTest, KeepsAConnectionForFiveRequestsAndAnswersPipelinedOnesInOrder) {
  const UniqueFd fd = connect_local(listener_.port());
  send_text(fd.get(), "GET /page HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\nGET /page HTTP/1.1\r\n\r\nGET /page HTTP/1.1\r\n\r\n");
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=5\r\n\r\n";
  const std::string four = kPageKept + not_found + kPageKept + kPageKept;
  EXPECT_EQ(receive(fd.get(), four.size()).text, four);
  send_text(fd.get(), "GET /page HTTP/1.1\r\n\r\n");
  // The fifth request is the same as the first but gets the closing form of the answer, and then
  // the connection ends.
  const Received fifth = receive_until_closed(fd.get());
  EXPECT_EQ(fifth.text, kPageClosed) << "the fifth request is the last";
  EXPECT_TRUE(fifth.closed);
}

TEST_F(HttpListenerTest, AHeadOver8KiBIsRefusedAndOneOfExactly8KiBIsAnswered) {
  const std::string start = "GET /page HTTP/1.1\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  // The limit counts the whole head, with the request line and the blank line that ends it. The
  // start is 28 bytes and the end 4, so 8192 - 28 - 4 = 8160 bytes of filler reach it exactly.
  const std::string exact = start + std::string(8192 - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(exact.size(), 8192u);
  {
    SCOPED_TRACE("exactly 8 KiB");
    const UniqueFd fd = connect_local(listener_.port());
    send_text(fd.get(), exact);
    EXPECT_EQ(receive(fd.get(), kPageKept.size()).text, kPageKept);
  }
  {
    SCOPED_TRACE("one byte more");
    const UniqueFd fd = connect_local(listener_.port());
    // 8161 bytes of filler make a head of 8193, the smallest that has to be refused.
    send_text(fd.get(), start + std::string(8192 - start.size() - end.size() + 1, 'a') + end);
    const Received r = receive_until_closed(fd.get());
    EXPECT_EQ(r.text, refusal("431 Request Header Fields Too Large"));
    EXPECT_TRUE(r.closed);
  }
  {
    SCOPED_TRACE("a head that never ends, sent on and on");
    const UniqueFd fd = connect_local(listener_.port());
    // 16 KiB without a blank line: the refusal has to come from the size alone, since the end of
    // the head never arrives.
    send_text(fd.get(), start + std::string(16 * 1024, 'a'));
    const Received r = receive_until_closed(fd.get());
    // Only the first 49 bytes are compared, which covers the status line with its line end, 46
    // bytes.
    EXPECT_EQ(r.text.substr(0, 49), refusal("431 Request Header Fields Too Large").substr(0, 49));
    EXPECT_TRUE(r.closed);
  }
}

// Plays one timeline on the fake clock with three connections: one with half a head, one that
// never sends, and one that is answered at 2 s. The first two run out at 5 s, the third at 7 s,
// five seconds after its answer.
TEST_F(HttpListenerTest, AHeadNotDoneInFiveSecondsIsAnswered408AndAnIdleConnectionClosed) {
  const UniqueFd partial = connect_local(listener_.port());
  send_text(partial.get(), "GET /page HTTP/1.1\r\nHost: x\r\n");
  const UniqueFd idle = connect_local(listener_.port());
  const UniqueFd kept = connect_local(listener_.port());
  catch_up_with_listener();  // all three accepted at 0 s
  // Moves the fake clock and does not really wait.
  ASSERT_TRUE(time_.sleep_seconds(2));
  send_text(kept.get(), "GET /page HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive(kept.get(), kPageKept.size()).text, kPageKept);  // its 5 s idle start now, at 2 s

  ASSERT_TRUE(time_.sleep_seconds(2));
  send_text(partial.get(), "X-More: 1\r\n");  // arriving bit by bit does not extend the time
  // The clock now stands at 5 s: the limit for the two connections accepted at 0 s, but only 3 s
  // after the answer to `kept`.
  ASSERT_TRUE(time_.sleep_seconds(1));
  catch_up_with_listener();
  {
    SCOPED_TRACE("partial head at 5 s");
    const Received r = receive_until_closed(partial.get());
    // A client that has begun a request is told why it is dropped. One that sent nothing, like
    // `idle` below, is closed without an answer, as there is no request to answer.
    EXPECT_EQ(r.text, refusal("408 Request Timeout"));
    EXPECT_TRUE(r.closed);
  }
  {
    SCOPED_TRACE("idle from the start, 5 s");
    const Received r = receive_until_closed(idle.get());
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.closed);
  }
  EXPECT_TRUE(quiet_and_open(kept.get())) << "kept alive 3 s after its answer: still open";
  // 5 s + 2 s = 7 s, exactly five seconds after the answer at 2 s.
  ASSERT_TRUE(time_.sleep_seconds(2));
  catch_up_with_listener();
  const Received r = receive_until_closed(kept.get());
  EXPECT_EQ(r.text, "") << "5 s idle after its answer: closed without a word";
  EXPECT_TRUE(r.closed);
}

// Fills the listener to its limit of 64 with connections that mostly say nothing, then checks
// three things: the 65th is ended without an answer, the 64 are left alone, and a place that
// becomes free is given out again.
TEST_F(HttpListenerTest, TakesSixtyFourConnectionsAndClosesTheNextAtOnce) {
  std::vector<UniqueFd> held;
  // These 63 send nothing; on the fake clock, which stands still here, they do not run into the
  // idle limit.
  for (int i = 0; i < 63; ++i) held.push_back(connect_local(listener_.port()));
  // The 64th is answered, so the listener has surely taken all before it.
  held.push_back(connect_local(listener_.port()));
  send_text(held.back().get(), "GET /page HTTP/1.1\r\n\r\n");
  ASSERT_EQ(receive(held.back().get(), kPageKept.size()).text, kPageKept);

  const UniqueFd refused = connect_local(listener_.port());  // the kernel completes the handshake
  send_text(refused.get(), "GET /page HTTP/1.1\r\n\r\n");
  const Received r = receive_until_closed(refused.get(), milliseconds(5000));
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.closed) << "the 65th connection is closed at once";
  // Making room by dropping an older connection would show up here.
  for (const UniqueFd& fd : held) EXPECT_TRUE(quiet_and_open(fd.get()));

  // One leaves: there is room again, once the listener has seen it go (a connection that comes
  // before that is closed as the 65th, so the next one tries again).
  held.erase(held.begin());
  std::string answer;
  for (int attempt = 0; attempt < 100 && answer != kPageClosed; ++attempt) {
    // Up to 99 pauses of 20 ms give the listener about two seconds to notice the closed
    // connection.
    if (attempt > 0) std::this_thread::sleep_for(milliseconds(20));
    const UniqueFd next = connect_local(listener_.port());
    send_text(next.get(), "GET /page HTTP/1.0\r\n\r\n");
    answer = receive_until_closed(next.get()).text;
  }
  EXPECT_EQ(answer, kPageClosed);
}

// VmHWM is the largest resident size the process has had so far, in KiB. It never falls, so memory
// that was taken and given back during a test still shows in the difference. stoull skips the
// blanks before the number and stops at the unit after it.
std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

// The daemons' listener itself, on the real clock.
class MetricsServerLimitsTest : public ::testing::Test {
 protected:
  // One declared counter gives /metrics something to show. The loop is put into a state with 100 s
  // allowed, far longer than the slow-client test runs, and that test expects 200 from /healthz
  // throughout.
  MetricsServerLimitsTest() {
    metrics_.declare("murvo_x_total", murvo::Metrics::Type::kCounter, "X.");
    health_.begin("sleep", seconds(100));
  }

  murvo::RealTimeSource time_;
  murvo::Metrics metrics_;
  murvo::LoopHealth health_{time_};
  // Declared last because it uses the metrics and the health above: it is destroyed first, while
  // both still exist. It runs inside the test process, which is why this process's own memory is
  // what gets measured.
  murvo::MetricsServer server_{metrics_, health_, murvo::ListenAddress{"127.0.0.1", 0}};
};

// Announces 3 GiB and really sends the body for as long as the listener lets it. The 413 has to
// come on the strength of the announced length, with little of the body sent and hardly any memory
// used.
TEST_F(MetricsServerLimitsTest, AThreeGiBPostIsRefusedUnreadAndTheProcessDoesNotGrow) {
  constexpr std::uint64_t kBody = 3ull << 30;
  const std::uint64_t before = peak_resident_kib();
  const UniqueFd fd = connect_local(server_.port());
  send_text(fd.get(), "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
  // Streams the body from one small buffer until the listener ends the connection, reading
  // whatever it answers on the way.
  static const std::string chunk(64 * 1024, 'b');
  std::uint64_t sent = 0;
  bool sending = true;
  std::string answer;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // Once sending is over, POLLOUT is left out; a writable socket would otherwise make poll
    // return at once, again and again, while the test waits for the end.
    pollfd p{fd.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    // Reading goes before sending, so the listener's answer is picked up as soon as it arrives and
    // not only after a send has failed.
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      char buffer[4096];
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) ended = true;
      else answer.append(buffer, static_cast<std::size_t>(n));
    } else if ((p.revents & POLLOUT) != 0) {
      // The min keeps the last piece from running past the announced length. Bytes taken here may
      // still sit in the kernel's buffers, so `sent` is not what the listener has read.
      const ssize_t n = ::send(fd.get(), chunk.data(), std::min<std::uint64_t>(chunk.size(), kBody - sent), MSG_NOSIGNAL);
      if (n < 0) sending = false;  // refused: read the answer that came first
      else sent += static_cast<std::uint64_t>(n);
      if (sent == kBody) sending = false;
    }
  }
  EXPECT_TRUE(ended) << "the listener kept taking the body: " << sent << " bytes sent";
  EXPECT_EQ(answer, refusal("413 Payload Too Large"));
  // An eighth of 3 GiB is 384 MiB, which leaves ample room for what the kernel buffers on both
  // sides before the refusal arrives.
  EXPECT_LT(sent, kBody / 8) << "the body was not refused early";
  const std::uint64_t after = peak_resident_kib();
  // The limit is 16 MiB. The subtraction is unsigned but cannot wrap, because the peak never falls
  // between the two readings.
  EXPECT_LT(after - before, 16u * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

// 60 slow clients and one quick one make 61 connections, below the limit of 64, so the quick one
// has to be served at once. The loop runs 3.5 s on the real clock, which ends it before the slow
// clients reach their 5 s.
TEST_F(MetricsServerLimitsTest, HealthzAndMetricsAnswerWhileSixtySlowClientsHoldConnections) {
  // Each slow client sends its request line and then a header line every 3 s, never finishing.
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 60; ++i) {
    slow.push_back(connect_local(server_.port()));
    send_text(slow.back().get(), "GET /healthz HTTP/1.1\r\nX-Slow-0: 1\r\n");
  }
  std::chrono::microseconds slowest{0};
  const auto start = std::chrono::steady_clock::now();
  auto last_header = start;
  // The rounds start at 1 because X-Slow-0 has already been sent.
  for (int round = 1; std::chrono::steady_clock::now() - start < milliseconds(3500); ++round) {
    for (const char* path : {"/healthz", "/metrics"}) {
      SCOPED_TRACE(path);
      const auto asked = std::chrono::steady_clock::now();
      const UniqueFd fd = connect_local(server_.port());
      send_text(fd.get(), "GET " + std::string(path) + " HTTP/1.0\r\n\r\n");
      // HTTP/1.0 makes the listener end the connection, so the time taken covers the complete
      // answer.
      const Received r = receive_until_closed(fd.get(), milliseconds(5000));
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
      slowest = std::max(slowest, took);
      EXPECT_EQ(r.text.substr(0, 17), "HTTP/1.1 200 OK\r\n") << r.text;
      EXPECT_LT(took, milliseconds(1000));
    }
    // Within 3.5 s this happens once, at about 3 s. It shows below that a new header line does not
    // give a client more time.
    if (std::chrono::steady_clock::now() - last_header >= seconds(3)) {
      for (const UniqueFd& fd : slow) send_text(fd.get(), "X-Slow-" + std::to_string(round) + ": 1\r\n");
      last_header = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(milliseconds(30));  // the clients' own pace, not the code under test
  }
  std::cerr << "slowest answer while 60 slow clients were connected: " << slowest.count() << " µs\n";
  for (const UniqueFd& fd : slow) EXPECT_TRUE(quiet_and_open(fd.get())) << "a slow client was dropped within 5 s";
  // Past 5 s from their start, every slow client hears 408 and is closed.
  for (const UniqueFd& fd : slow) {
    // At most about 1.5 s of each client's 5 s are left at this point, so a limit of 5 s per read
    // is ample.
    const Received r = receive_until_closed(fd.get(), milliseconds(5000));
    EXPECT_EQ(r.text, refusal("408 Request Timeout"));
    EXPECT_TRUE(r.closed);
  }
}

namespace inv = murvo::inventory;

// The process whose working directory is `dir` (the test's own daemon), or -1.
pid_t process_in(const std::string& dir) {
  // Finds the daemon by its working directory, which is a temporary one of this test's own. `dir`
  // has to be spelled as the kernel reports it, without symbolic links, or no entry compares
  // equal.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // Processes that have just ended, or whose link may not be read, give an error code here and
    // are passed over; the throwing form would end the test.
    if (std::filesystem::read_symlink(entry.path() / "cwd", error) == dir && !error) return std::stoi(name);
  }
  return -1;
}

// Counts the entries of the process's fd directory in /proc. If the directory cannot be opened,
// because the process is gone for instance, the result is 0. Descriptors come and go during the
// reading, so each count is a sample.
std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  // increment(error) is used because the plain ++ throws when the directory vanishes halfway.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// Keeps `count` connections open to a port, opening a new one for each the listener ends, until told to stop.
class IdleConnections {
 public:
  IdleConnections(int port, std::size_t count) : port_(port), sockets_(count) {
    // Started in the constructor's body, when all members exist, so hold() finds the port, the
    // sockets and both atomics ready.
    thread_ = std::thread([this] { hold(); });
  }
  ~IdleConnections() {
    // hold() looks at the flag after each poll, so it ends within about 50 ms when nothing is
    // happening. The join has to come before the sockets are destroyed, as the thread uses them
    // without a lock.
    stop_.store(true);
    thread_.join();
  }
  std::size_t reopened() const { return reopened_.load(); }

 private:
  void hold() {
    // The first connections are all made before any is watched, and they are not counted as
    // reopened.
    for (UniqueFd& fd : sockets_) fd = connect_local(port_);
    std::vector<pollfd> polled(sockets_.size());
    while (!stop_.load()) {
      // Filled in anew each round because a replaced connection can have another descriptor.
      for (std::size_t i = 0; i < sockets_.size(); ++i) polled[i] = {sockets_[i].get(), POLLIN, 0};
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        // These connections send nothing and expect nothing, so any event is taken as the listener
        // ending one.
        if (polled[i].revents == 0) continue;
        // The new connection is made before the assignment lets go of the old one.
        sockets_[i] = connect_local(port_);
        reopened_.fetch_add(1);
      }
    }
  }

  const int port_;
  std::vector<UniqueFd> sockets_;  // the hold thread's own
  // The two atomics are what the test's thread and the hold thread share while both run.
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

class MetricsListenerDaemonTest : public murvo::testing::NodeManagerTest {};

// Ten healthy nodes, a watchdog held to exactly its open-file budget, and a client keeping 1,000
// connections open to its metrics listener through the whole first cycle: the daemon's
// descriptors stay within the listener's share and every node is judged up.
TEST_F(MetricsListenerDaemonTest, AThousandIdleConnectionsNeverTakeTheDescriptorsOfTheProbes) {
  // A thousand sockets live in this test process, so its own soft limit is raised first, to 4096
  // or to the hard limit if that is lower: a hard limit of 3000 gives 3000. Below 2000 the test is
  // skipped.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2000) GTEST_SKIP() << "the hard open-file limit here is below 2000";
  own.rlim_cur = own.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(own.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  constexpr int kNodes = 10;
  std::vector<std::unique_ptr<murvo::testing::HealthPage>> pages;
  for (int i = 0; i < kNodes; ++i) {
    pages.push_back(std::make_unique<murvo::testing::HealthPage>(murvo::testing::unique_loopback_address()));
    const std::string ip = pages.back()->url().substr(7, pages.back()->url().find(':', 7) - 7);
    add_node(ip, inv::code(inv::NodeStatus::kInUse));
    add_channel(cid(i), "c" + std::to_string(i), 1, domain("d" + std::to_string(i)));
    // Every node carries a channel, so a node wrongly judged down would be in line for a swap and
    // change its status, which the end of the test looks at.
    add_route(cid(i), ip);
  }
  const int port = murvo::testing::unused_local_port();
  // watch_concurrency has to be the number given to descriptors_needed below, or the daemon would
  // be held to a budget meant for another load.
  dir_.write("config.conf", "[main]\nverify_spares = False\nchat_id = -100123\nbot_token = 1:secret\nnode_num = 1\nwatch_concurrency = " +
                                std::to_string(kNodes) + "\ntelegram_api = http://127.0.0.1:9\nmetrics_listen = 127.0.0.1:" +
                                std::to_string(port) + "\n" + db_.mysql_section() + "[redis]\nhost = " +
                                murvo::testing::test_env("MURVO_TEST_REDIS_HOST") + "\nport = " +
                                murvo::testing::test_env("MURVO_TEST_REDIS_PORT") + "\n");
  dir_.write("logging.conf", murvo::testing::logging_conf_to_file("murvo.log"));

  // The first cycle waits for the node table until the connections are all open.
  db_.run("LOCK TABLES node WRITE");
  // The same number serves as soft and hard limit, so the daemon cannot raise its soft limit above
  // the budget.
  const std::string budget = std::to_string(channelnode::descriptors_needed(kNodes));
  murvo::testing::Process daemon("/usr/bin/prlimit", {"--nofile=" + budget + ":" + budget, MURVO_CHANNELNODE_BIN}, dir_.path());
  ASSERT_TRUE(daemon.wait_for_text(dir_.file("murvo.log"), "metrics: listening on 127.0.0.1:", seconds(60)))
      << dir_.read("murvo.log");
  // prlimit replaces itself with the daemon and keeps its process id, so after the "listening"
  // line this id belongs to the daemon. Its descriptors are then counted from outside.
  const pid_t pid = process_in(dir_.path());
  ASSERT_GT(pid, 0);

  std::size_t most = 0;
  {
    // The inner scope ends this client before the daemon's descriptors at rest are counted.
    IdleConnections attack(port, 1000);
    const auto wait_deadline = std::chrono::steady_clock::now() + seconds(30);
    // 1,000 reopened connections mean the listener has ended that many, so it has been well past
    // its limit by then. Descriptors are sampled all the while, and `most` keeps the highest
    // count.
    while (attack.reopened() < 1000 && std::chrono::steady_clock::now() < wait_deadline) {
      most = std::max(most, open_descriptors(pid));
      std::this_thread::sleep_for(milliseconds(20));  // sampling a real process
    }
    EXPECT_GE(attack.reopened(), 1000u) << "the listener ends the connections it does not take";
    // Lets the first cycle read the node table, so that all its probes run while the connections
    // are still being held and renewed.
    db_.run("UNLOCK TABLES");
    const auto cycle_deadline = std::chrono::steady_clock::now() + seconds(60);
    while (dir_.read("murvo.log").find("检查完毕") == std::string::npos && std::chrono::steady_clock::now() < cycle_deadline) {
      // Sampling goes on through the cycle, when the probes' descriptors come on top of the
      // listener's.
      most = std::max(most, open_descriptors(pid));
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_NE(dir_.read("murvo.log").find("检查完毕"), std::string::npos) << dir_.read("murvo.log");
  }
  // Once the client is gone its connections end, and what is left is the daemon's own.
  std::this_thread::sleep_for(milliseconds(500));
  const std::size_t own_descriptors = open_descriptors(pid);
  std::cerr << "daemon descriptors: " << own_descriptors << " at rest, at most " << most << " under 1,000 idle connections\n";
  // The most allowed is what the daemon holds at rest, plus the listener's fixed share, plus one
  // for each of the 10 probes that may run at once. The thousand connections do not enter into it.
  EXPECT_LE(most, own_descriptors + murvo::kMetricsListenerDescriptors + kNodes);

  const UniqueFd fd = connect_local(port);
  send_text(fd.get(), "GET /metrics HTTP/1.0\r\n\r\n");
  const std::string exposition = receive_until_closed(fd.get()).text;
  // 10 is kNodes: each node was probed once and found up. The line after it checks that no probe
  // was put down to the daemon's own side.
  EXPECT_NE(exposition.find("murvo_watchdog_probes_total{result=\"up\"} 10\n"), std::string::npos) << exposition;
  EXPECT_NE(exposition.find("murvo_watchdog_probes_total{result=\"own_side\"} 0\n"), std::string::npos) << exposition;
  for (const auto& page : pages) {
    const std::string ip = page->url().substr(7, page->url().find(':', 7) - 7);
    // No node has left its status, so the load caused no swap.
    EXPECT_EQ(node_status(ip), inv::code(inv::NodeStatus::kInUse)) << ip;
  }
  daemon.send_signal(SIGTERM);
  const murvo::testing::ProcessResult ended = daemon.wait(seconds(30));
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
}

}  // namespace
