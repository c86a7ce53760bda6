/*
 * Checks get() and head() of HttpClient against short-lived servers: a request ends either in a
 * status, error statuses and unfollowed redirects included, or in an HttpError with a kind and a
 * text. A table covers the single outcomes, and separate tests cover the reuse of one client and
 * stop requests. The last two groups need a process of their own, one in a new network namespace
 * and one short of file descriptors. There a parent test starts a DISABLED_ test of this program
 * as a child, which writes one line per result for the parent to compare.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/descriptor_shortage.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/fresh_child.h"
#include "tests/support/health_page.h"
#include "tests/support/http_failure_names.h"
#include "tests/support/http_stub.h"
#include "tests/support/net.h"

namespace murvo {

namespace {

using std::chrono::milliseconds;
using testing::BlackHole;
using testing::FakeTimeSource;
using testing::HealthPage;
using testing::HttpStub;
using testing::SilentListener;
using testing::unique_loopback_address;

// Every URL carries a secret in its path and its query; no description may show either.
constexpr char kSecretTarget[] = "/botSECRET-in-path/check?token=SECRET";

// A server that lives for one case, and the URL to ask it.
struct Peer {
  // Null when nothing should listen at the URL. Otherwise the server runs as long as the Peer
  // does, and shared_ptr<void> still destroys it as its own type.
  std::shared_ptr<void> server;
  std::string url;
};

Peer stub_answering(HttpStub::Answer answer) {
  auto stub = std::make_shared<HttpStub>();
  // The handler keeps its own copy of the answer, since it runs after this function has returned.
  stub->set_handler([answer](const HttpStub::Request&) { return answer; });
  return {stub, stub->base_url() + kSecretTarget};
}

Peer health_page_with(int status) {
  auto page = std::make_shared<HealthPage>(unique_loopback_address());
  page->set_status(status);
  return {page, page->url() + "?token=SECRET"};
}

template <typename Listener>
Peer listener_on_port_12000() {
  const std::string ip = unique_loopback_address();
  return {std::make_shared<Listener>(ip), "http://" + ip + ":12000" + kSecretTarget};
}

HttpStub::Answer answer(int status, std::string body) {
  HttpStub::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

TEST(HttpClientTest, OutcomesOfGetAndHead) {
  HttpStub::Answer redirect = answer(302, "moved");
  // Followed, this would end in "connection refused" instead of the 302.
  redirect.headers = {{"Location", "http://127.0.0.1:" + std::to_string(testing::unused_local_port()) + "/next"}};
  // The good status does not help: the body does not arrive whole, so the request must fail as
  // kBrokenAnswer instead of returning a part.
  HttpStub::Answer cut_short = answer(200, std::string(64, 'x'));
  cut_short.truncated = true;

  enum Method { kGet, kHead };
  struct Case {
    const char* label;
    // A factory and not a ready Peer, so that a server starts when its case begins and ends with
    // it.
    std::function<Peer()> peer;
    Method method;
    HttpTimeouts timeouts;  // HEAD takes `total` as its one time-out
    std::size_t max_body;
    long status;  // when no failure is expected
    std::string body;
    std::optional<HttpFailure> failure = std::nullopt;
    std::string description = {};  // exact when not empty
  };
  const HttpTimeouts quick{milliseconds(2000), milliseconds(2000)};
  const std::size_t any = kMaxAnswerBody;
  // The time-out pairs show which limit was hit: a black hole with 250 and 2000 must name 250, the
  // limit on connecting, and a silent listener with 250 and 300 must name 300, the limit on the
  // whole request. Whole seconds are written as such, so 1000 gives "1 s". With a limit of 16, a
  // body of 16 bytes passes and one of 17 fails.
  const Case cases[] = {
      {"GET 200", [] { return stub_answering(answer(200, "hello")); }, kGet, quick, any, 200, "hello"},
      {"GET 404 is an answer", [] { return stub_answering(answer(404, "missing")); }, kGet, quick, any, 404, "missing"},
      {"GET 503 is an answer", [] { return stub_answering(answer(503, "busy")); }, kGet, quick, any, 503, "busy"},
      {"GET 302 is not followed", [&] { return stub_answering(redirect); }, kGet, quick, any, 302, "moved"},
      {"GET body exactly at the limit", [] { return stub_answering(answer(200, std::string(16, 'b'))); }, kGet, quick,
       16, 200, std::string(16, 'b')},
      {"GET body one byte over the limit", [] { return stub_answering(answer(200, std::string(17, 'b'))); }, kGet,
       quick, 16, 0, "", HttpFailure::kTooLarge, "answer body over 16 bytes"},
      {"HEAD health page 200", [] { return health_page_with(200); }, kHead, quick, any, 200, ""},
      {"HEAD health page 503", [] { return health_page_with(503); }, kHead, quick, any, 503, ""},
      {"HEAD health page 404", [] { return health_page_with(404); }, kHead, quick, any, 404, ""},
      {"GET black hole", listener_on_port_12000<BlackHole>, kGet, {milliseconds(250), milliseconds(2000)}, any, 0, "",
       HttpFailure::kConnectTimeout, "connection timed out after 250 ms"},
      {"HEAD black hole, whole seconds", listener_on_port_12000<BlackHole>, kHead,
       {milliseconds(1000), milliseconds(1000)}, any, 0, "", HttpFailure::kConnectTimeout,
       "connection timed out after 1 s"},
      {"GET nothing listening", [] { return Peer{nullptr, "http://" + unique_loopback_address() + ":12000" +
                                                              kSecretTarget}; },
       kGet, quick, any, 0, "", HttpFailure::kRefused, "connection refused"},
      {"HEAD nothing listening",
       [] { return Peer{nullptr, "http://127.0.0.1:" + std::to_string(testing::unused_local_port()) + kSecretTarget}; },
       kHead, quick, any, 0, "", HttpFailure::kRefused, "connection refused"},
      {"GET silent listener", listener_on_port_12000<SilentListener>, kGet, {milliseconds(250), milliseconds(300)},
       any, 0, "", HttpFailure::kResponseTimeout, "no complete answer within 300 ms"},
      {"HEAD silent listener", listener_on_port_12000<SilentListener>, kHead, {milliseconds(300), milliseconds(300)},
       any, 0, "", HttpFailure::kResponseTimeout, "no complete answer within 300 ms"},
      {"GET answer cut short", [&] { return stub_answering(cut_short); }, kGet, quick, any, 0, "",
       HttpFailure::kBrokenAnswer, ""},
      {"GET port out of range", [] { return Peer{nullptr, std::string("http://127.0.0.1:99999") + kSecretTarget}; },
       kGet, quick, any, 0, "", HttpFailure::kLocal, ""},
      {"GET unsupported scheme", [] { return Peer{nullptr, std::string("ftp://127.0.0.1") + kSecretTarget}; }, kGet,
       quick, any, 0, "", HttpFailure::kOther, ""},
      {"GET zero time-out", [] { return stub_answering(answer(200, "hello")); }, kGet,
       {milliseconds(0), milliseconds(2000)}, any, 0, "", HttpFailure::kLocal, "HTTP time-outs must be positive"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the client and so destroyed after it: the server is there for as long as the
    // client may use a connection to it.
    const Peer peer = c.peer();
    FakeTimeSource time;
    HttpClient client(time);
    try {
      if (c.method == kGet) {
        const HttpResponse response = client.get(peer.url, c.timeouts, c.max_body);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
      } else {
        EXPECT_EQ(client.head(peer.url, c.timeouts.total), c.status);
      }
      // Reached only when nothing was thrown, so a case that expects a failure is reported here.
      EXPECT_FALSE(c.failure) << "no failure";
    } catch (const HttpError& e) {
      const std::string what = e.what();
      // This has to be an ASSERT, because the next line dereferences c.failure. It leaves the test
      // function, so the remaining cases do not run.
      ASSERT_TRUE(c.failure) << "failed: " << what;
      EXPECT_EQ(e.failure(), *c.failure) << what;
      // An empty description leaves the wording open, but the text must still exist and keep the
      // secret out.
      if (!c.description.empty()) {
        EXPECT_EQ(what, c.description);
      }
      EXPECT_FALSE(what.empty());
      EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
    }
  }
}

// One client serves a node for its whole life: what one request leaves behind must neither
// leak into the next (HEAD's empty body, a connection's local port) nor stop reuse.
TEST(HttpClientTest, ReusedClientKeepsItsConnectionAndJudgesEachTransferAfresh) {
  HttpStub stub;
  stub.set_handler([](const HttpStub::Request&) { return answer(200, "hello"); });
  const std::string unreachable = unique_loopback_address();
  const BlackHole black_hole(unreachable);
  FakeTimeSource time;
  HttpClient client(time);
  const HttpTimeouts timeouts{milliseconds(250), milliseconds(2000)};

  // HEAD goes first because a no-body setting left on in the client would make the GET after it
  // return an empty body.
  EXPECT_EQ(client.head(stub.base_url() + "/a", milliseconds(2000)), 200);
  EXPECT_EQ(client.get(stub.base_url() + "/b", timeouts).body, "hello");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].method, "GET");
  // The port is the client's end as the server sees it, so two requests from the same port came
  // over one connection.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port) << "the connection was not reused";

  try {
    (void)client.get("http://" + unreachable + ":12000/c", timeouts);
    FAIL() << "the black hole answered";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::kConnectTimeout) << e.what();
  }
  // The failed connect just before must leave nothing behind: the same client still reaches the
  // server that works.
  EXPECT_EQ(client.get(stub.base_url() + "/d", timeouts).body, "hello");
}

TEST(HttpClientTest, StopRequestedMidTransferAbortsIt) {
  HttpStub stub;
  stub.set_handler([](const HttpStub::Request&) {
    HttpStub::Answer a = answer(200, "late");
    a.delay = milliseconds(60'000);  // ends when the stub is destroyed
    return a;
  });
  RealTimeSource time;
  std::thread stopper([&] {
    // Stops only once the server has seen the request, so the stop falls within the transfer. If
    // no request comes in 10 s there is no stop, and get() ends at its limit of 20 s: the test
    // fails but does not hang.
    if (stub.wait_for_requests(1, milliseconds(10'000))) time.request_stop();
  });
  HttpClient client(time);
  try {
    (void)client.get(stub.base_url() + kSecretTarget, {milliseconds(2000), milliseconds(20'000)});
    // ADD_FAILURE and not FAIL, which would return past the join below; destroying a thread that
    // is still joinable terminates the program.
    ADD_FAILURE() << "the transfer was not aborted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::kAborted);
    EXPECT_STREQ(e.what(), "aborted: stop requested");
  }
  stopper.join();
}

TEST(HttpClientTest, StopRequestedBeforehandFailsWithoutContactingTheServer) {
  HttpStub stub;
  FakeTimeSource time;
  time.request_stop();
  HttpClient client(time);
  try {
    (void)client.head(stub.base_url() + "/check.html", milliseconds(2000));
    ADD_FAILURE() << "the request was made";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::kAborted);
  }
  // The server is up and would have answered, so an empty list means the stop was seen before any
  // contact.
  EXPECT_TRUE(stub.requests().empty());
}

// Real connects that fail at once for want of a route, made inside a network namespace the test
// creates, where only lo exists: no packet can leave it.
class HttpClientInNetworkNamespaceTest : public ::testing::Test {
 protected:
  static constexpr char kUnreachableBlock[] = "198.51.100.0/24";

  struct Probe {
    const char* label;
    std::string url;
    std::string outcome;  // as outcome_of() writes it
  };

  // Parent and child write their lines with the same functions, so results compare as plain text.
  static std::string outcome_of_status(long status) { return "status " + std::to_string(status); }
  static std::string outcome_of(const HttpError& e) {
    return "failure " + std::to_string(static_cast<int>(e.failure())) + (is_far_side(e.failure()) ? " far" : " own") +
           " side: " + e.what();
  }

  // Both processes call this and match results by position, so the order here is the order of the
  // report.
  static std::vector<Probe> namespace_probes() {
    return {
        {"no route at all", "http://203.0.113.1:12000/check.html",
         outcome_of(HttpError(HttpFailure::kNetworkUnreachable, "network unreachable"))},
        {"route marked unreachable", "http://198.51.100.7:12000/check.html",
         outcome_of(HttpError(HttpFailure::kHostUnreachable, "no route to host"))},
        {"health page on loopback", "http://127.0.0.1:12000/check.html", outcome_of_status(200)},
        {"nothing listening on loopback", "http://127.0.0.1:12001/check.html",
         outcome_of(HttpError(HttpFailure::kRefused, "connection refused"))},
    };
  }

  // Runs the probes in a child that has unshared its network namespace (a multi-threaded process
  // cannot move itself), and returns one outcome line per probe. Sets skip_reason_ when the
  // namespace cannot be made.
  std::vector<std::string> run_in_namespace() {
    // The name must match the test defined below. Its DISABLED_ prefix keeps it out of ordinary
    // runs of this program.
    const testing::ChildReport report =
        testing::run_test_in_fresh_child("HttpClientInNetworkNamespaceTest.DISABLED_ChildRunsTheProbes", {});
    EXPECT_TRUE(report.finished) << "the child in the namespace did not finish";
    // The child exits with 0 even after a skip or a failure and tells of both in its lines;
    // anything else means it ended some other way.
    EXPECT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0) << "child status " << report.status;
    std::vector<std::string> lines;
    for (const std::string& line : report.lines) {
      // Both prefixes are five characters long, hence substr(5). Their space matters: an outcome
      // line beginning with "failure" also starts with "fail" and must still reach the list.
      if (line.rfind("skip ", 0) == 0) {
        skip_reason_ = line.substr(5);
      } else if (line.rfind("fail ", 0) == 0) {
        ADD_FAILURE() << "in the namespace: " << line.substr(5);
      } else {
        lines.push_back(line);
      }
    }
    return lines;
  }

  std::string skip_reason_;

 private:
  // Runs `ip` with `args` and returns its exit status; 127 when no `ip` could be run.
  static int run_ip(std::vector<const char*> args) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      // The argument list needs the program name first and a null pointer last. Only the forked
      // child's copy is changed.
      args.insert(args.begin(), "ip");
      args.push_back(nullptr);
      // An exec call returns only when it fails, so the fixed paths are tried when the search
      // through PATH found nothing that runs, and the exit with 127 is reached when they fail too.
      char* const* argv = const_cast<char* const*>(args.data());
      ::execvp("ip", argv);
      ::execv("/usr/sbin/ip", argv);
      ::execv("/sbin/ip", argv);
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    // An `ip` killed by a signal gives -1, which child_main() reports as a failure like any code
    // other than 0 and 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 protected:
  // No gtest assertions in here: the child only reports and leaves with _exit.
  [[noreturn]] static void child_main(int out, const std::vector<Probe>& probes) {
    // Comes before any socket or child process: those made afterwards belong to the new namespace.
    // Failing to create one is reported as a skip, not as a failure.
    if (::unshare(CLONE_NEWNET) != 0) {
      testing::write_report_line(out, std::string("skip cannot create a network namespace: unshare(CLONE_NEWNET): ") +
                          std::strerror(errno) + " (needs root or CAP_SYS_ADMIN)");
      ::_exit(0);
    }
    const std::vector<std::vector<const char*>> setup = {{"link", "set", "lo", "up"},
                                                         {"route", "add", "unreachable", kUnreachableBlock}};
    for (const auto& args : setup) {
      const int rc = run_ip(args);
      if (rc == 127) {
        testing::write_report_line(out, "skip the `ip` command (iproute2) is not installed");
        ::_exit(0);
      }
      if (rc != 0) {
        std::string command = "ip";
        for (const char* a : args) command += std::string(" ") + a;
        testing::write_report_line(out, "fail `" + command + "` exited with " + std::to_string(rc));
        ::_exit(0);
      }
    }
    try {
      const HealthPage page("127.0.0.1");  // the namespace's own loopback, free of the host's servers
      FakeTimeSource time;
      HttpClient client(time);
      for (const Probe& probe : probes) {
        // The inner catch turns a failed request into a result line, and the loop goes on. The
        // outer one takes other errors, such as the page failing to open, and sends a "fail "
        // line.
        try {
          testing::write_report_line(out, outcome_of_status(client.head(probe.url, milliseconds(2000))));
        } catch (const HttpError& e) {
          testing::write_report_line(out, outcome_of(e));
        }
      }
    } catch (const std::exception& e) {
      testing::write_report_line(out, std::string("fail ") + e.what());
    }
    ::_exit(0);
  }
};

// The child's side of the test below, run only when that test starts this program for it.
TEST_F(HttpClientInNetworkNamespaceTest, DISABLED_ChildRunsTheProbes) {
  // Negative when no parent started this process, for instance when disabled tests are run by
  // hand. Going on to child_main() would then end the whole test program.
  const int fd = testing::child_report_fd();
  if (fd < 0) GTEST_SKIP() << "run by NoRouteOfOursIsOurSideAndAnUnreachableHostIsTheFarSide only";
  child_main(fd, namespace_probes());
}

TEST_F(HttpClientInNetworkNamespaceTest, NoRouteOfOursIsOurSideAndAnUnreachableHostIsTheFarSide) {
  const std::vector<Probe> probes = namespace_probes();
  const std::vector<std::string> outcomes = run_in_namespace();
  // Comes before the size check, because a child that skipped has sent no outcomes.
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  ASSERT_EQ(outcomes.size(), probes.size());
  for (std::size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(probes[i].label);
    EXPECT_EQ(outcomes[i], probes[i].outcome);
  }
}

// A real shortage: a child whose descriptor limit leaves no socket to open. The child is this
// program started afresh, since a limit set here would reach every thread of the test process.
TEST(HttpClientOutOfDescriptorsTest, DISABLED_ChildProbesWithoutADescriptor) {
  const int out = testing::child_report_fd();
  const char* url = std::getenv("MURVO_TEST_HEALTH_PAGE");
  if (out < 0 || url == nullptr) GTEST_SKIP() << "run by AConnectWithoutASocketIsOurOwnSide only";
  try {
    FakeTimeSource time;
    // The sanitizer's first checks of each type, before the shortage: a request of another client.
    (void)HttpClient(time).head(url, milliseconds(2000));
    testing::prime_type_checks();
    // One client makes both requests below, so the second shows that the failure did not spoil it.
    // The earlier request went through another client, so this one has no open connection to reuse
    // and needs a new socket.
    HttpClient client(time);
    const auto head = [&](int free_descriptors) {
      try {
        std::optional<testing::DescriptorShortage> shortage;
        // A negative count means no shortage. The optional is destroyed when the try block is
        // left, by return or by exception, so descriptors are available again before the catch
        // builds its text.
        if (free_descriptors >= 0) shortage.emplace(free_descriptors);
        return "status " + std::to_string(client.head(url, milliseconds(2000)));
      } catch (const HttpError& e) {
        return std::string(is_far_side(e.failure()) ? "far side: " : "own side: ") + e.what();
      }
    };
    testing::write_report_line(out, head(0));
    testing::write_report_line(out, head(-1));
  } catch (const std::exception& e) {
    testing::write_report_line(out, std::string("fail ") + e.what());
  }
  ::_exit(0);
}

TEST(HttpClientOutOfDescriptorsTest, AConnectWithoutASocketIsOurOwnSide) {
  // The page runs in the parent and the child reaches it over loopback, so its hits can be counted
  // here after the child has ended.
  const HealthPage page(unique_loopback_address());
  const testing::ChildReport report = testing::run_test_in_fresh_child(
      "HttpClientOutOfDescriptorsTest.DISABLED_ChildProbesWithoutADescriptor", {"MURVO_TEST_HEALTH_PAGE=" + page.url()});
  EXPECT_TRUE(report.finished);
  // A shortage in the client's own process must not be put down to the server, hence "own side".
  EXPECT_EQ(report.lines, (std::vector<std::string>{"own side: could not open a socket: out of file descriptors",
                                                    "status 200"}))
      << "then, with descriptors again, the same client reaches the page";
  EXPECT_EQ(page.hits(), 2) << "the request made before the shortage, and the one after it";
}

}  // namespace
}  // namespace murvo
