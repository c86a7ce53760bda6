#include "common/http_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "tests/support/fake_time_source.h"
#include "tests/support/health_page.h"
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
  std::shared_ptr<void> server;
  std::string url;
};

Peer stub_answering(HttpStub::Answer answer) {
  auto stub = std::make_shared<HttpStub>();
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
  HttpStub::Answer cut_short = answer(200, std::string(64, 'x'));
  cut_short.truncated = true;

  enum Method { kGet, kHead };
  struct Case {
    const char* label;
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
      EXPECT_FALSE(c.failure) << "no failure";
    } catch (const HttpError& e) {
      const std::string what = e.what();
      ASSERT_TRUE(c.failure) << "failed: " << what;
      EXPECT_EQ(e.failure(), *c.failure) << what;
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

  EXPECT_EQ(client.head(stub.base_url() + "/a", milliseconds(2000)), 200);
  EXPECT_EQ(client.get(stub.base_url() + "/b", timeouts).body, "hello");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port) << "the connection was not reused";

  try {
    (void)client.get("http://" + unreachable + ":12000/c", timeouts);
    FAIL() << "the black hole answered";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::kConnectTimeout) << e.what();
  }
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
    if (stub.wait_for_requests(1, milliseconds(10'000))) time.request_stop();
  });
  HttpClient client(time);
  try {
    (void)client.get(stub.base_url() + kSecretTarget, {milliseconds(2000), milliseconds(20'000)});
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
  EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
}  // namespace murvo
