#include "common/telegram.h"

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "tests/support/fake_time_source.h"
#include "tests/support/health_page.h"
#include "tests/support/http_stub.h"
#include "tests/support/log_capture.h"
#include "tests/support/net.h"

namespace murvo {
namespace {

using std::chrono::milliseconds;
using testing::FakeTimeSource;
using testing::HttpStub;
using testing::LogCapture;

// The scheduler's alert for a node that several probe regions could not reach.
constexpr char kAlert[] = "203.0.113.7 不通节点数量：6 \n 不通区域:['x']";
constexpr char kAlertEncoded[] =
    "203.0.113.7%20%E4%B8%8D%E9%80%9A%E8%8A%82%E7%82%B9%E6%95%B0%E9%87%8F%EF%BC%9A6%20%0A%20"
    "%E4%B8%8D%E9%80%9A%E5%8C%BA%E5%9F%9F%3A%5B%27x%27%5D";

TEST(PercentEncodeTest, KeepsOnlyUnreservedBytesAndSlash) {
  const struct {
    const char* label;
    std::string text;
    std::string encoded;
  } cases[] = {
      {"empty", "", ""},
      {"blank", "a b", "a%20b"},
      {"alert with full-width colon and line break", kAlert, kAlertEncoded},
      {"query delimiters", "&=?+#%", "%26%3D%3F%2B%23%25"},
      {"slash", "/", "/"},
      {"unreserved", "AZaz09-._~", "AZaz09-._~"},
      {"Chinese", "节点", "%E8%8A%82%E7%82%B9"},
      {"control and high bytes", std::string("\r\t\0\x7f\xff", 5), "%0D%09%00%7F%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(percent_encode(c.text), c.encoded);
  }
}

TEST(TelegramAddressTest, TokenAndChatIdGoInAsWritten) {
  EXPECT_EQ(telegram_address("https://api.telegram.org", "123456:AB-c_d", "-1001234567890", "a b"),
            "https://api.telegram.org/bot123456:AB-c_d/sendmessage?chat_id=-1001234567890&text=a%20b");
  EXPECT_EQ(telegram_address("http://127.0.0.1:8080", "t", "007", "&chat_id=1"),
            "http://127.0.0.1:8080/bott/sendmessage?chat_id=007&text=%26chat_id%3D1");
}

TEST(RedactTest, ReplacesEveryOccurrence) {
  const struct {
    const char* label;
    std::string text;
    std::string secret;
    std::string redacted;
  } cases[] = {
      {"empty secret leaves the text", "bot123/x", "", "bot123/x"},
      {"absent", "connection refused", "123:abc", "connection refused"},
      {"every occurrence", "bot123:abc/x 123:abc", "123:abc", "bot<redacted>/x <redacted>"},
      {"adjacent", "aaaa", "aa", "<redacted><redacted>"},
      {"mark contains the secret", "d", "d", "<redacted>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(redact(c.text, c.secret), c.redacted);
  }
}

constexpr char kToken[] = "123456:SECRET-token";

class SendTelegramTest : public ::testing::Test {
 protected:
  TelegramTarget target_at(std::string api_base) const { return {std::move(api_base), kToken, "-100123"}; }

  void expect_token_absent() const {
    EXPECT_FALSE(log_.contains("SECRET")) << log_.dump();
  }

  HttpStub api_;
  FakeTimeSource time_;
  LogCapture log_;
};

TEST_F(SendTelegramTest, QueryArrivesByteForByte) {
  send_telegram(target_at(api_.base_url()), TelegramAnswer::kDrop, kAlert, time_);

  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, std::string("/bot") + kToken + "/sendmessage");
  EXPECT_EQ(requests[0].query, std::string("chat_id=-100123&text=") + kAlertEncoded);
  EXPECT_TRUE(log_.records().empty()) << log_.dump();
}

// The API's status is not looked at: an error answer is one more body, never a failure.
TEST_F(SendTelegramTest, AnswerBodyIsLoggedAtInfoOrDropped) {
  const std::string not_found = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})";
  const struct {
    const char* label;
    int status;
    std::string body;
    TelegramAnswer mode;
    std::vector<std::string> info;
  } cases[] = {
      {"error answer, logged", 400, not_found, TelegramAnswer::kLog, {not_found}},
      {"error answer, dropped", 400, not_found, TelegramAnswer::kDrop, {}},
      {"answer that echoes the token", 200, std::string(R"({"ok":true,"bot":")") + kToken + "\"}",
       TelegramAnswer::kLog, {R"({"ok":true,"bot":"<redacted>"})"}},
      {"answer that is not UTF-8, logged as UTF-8", 200, "{\"ok\":\"\xff\xc3(东\xe4\xba\xac\"}",
       TelegramAnswer::kLog, {R"({"ok":"\xff\xc3(东京"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    api_.set_handler([&c](const HttpStub::Request&) {
      HttpStub::Answer a;
      a.status = c.status;
      a.body = c.body;
      a.content_type = "application/json";
      return a;
    });
    send_telegram(target_at(api_.base_url()), c.mode, "text", time_);
    EXPECT_EQ(log.messages(log4cplus::INFO_LOG_LEVEL), c.info);
    EXPECT_EQ(log.records().size(), c.info.size()) << log.dump();
  }
  expect_token_absent();
}

TEST_F(SendTelegramTest, FailedRequestLogsOneErrorAndReturns) {
  struct Unreachable {
    std::shared_ptr<void> server;
    std::string api_base;
  };
  HttpStub::Answer cut_short;
  cut_short.body = std::string(64, 'x');
  cut_short.truncated = true;

  const struct {
    const char* label;
    std::function<Unreachable()> api;
    bool stop_first;
    std::string description;  // exact when not empty
  } cases[] = {
      {"nothing listening",
       [] { return Unreachable{nullptr, "http://127.0.0.1:" + std::to_string(testing::unused_local_port())}; }, false,
       "connection refused"},
      {"answer cut short",
       [&] {
         auto stub = std::make_shared<HttpStub>();
         stub->set_handler([cut_short](const HttpStub::Request&) { return cut_short; });
         return Unreachable{stub, stub->base_url()};
       },
       false, ""},
      {"API never answers",
       [] {
         const std::string ip = testing::unique_loopback_address();
         return Unreachable{std::make_shared<testing::SilentListener>(ip), "http://" + ip + ":12000"};
       },
       false, "no complete answer within 300 ms"},
      {"stop requested", [this] { return Unreachable{nullptr, api_.base_url()}; }, true, "aborted: stop requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    FakeTimeSource time;
    if (c.stop_first) time.request_stop();
    const Unreachable api = c.api();

    send_telegram(target_at(api.api_base), TelegramAnswer::kLog, kAlert, time, {milliseconds(300), milliseconds(300)});

    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << log.dump();
    EXPECT_EQ(records[0].level, log4cplus::ERROR_LOG_LEVEL);
    const std::string& message = records[0].message;
    EXPECT_EQ(message.rfind("send_telegram failed: ", 0), 0u) << message;
    if (!c.description.empty()) {
      EXPECT_EQ(message, "send_telegram failed: " + c.description);
    }
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  }
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(SendTelegramTest, CallsFromSeveralThreadsEachArrive) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      send_telegram(target_at(api_.base_url()), TelegramAnswer::kDrop, "alert " + std::to_string(i), time_);
    });
  }
  for (auto& t : threads) t.join();

  std::vector<std::string> queries;
  for (const auto& r : api_.requests()) queries.push_back(r.query);
  std::sort(queries.begin(), queries.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kThreads; ++i) expected.push_back("chat_id=-100123&text=alert%20" + std::to_string(i));
  EXPECT_EQ(queries, expected);
  EXPECT_TRUE(log_.records().empty()) << log_.dump();
}

}  // namespace
}  // namespace murvo
