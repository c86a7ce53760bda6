/*
 * Checks the way of an alert to the Telegram Bot API, from its text to the request and from the
 * answer to the log. The pure steps come first: encoding the text, building the address, redacting
 * the token and judging an answer. send_telegram() is then run against local HTTP servers, with a
 * log capture showing what an operator would read and a fake clock supplying the time and the stop
 * request. The token contains a marker word, and the tests search failures and log messages for
 * it. The last tests cover the length limit, which is counted in UTF-16 units and not in bytes.
 */
#include "common/telegram.h"
#include "common/telegram_message.h"
#include "common/text_render.h"

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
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
// Each Chinese character is three bytes in UTF-8 and so becomes nine characters here; the
// full-width colon is encoded the same way, as %EF%BC%9A.
constexpr char kAlertEncoded[] =
    "203.0.113.7%20%E4%B8%8D%E9%80%9A%E8%8A%82%E7%82%B9%E6%95%B0%E9%87%8F%EF%BC%9A6%20%0A%20"
    "%E4%B8%8D%E9%80%9A%E5%8C%BA%E5%9F%9F%3A%5B%27x%27%5D";

// Encoding works on bytes, so even bytes that are not valid UTF-8 get through as %XX. The explicit
// length 5 in the control byte case keeps the zero byte, at which a plain C string would end.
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

// Only the text is encoded. An alert of "&chat_id=1" turns into "%26chat_id%3D1" and so cannot add
// a second chat_id to the query, while the colon in the token and the leading zeros of "007" stay
// as they are.
TEST(TelegramAddressTest, TokenAndChatIdGoInAsWritten) {
  EXPECT_EQ(telegram_address("https://api.telegram.org", "123456:AB-c_d", "-1001234567890", "a b"),
            "https://api.telegram.org/bot123456:AB-c_d/sendmessage?chat_id=-1001234567890&text=a%20b");
  EXPECT_EQ(telegram_address("http://127.0.0.1:8080", "t", "007", "&chat_id=1"),
            "http://127.0.0.1:8080/bott/sendmessage?chat_id=007&text=%26chat_id%3D1");
}

// Two cases guard against endless work: an empty secret would match at every position, and the
// mark "<redacted>" itself contains the secret "d", so the search must go on behind the inserted
// mark and not inside it.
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

// The leak checks search for the word SECRET and not for the whole token, so a token that lost its
// beginning or end is still noticed.
constexpr char kToken[] = "123456:SECRET-token";

// The status is judged before the body: a 500 that says ok is still retryable, and a 200 counts as
// sent only when "ok" is the boolean true. A retry_after is taken only from a 429 and only as a
// positive number; text, zero and negative values give none.
TEST(JudgeTelegramAnswerTest, OnlyOkIsSentAndOnly429And5xxAreRetried) {
  using O = TelegramOutcome;
  // Valid JSON nested so deeply that a recursive walk could exhaust the stack. The expected
  // outcome is an ordinary refusal that quotes the first 200 bytes, all of them "[".
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    const char* label;
    long status;
    std::string body;
    TelegramOutcome outcome;
    // Left empty for a case that is not sent, it means that the text is not compared; for a sent
    // case it must really be empty.
    std::string failure;
    std::optional<std::int64_t> retry_after;
  } cases[] = {
      {"sent", 200, R"({"ok":true,"result":{"message_id":5}})", O::kSent, "", {}},
      {"200, not ok", 200, R"({"ok":false,"description":"Forbidden: bot was kicked"})", O::kRefused,
       "HTTP 200: Forbidden: bot was kicked", {}},
      {"200, ok as text", 200, R"({"ok":"true"})", O::kRefused,
       R"(HTTP 200: answer without a description: '{"ok":"true"}')", {}},
      {"200, empty", 200, "", O::kRefused, "HTTP 200: empty answer", {}},
      {"200, JSON that is no object", 200, "[true]", O::kRefused, "HTTP 200: answer without a description: '[true]'", {}},
      {"401", 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", O::kRefused,
       "HTTP 401: Unauthorized", {}},
      {"404, empty", 404, "", O::kRefused, "HTTP 404: empty answer", {}},
      {"302", 302, "", O::kRefused, "HTTP 302: empty answer", {}},
      {"429 with retry_after", 429,
       R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})",
       O::kRetryable, "HTTP 429: Too Many Requests: retry after 7", 7},
      {"429 without parameters", 429, R"({"ok":false})", O::kRetryable,
       R"(HTTP 429: answer without a description: '{"ok":false}')", {}},
      {"429, retry_after as text", 429, R"({"parameters":{"retry_after":"7"}})", O::kRetryable, "", {}},
      {"429, retry_after zero", 429, R"({"parameters":{"retry_after":0}})", O::kRetryable, "", {}},
      {"429, retry_after negative", 429, R"({"parameters":{"retry_after":-3}})", O::kRetryable, "", {}},
      {"retry_after of a 400 is not honoured", 400, R"({"parameters":{"retry_after":7}})", O::kRefused, "", {}},
      {"500 that says ok", 500, R"({"ok":true})", O::kRetryable, R"(HTTP 500: answer without a description: '{"ok":true}')",
       {}},
      {"502 page of a proxy", 502, "<html>\r\n<b>Bad Gateway</b></html>", O::kRetryable,
       "HTTP 502: answer without a description: '<html>\\x0d\\n<b>Bad Gateway</b></html>'", {}},
      {"599", 599, "", O::kRetryable, "HTTP 599: empty answer", {}},
      {"600", 600, "", O::kRefused, "HTTP 600: empty answer", {}},
      {"description quotes the token", 401, std::string(R"({"description":"bad token )") + kToken + "\"}", O::kRefused,
       "HTTP 401: bad token <redacted>", {}},
      {"long description is cut", 400, R"({"description":")" + std::string(600, 'x') + "\"}", O::kRefused,
       "HTTP 400: " + std::string(500, 'x'), {}},
      {"long page is cut", 502, std::string(300, 'y'), O::kRetryable,
       "HTTP 502: answer without a description: '" + std::string(200, 'y') + "'", {}},
      {"nested 100000 levels deep", 200, deep, O::kRefused,
       "HTTP 200: answer without a description: '" + deep.substr(0, 200) + "'", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TelegramResult r = judge_telegram_answer(c.status, c.body, "123456:SECRET-token");
    EXPECT_EQ(r.outcome, c.outcome);
    if (!c.failure.empty() || c.outcome == O::kSent) {
      EXPECT_EQ(r.failure, c.failure);
    }
    EXPECT_EQ(r.retry_after, c.retry_after ? std::optional<std::chrono::seconds>(*c.retry_after) : std::nullopt);
    // Checked for every case, whatever its expected text, because the failure goes to the log and
    // the body may go there too.
    EXPECT_EQ(r.failure.find("SECRET"), std::string::npos) << r.failure;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << r.body;
  }
}

TEST(JudgeTelegramAnswerTest, TokenCutByTheLengthLimitIsStillRedacted) {
  const std::string token = "123456:SECRET-token";
  // The token straddles the 500th byte of the description.
  const std::string description = std::string(490, 'x') + token;
  // The description is 490 + 19 = 509 bytes. Cutting it to 500 first would leave "123456:SEC",
  // which no longer matches the token and would stay readable. With redaction first, 490 bytes and
  // the ten of "<redacted>" make exactly 500, so the mark survives whole.
  const TelegramResult r = judge_telegram_answer(400, R"({"description":")" + description + "\"}", token);
  EXPECT_EQ(r.failure, "HTTP 400: " + std::string(490, 'x') + "<redacted>");
}

class SendTelegramTest : public ::testing::Test {
 protected:
  // Every test starts with an API that accepts the message; a test that needs another answer
  // replaces the handler.
  SendTelegramTest() {
    api_.set_handler([](const HttpStub::Request&) {
      HttpStub::Answer a;
      a.body = R"({"ok":true})";
      return a;
    });
  }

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
  // The query is compared still encoded, so a text encoded twice or with other escapes would show
  // up, which a comparison after decoding could miss.
  EXPECT_EQ(requests[0].query, std::string("chat_id=-100123&text=") + kAlertEncoded);
  // A delivered message with kDrop leaves no trace in the log at any level.
  EXPECT_TRUE(log_.records().empty()) << log_.dump();
}

// The scheduler's form logs every answer body at info; an answer that is not a delivered
// message is an error record in both forms.
TEST_F(SendTelegramTest, AnswerBodyIsLoggedAtInfoOrDroppedAndAFailureAtError) {
  const std::string not_found = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})";
  const std::string not_found_error =
      "send_telegram failed: HTTP 400: Bad Request: chat not found; not retried; alert: text";
  // In the case that is not UTF-8, 0xff and 0xc3 are malformed, the latter because "(" is no
  // continuation byte. They are logged as the visible text \xff and \xc3, while the valid bytes e4
  // ba ac stay as 京. Such a body is not valid JSON either, so the 200 is also reported as a
  // failure.
  const struct {
    const char* label;
    int status;
    std::string body;
    TelegramAnswer mode;
    std::vector<std::string> info;
    std::vector<std::string> errors;
  } cases[] = {
      {"sent, logged", 200, R"({"ok":true})", TelegramAnswer::kLog, {R"({"ok":true})"}, {}},
      {"sent, dropped", 200, R"({"ok":true})", TelegramAnswer::kDrop, {}, {}},
      {"error answer, logged", 400, not_found, TelegramAnswer::kLog, {not_found}, {not_found_error}},
      {"error answer, dropped", 400, not_found, TelegramAnswer::kDrop, {}, {not_found_error}},
      {"empty answer: no empty info record", 404, "", TelegramAnswer::kLog, {},
       {"send_telegram failed: HTTP 404: empty answer; not retried; alert: text"}},
      {"answer that echoes the token", 200, std::string(R"({"ok":true,"bot":")") + kToken + "\"}",
       TelegramAnswer::kLog, {R"({"ok":true,"bot":"<redacted>"})"}, {}},
      {"answer that is not UTF-8, logged as UTF-8", 200, "{\"ok\":\"\xff\xc3(东\xe4\xba\xac\"}",
       TelegramAnswer::kLog, {R"({"ok":"\xff\xc3(东京"})"},
       {R"(send_telegram failed: HTTP 200: answer without a description: '{"ok":"\xff\xc3(东京"}'; not retried; )"
        "alert: text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A capture of its own for each case, so that the exact lists below do not contain the records
    // of earlier cases.
    LogCapture log;
    // By value: the stub's threads are not seen to end their reads before the table goes.
    api_.set_handler([status = c.status, body = c.body](const HttpStub::Request&) {
      HttpStub::Answer a;
      a.status = status;
      a.body = body;
      a.content_type = "application/json";
      return a;
    });
    send_telegram(target_at(api_.base_url()), c.mode, "text", time_);
    EXPECT_EQ(log.messages(log4cplus::INFO_LOG_LEVEL), c.info);
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL), c.errors);
    // The two lists are the whole log: a record at any other level, such as a warning, would make
    // this count differ.
    EXPECT_EQ(log.records().size(), c.info.size() + c.errors.size()) << log.dump();
  }
  expect_token_absent();
}

TEST_F(SendTelegramTest, FailedRequestLogsOneErrorAndReturns) {
  struct Unreachable {
    // Keeps the server running for as long as the address is in use. A shared_ptr<void> still
    // destroys the object as the type it was made with, so one field can hold either kind of
    // server, or none.
    std::shared_ptr<void> server;
    std::string api_base;
  };
  HttpStub::Answer cut_short;
  cut_short.body = std::string(64, 'x');
  cut_short.truncated = true;

  const struct {
    const char* label;
    // A function, so that each server is started only when its case runs.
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
         // With a loopback address of its own the listener can take the fixed port 12000 without
         // meeting another test's server.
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
    // The stop comes before the call and the address is that of the working stub, so only the stop
    // can explain the failure; the empty request list at the end shows that nothing was sent.
    if (c.stop_first) time.request_stop();
    const Unreachable api = c.api();

    // The short limits keep the case without an answer quick, and the 300 ms appear in its
    // expected message.
    send_telegram(target_at(api.api_base), TelegramAnswer::kLog, kAlert, time, {milliseconds(300), milliseconds(300)});

    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << log.dump();
    EXPECT_EQ(records[0].level, log4cplus::ERROR_LOG_LEVEL);
    const std::string& message = records[0].message;
    // The alert is repeated in the error record, so its text can still be read from the log when
    // it was not delivered.
    const std::string fate = std::string("; not retried; alert: ") + kAlert;
    EXPECT_EQ(message.rfind("send_telegram failed: ", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(fate)) << message;
    if (!c.description.empty()) {
      EXPECT_EQ(message, "send_telegram failed: " + c.description + fate);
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
  // All calls must have returned before the requests are counted.
  for (auto& t : threads) t.join();

  std::vector<std::string> queries;
  for (const auto& r : api_.requests()) queries.push_back(r.query);
  // The threads arrive in no fixed order. Sorting as text matches the numeric order of the
  // expected list only while the numbers have one digit: "alert%2010" would sort before
  // "alert%202".
  std::sort(queries.begin(), queries.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kThreads; ++i) expected.push_back("chat_id=-100123&text=alert%20" + std::to_string(i));
  EXPECT_EQ(queries, expected);
  EXPECT_TRUE(log_.records().empty()) << log_.dump();
}


// Telegram counts a message in UTF-16 code units: a character past U+FFFF is two of them.
TEST(TelegramMessageTest, LengthIsCountedInUtf16Units) {
  // The last case counts three: "a", the byte 0xff, and 0xe8, which starts a three-byte character
  // that never comes. The Chinese case has six characters, the full-width colon and a digit, so
  // eight.
  const struct {
    const char* label;
    std::string text;
    std::size_t units;
  } cases[] = {
      {"empty", "", 0},
      {"ASCII", "node down", 9},
      {"Chinese and a full-width colon", "不通节点数量：6", 8},
      {"an emoji past U+FFFF", "😀", 2},
      {"an ellipsis", "…", 1},
      {"malformed bytes, one each", "a\xff\xe8", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf16_length(c.text), c.units);
  }
}

TEST(TelegramMessageTest, AnAlertTooLongIsCutBetweenCharactersWithAnEllipsis) {
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += piece;
    return text;
  };
  // The mark takes one unit, so at most 4,095 are left for text. With 4,094 letters and an emoji
  // the pair would end at 4,096, so it is dropped whole and the result is 4,095 units long. With
  // 4,093 letters it ends at 4,095 and stays. For emoji only, 2,047 pairs make 4,094 units, and
  // another pair would not fit.
  const struct {
    const char* label;
    std::string text;
    std::string fitted;
  } cases[] = {
      {"exactly the limit stays whole", std::string(4096, 'a'), std::string(4096, 'a')},
      {"one over is cut to 4,095 and the mark", std::string(4097, 'a'), std::string(4095, 'a') + "…"},
      {"Chinese, three bytes a unit", repeat("节", 5000), repeat("节", 4095) + "…"},
      {"a surrogate pair that would straddle the cut is left out whole",
       std::string(4094, 'a') + "😀" + "b", std::string(4094, 'a') + "…"},
      {"a surrogate pair that ends at the cut is kept", std::string(4093, 'a') + "😀" + "bb",
       std::string(4093, 'a') + "😀" + "…"},
      {"emoji only", repeat("😀", 3000), repeat("😀", 2047) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string fitted = fit_message_limit(c.text);
    EXPECT_EQ(fitted, c.fitted);
    EXPECT_LE(utf16_length(fitted), kTelegramMessageLimit);
    // Half a character would leave malformed bytes, which the escaping would rewrite; text that
    // comes back unchanged holds only whole characters.
    EXPECT_EQ(escape_malformed_utf8(fitted), fitted) << "a character was cut";
  }
}

}  // namespace
}  // namespace murvo
