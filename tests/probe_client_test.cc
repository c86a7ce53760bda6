/*
 * Checks the client that asks a probe service to test a page and later fetches the result, along
 * with the Telegram alert sent when a probe cannot be created. Loopback stubs play both services,
 * and the fixture's settings point at them. murvo_task must encode the page as one query value and
 * pass back whatever JSON arrives; if it gets none, it alerts and answers with error_code 1,
 * unless a stop was requested. get_result turns a task id into one path segment and throws when
 * there is no usable answer, without alerting.
 */
#include "murvonode/probe_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <log4cplus/loglevel.h>

#include <thread>

#include "common/text_render.h"
#include "murvonode/notifier.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/http_stub.h"
#include "tests/support/log_capture.h"
#include "tests/support/net.h"
#include "tests/support/raw_http_capture.h"

namespace murvonode {
namespace {

using murvo::testing::FakeTimeSource;
using murvo::testing::HttpStub;
using murvo::testing::LogCapture;
using Strings = std::vector<std::string>;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kHealthPage = "http://203.0.113.7:12000/check.html";
// Bounds the failure cases, so that an answer which never completes ends its test within seconds.
constexpr murvo::HttpTimeouts kShortTimeouts{std::chrono::seconds(2), std::chrono::seconds(5)};

// Written out again here, so that a changed or reordered built-in list fails.
constexpr std::string_view kEveryLocation =
    "6,7,8,12,13,14,19,20,24,25,26,30,31,32,36,37,38,42,43,48,49,54,55,60,61,62,66,67,72,73,74,79,80,84,85,86,90,"
    "91,92,96,97,98,102,103,104,108,110,114,115,116,121,122,126,127,128,132,133,134,138,139,144,145,146,150,151,"
    "152,156,157,162,163,164,168,169,174,180,181,80044,80046,80047,80053,80090";

// Fields beyond status and body keep their defaults; a case that needs a cut-off answer sets
// truncated on the returned object.
HttpStub::Answer reply(int status, std::string body) {
  HttpStub::Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// Undoes percent-encoding with the HTTP library's own parser, so tests can compare plain text. The
// function lives in the library's detail namespace and may change with a library upgrade.
httplib::Params decoded_query(const HttpStub::Request& request) {
  httplib::Params params;
  httplib::detail::parse_query_text(request.query, params);
  return params;
}

// A probe service and a Telegram API on loopback, and the settings that point at them. Every test
// ends by checking that the probe key reached no log record.
class ProbeClientTest : public ::testing::Test {
 protected:
  // Starts every test from working services, so a test changes just the setting it is about. The
  // body runs after all members exist, which is why the stubs' base URLs can be read here.
  ProbeClientTest() {
    settings_.chat_id = -100123;
    // One empty item, not an empty list: the form an empty setting takes once it is split at
    // commas.
    settings_.bad_nodes = {""};
    settings_.key = kKey;
    settings_.bot_token = "1:bot-secret";
    settings_.probe_api = probe_.base_url();
    settings_.telegram_api = telegram_.base_url();
    answer_with(200, R"({"error_code":0,"data":{"id":1}})");
    take_alerts(telegram_);
  }

  // Anything but a delivered message would be a failed alert, logged at error level.
  static void take_alerts(HttpStub& telegram) {
    telegram.set_handler([](const HttpStub::Request&) { return reply(200, R"({"ok":true})"); });
  }

  void TearDown() override { EXPECT_FALSE(log_.contains(kKey)) << log_.dump(); }

  void answer_with(int status, std::string body) {
    // Captures status and body by value, because the stub keeps the handler long after this call
    // has returned.
    probe_.set_handler([status, body](const HttpStub::Request&) { return reply(status, body); });
  }

  Strings alerts() const {
    Strings texts;
    // Expects a text parameter in every request the Telegram stub received; find() is dereferenced
    // without a check.
    for (const auto& r : telegram_.requests()) texts.push_back(decoded_query(r).find("text")->second);
    return texts;
  }

  Settings settings_;
  FakeTimeSource time_;
  LogCapture log_;
  HttpStub probe_;
  HttpStub telegram_;
};

TEST_F(ProbeClientTest, TaskAsksForEveryLocationNotLeftOut) {
  const std::string every(kEveryLocation);
  // node_ids is the expected list on the wire. Leaving out both ends cuts "6," (2 characters) from
  // the front and ",80090" (6 characters) from the back. Items are compared as exact text, so " 7"
  // does not remove 7.
  struct Case {
    const char* label;
    Strings bad_nodes;
    std::string node_ids;
  } cases[] = {
      {"empty setting leaves none out", {""}, every},
      {"first and last left out", {"6", "80090"}, every.substr(2, every.size() - 2 - 6)},
      {"an item with a blank matches no id", {"6", " 7"}, every.substr(2)},
      {"an unknown id leaves none out", {"99999", "0"}, every},
      {"all left out", murvo::split_at_commas(kEveryLocation), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh stub for each case, so the request count starts at zero and must end at exactly one.
    HttpStub probe;
    probe.set_handler([](const HttpStub::Request&) { return reply(200, R"({"error_code":0})"); });
    settings_.probe_api = probe.base_url();
    settings_.bad_nodes = c.bad_nodes;

    // The client is built after the settings have been changed for this case, so it sees the new
    // service address and exclusions.
    const auto answer = ProbeClient(settings_, time_, kShortTimeouts).murvo_task(kHealthPage);

    EXPECT_EQ(murvo::render(answer), "{'error_code': 0}");
    const auto requests = probe.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // Compares the complete target, which fixes the parameter order as well. The page address
    // appears unencoded because ':' and '/' are kept in the host value.
    EXPECT_EQ(requests[0].target, "/v3/task/create/curl?key=" + std::string(kKey) + "&node_ids=" + c.node_ids +
                                      "&host=" + kHealthPage);
  }
  // Commas plus one gives the number of ids, a guard against an accidental edit of the list above.
  EXPECT_EQ(std::count(every.begin(), every.end(), ',') + 1, 81);
}

TEST_F(ProbeClientTest, ProbedAddressTravelsAsOneQueryValue) {
  // Without encoding, "x&key=other#frag" would add a second key parameter and lose everything
  // after '#'. A percent sign is itself encoded, so "%20" in the input travels as "%2520" and
  // decodes back to "%20" rather than to a blank.
  struct Case {
    const char* label;
    std::string host;
    std::string encoded;  // as it appears on the wire
  } cases[] = {
      {"health page address as written", kHealthPage, kHealthPage},
      {"URL with a query of its own", "http://n.example/x?a=1&b=2", "http://n.example/x?a%3D1%26b%3D2"},
      {"parameter-like text", "x&key=other#frag", "x%26key%3Dother%23frag"},
      {"plus, percent, semicolon and blank", "a+b%20c;d e", "a%2Bb%2520c%3Bd%20e"},
      {"kept punctuation", "u@h!$'()*,-._~:/?", "u@h!$'()*,-._~:/?"},
      {"other printable ASCII", "\"<>[\\]^`{|}", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {"control characters and UTF-8", "a\r\n\x7f节点", "a%0D%0A%7F%E8%8A%82%E7%82%B9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A raw capture, since a strict server refuses the second "?" that a node URL brings along.
    murvo::testing::RawHttpCapture probe(R"({"error_code":0})");
    settings_.probe_api = probe.base_url();
    (void)ProbeClient(settings_, time_, kShortTimeouts).murvo_task(c.host);

    const std::string target = probe.target();
    // Cuts at the first '?', which starts the query; later ones belong to the host value, where
    // '?' is kept as it is.
    const std::string query = target.substr(target.find('?') + 1);
    // Host is the last parameter, so everything after "&host=" (6 characters) is its encoded form.
    EXPECT_EQ(query.substr(query.rfind("&host=") + 6), c.encoded);
    httplib::Params params;
    httplib::detail::parse_query_text(query, params);
    // Exactly key, node_ids and host. A fourth would mean that part of the page address had been
    // read as a parameter.
    EXPECT_EQ(params.size(), 3u);
    EXPECT_EQ(params.count("key"), 1u);
    EXPECT_EQ(params.find("key")->second, kKey);
    ASSERT_EQ(params.count("host"), 1u);
    EXPECT_EQ(params.find("host")->second, c.host);
  }
}

TEST_F(ProbeClientTest, AnyJsonAnswerIsReturnedAsItCameWhateverTheStatus) {
  // Both the HTTP status and error_code signal failure, yet the answer is JSON, so it belongs to
  // the caller and raises no alert. Having zeta before alpha shows that members keep their order
  // of arrival.
  answer_with(500, R"({"zeta":1,"error_code":5,"alpha":[1,"节点",null]})");
  const auto answer = ProbeClient(settings_, time_, kShortTimeouts).murvo_task(kHealthPage);
  EXPECT_EQ(murvo::render(answer), "{'zeta': 1, 'error_code': 5, 'alpha': [1, '节点', None]}");
  EXPECT_TRUE(alerts().empty());
  EXPECT_TRUE(log_.messages(log4cplus::ERROR_LOG_LEVEL).empty()) << log_.dump();
}

TEST_F(ProbeClientTest, FailedCreationIsAlertedAndAnsweredWithErrorCodeOne) {
  // description is a part of the expected log message; where it is empty any message will do. The
  // oversized body is valid JSON two bytes over the limit, and the deep one is balanced brackets,
  // so size and nesting alone are what get them refused.
  struct Case {
    const char* label;
    int status;
    std::string body;
    bool truncated;
    bool unreachable;
    std::string description;
  } cases[] = {
      {"HTML page", 200, "<html>down for maintenance</html>", false, false, "is not JSON"},
      {"empty body", 502, "", false, false, "(HTTP 502) is not JSON"},
      {"body over 1 MiB", 200, "[" + std::string(murvo::kMaxAnswerBody, ' ') + "]", false, false,
       "answer body over 1048576 bytes"},
      {"nested 100000 levels deep", 200, std::string(100000, '[') + std::string(100000, ']'), false, false,
       "(HTTP 200) is nested deeper than 64 levels"},
      {"answer cut short", 200, R"({"error_code":0,"data":{"id":1}})", true, false, ""},
      {"service unreachable", 200, "", false, true, "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A capture and a Telegram stub of its own for each case, so that exactly one error and one
    // alert can be demanded every time round.
    LogCapture log;
    HttpStub telegram;
    take_alerts(telegram);
    settings_.telegram_api = telegram.base_url();
    probe_.set_handler([&c](const HttpStub::Request&) {
      HttpStub::Answer answer = reply(c.status, c.body);
      answer.truncated = c.truncated;
      return answer;
    });
    // An unused port has no listener, so the connection is refused at once instead of running into
    // the timeout.
    settings_.probe_api =
        c.unreachable ? "http://127.0.0.1:" + std::to_string(murvo::testing::unused_local_port()) : probe_.base_url();

    const auto answer = ProbeClient(settings_, time_, kShortTimeouts).murvo_task(kHealthPage);

    EXPECT_EQ(murvo::render(answer), "{'error_code': 1}");
    const auto sent = telegram.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The alert is the page address followed directly by the fixed text, with no separator and no
    // technical cause. The cause goes to the log.
    EXPECT_EQ(decoded_query(sent[0]).find("text")->second, std::string(kHealthPage) + "检查失败");
    const Strings errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(errors.size(), 1u) << log.dump();
    EXPECT_EQ(errors[0].rfind(std::string("murvo_task ") + kHealthPage + " failed: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.description), std::string::npos) << errors[0];
    // The request URL contains the key, so an error text quoting that URL would leak it. TearDown
    // looks only at the fixture's capture, not at this local one.
    EXPECT_FALSE(log.contains(kKey)) << log.dump();
  }
}

TEST_F(ProbeClientTest, StopRequestIsNoFailedCreation) {
  // Requested before the call, so the attempt is aborted. Shutdown is not a fault of the service:
  // the exception passes through instead of becoming error_code 1 with an alert.
  time_.request_stop();
  ProbeClient client(settings_, time_, kShortTimeouts);
  try {
    (void)client.murvo_task(kHealthPage);
    ADD_FAILURE() << "no exception";
  } catch (const murvo::HttpError& e) {
    EXPECT_EQ(e.failure(), murvo::HttpFailure::kAborted);
  }
  EXPECT_TRUE(alerts().empty());
  EXPECT_TRUE(log_.messages(log4cplus::ERROR_LOG_LEVEL).empty()) << log_.dump();
}

TEST_F(ProbeClientTest, ResultIsFetchedByTaskIdAsOnePathSegment) {
  struct Case {
    const char* label;
    // The id is taken as the JSON value the service returned, either a whole number or text.
    // 18446744073709551615 is the largest 64-bit unsigned value; passing it through a signed
    // integer or a double would change its digits.
    nlohmann::ordered_json id;
    std::string segment;
  } cases[] = {
      {"whole number in decimal", 123, "123"},
      {"largest unsigned", 18446744073709551615u, "18446744073709551615"},
      {"negative", -5, "-5"},
      {"text", "a1-b_2.c~", "a1-b_2.c~"},
      {"text with a path and a query", "../x?key=1#", "..%2Fx%3Fkey%3D1%23"},
      {"dot-dot", "..", "%2E%2E"},
      {"blank and UTF-8", "a b节", "a%20b%E8%8A%82"},
  };
  // One stub serves all cases, so the newest request is the one to inspect, and the total at the
  // end shows one request per id. The ".." id is encoded although dots elsewhere are not, because
  // a bare dot-dot segment would climb out of the path.
  answer_with(200, R"({"done":true,"list":[{"node_name":"北京","http_code":200}]})");
  ProbeClient client(settings_, time_, kShortTimeouts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = client.get_result(c.id);
    EXPECT_EQ(murvo::render(result), "{'done': True, 'list': [{'node_name': '北京', 'http_code': 200}]}");
    EXPECT_EQ(probe_.requests().back().target, "/v3/task/curl/" + c.segment + "?key=" + kKey);
  }
  EXPECT_EQ(probe_.requests().size(), std::size(cases));
}

TEST_F(ProbeClientTest, ResultThatCannotBeFetchedThrows) {
  // Transport failures and oversized bodies surface as HttpError, while unusable content and
  // unusable ids surface as ProbeError. An id that is neither a whole number nor non-empty text is
  // refused before any request goes out, which requested = false verifies.
  struct Case {
    const char* label;
    nlohmann::ordered_json id;
    std::string body;
    bool truncated;
    bool http_error;  // else ProbeError
    bool requested;
  } cases[] = {
      {"HTML page", 1, "<html></html>", false, false, true},
      {"body over 1 MiB", 1, "[" + std::string(murvo::kMaxAnswerBody, ' ') + "]", false, true, true},
      {"nested 100000 levels deep", 1, std::string(100000, '[') + std::string(100000, ']'), false, false, true},
      {"answer cut short", 1, R"({"done":true,"list":[]})", true, true, true},
      {"id is a fraction", 1.5, "{}", false, false, false},
      {"id is a boolean", true, "{}", false, false, false},
      {"id is null", nullptr, "{}", false, false, false},
      {"id is an object", nlohmann::ordered_json::object(), "{}", false, false, false},
      {"id is empty text", "", "{}", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpStub probe;
    probe.set_handler([&c](const HttpStub::Request&) {
      HttpStub::Answer answer = reply(200, c.body);
      answer.truncated = c.truncated;
      return answer;
    });
    settings_.probe_api = probe.base_url();
    ProbeClient client(settings_, time_, kShortTimeouts);
    if (c.http_error) {
      EXPECT_THROW((void)client.get_result(c.id), murvo::HttpError);
    } else {
      EXPECT_THROW((void)client.get_result(c.id), ProbeError);
    }
    EXPECT_EQ(probe.requests().size(), c.requested ? 1u : 0u);
  }
  EXPECT_TRUE(alerts().empty());
}

TEST_F(ProbeClientTest, SchedulerAlertGoesToTheChatIdInPlainDecimal) {
  // setting is the text in the configuration file, written the number expected in the URL. The id
  // is parsed as a signed 64-bit integer and printed again, so "007" becomes 7 and "+42" loses its
  // sign; the last case is the lowest such integer.
  struct Case {
    const char* label;
    std::string setting;
    std::string written;
  } cases[] = {
      {"group id", "-1001234567890", "-1001234567890"},
      {"leading zeros", "007", "7"},
      {"plus sign", "+42", "42"},
      {"most negative", "-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpStub telegram;
    // Telegram refuses each message here. The refusal must be logged and not thrown, since an
    // exception leaving a worker thread would end the process.
    telegram.set_handler([](const HttpStub::Request&) { return reply(400, R"({"ok":false})"); });
    settings_.telegram_api = telegram.base_url();
    settings_.chat_id =
        murvo::SettingsFile::parse("[main]\nchat_id = " + c.setting + "\n", "config.conf").whole_number("main", "chat_id");
    LogCapture log;

    // Several workers alert at once.
    std::vector<std::thread> workers;
    // The workers share the settings and the time source by reference, which stays valid because
    // all of them are joined before the next case changes the settings.
    for (int i = 0; i < 4; ++i) workers.emplace_back([&] { send_telegram(settings_, time_, "节点 a&b"); });
    for (auto& w : workers) w.join();

    const auto sent = telegram.requests();
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& r : sent) {
      EXPECT_EQ(r.target, "/bot1:bot-secret/sendmessage?chat_id=" + c.written + "&text=%E8%8A%82%E7%82%B9%20a%26b");
    }
    // One record of the refused answer per message: four sends, four records, none lost to the
    // concurrent use.
    EXPECT_EQ(log.count(R"({"ok":false})"), 4) << log.dump();
  }
}

}  // namespace
}  // namespace murvonode
