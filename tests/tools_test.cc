// The stand-ins for the probe service and the Telegram Bot API, served on ephemeral ports and
// called over real HTTP, with their fetches going to real health pages.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/telegram.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/health_page.h"
#include "tests/support/http_stub.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/probe_standin/probe_standin.h"
#include "tools/telegram_standin/telegram_standin.h"

namespace {

using murvo::HttpClient;
using murvo::percent_encode;
using murvo::standin::Output;
using murvo::standin::ProbeOptions;
using murvo::standin::ProbeStandin;
using murvo::standin::TelegramOptions;
using murvo::standin::TelegramStandin;
using murvo::testing::FakeTimeSource;
using murvo::testing::HealthPage;
using murvo::testing::HttpStub;
using murvo::testing::unique_loopback_address;
using nlohmann::json;

constexpr const char* kKey = "probe-key-0123456789";
constexpr const char* kToken = "12345:secret-bot-token";

// Collects what a stand-in prints, from whichever thread it prints.
class Printed {
 public:
  Output output() {
    return [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += text;
    };
  }
  // Returns a copy made under the lock, because a server thread may be appending at the same
  // moment.
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

struct Reply {
  long status = 0;
  json body;
};

// Each call uses a client of its own. A body that is not JSON makes json::parse throw, which fails
// the test, so error answers have to be JSON as well.
Reply call(const std::string& url) {
  FakeTimeSource time;
  HttpClient client(time);
  const auto response = client.get(url, {std::chrono::seconds(5), std::chrono::seconds(5)});
  return {response.status, json::parse(response.body)};
}

class ProbeStandinTest : public ::testing::Test {
 protected:
  // Can be called again within a test: the key and the fetch timeout are set here whatever the
  // caller chose, and base_ then points at the new server.
  void start(ProbeOptions options) {
    options.key = kKey;
    options.fetch_timeout = std::chrono::seconds(2);
    standin_.reset();
    standin_ = std::make_unique<ProbeStandin>(std::move(options), time_, log_.output());
    // Port 0 lets the system choose a free port, which start() returns.
    base_ = "http://127.0.0.1:" + std::to_string(standin_->server().start({"127.0.0.1", 0}));
  }

  // The host is encoded because it is a whole address with delimiters of its own; the ids go in as
  // written. If the task is refused, there is no id to convert and get() throws, so the test ends
  // here.
  std::int64_t create(const std::string& host, const std::string& node_ids = "6,7,8") {
    auto reply = call(base_ + "/v3/task/create/curl?key=" + kKey + "&node_ids=" + node_ids +
                            "&host=" + percent_encode(host));
    EXPECT_EQ(reply.body["error_code"], 0) << reply.body;
    return reply.body["data"]["id"].get<std::int64_t>();
  }

  json result(std::int64_t id) { return call(base_ + "/v3/task/curl/" + std::to_string(id) + "?key=" + kKey).body; }

  // The fetches take milliseconds; the deadline only keeps a broken stand-in from hanging the test.
  json result_when_done(std::int64_t id) {
    // Measured on the real clock, since the fetches are real and time_ does not move by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    json body = result(id);
    while (body["done"] != true && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      body = result(id);
    }
    // After the deadline this is the last unfinished answer, which the caller's own check then
    // rejects and prints.
    return body;
  }

  // Until a task's line is printed, which happens once all its fetches have ended.
  void wait_for_line_of(std::int64_t id) {
    // The blank at the end keeps "task 1 " from matching the line of task 12.
    const std::string start = "task " + std::to_string(id) + " ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (log_.text().find(start) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A failing ASSERT returns from this helper only; the calling test goes on.
    ASSERT_NE(log_.text().find(start), std::string::npos) << log_.text();
  }

  HealthPage up_{unique_loopback_address()};  // a node's page answering 200
  FakeTimeSource time_;
  Printed log_;
  // Declared after time_ and log_ and therefore destroyed before them, so its threads never use a
  // clock or a log that is gone.
  std::unique_ptr<ProbeStandin> standin_;
  std::string base_;
};

TEST_F(ProbeStandinTest, EachLocationRecordsTheStatusItReallyGot) {
  HealthPage failing(unique_loopback_address());
  failing.set_status(503);
  const std::string nothing_there = "http://" + unique_loopback_address() + ":12000/check.html";
  ProbeOptions options;
  options.locations = 3;
  start(options);

  struct Case {
    const char* label;
    std::string host;
    long http_code;
    const HealthPage* page;
    int page_hits;
  } cases[] = {
      {"page answering 200", up_.url(), 200, &up_, 3},
      {"page answering 503", failing.url(), 503, &failing, 3},
      {"nothing listening", nothing_there, 0, nullptr, 0},
      {"not an http address", "ftp://" + up_.url().substr(7), 0, &up_, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The page up_ serves two of the cases, so only the difference in its hits counts.
    const int hits_before = c.page ? c.page->hits() : 0;

    // Four ids for three locations: the fourth must be ignored.
    auto body = result_when_done(create(c.host, "6,7,8,9"));

    ASSERT_EQ(body["done"], true) << body;
    ASSERT_EQ(body["list"].size(), 3u) << body;
    std::set<std::string> names;
    for (std::size_t i = 0; i < 3; ++i) {
      auto& entry = body["list"][i];
      // Ids are strings in the answer, so the first entry is "6" and not the number 6.
      EXPECT_EQ(entry["node_id"], std::to_string(6 + i)) << entry;
      ASSERT_TRUE(entry["node_name"].is_string()) << entry;
      names.insert(entry["node_name"].get<std::string>());
      EXPECT_EQ(entry["http_code"], c.http_code) << entry;
    }
    EXPECT_EQ(names.size(), 3u) << "each location has a name of its own: " << body;
    if (c.page) {
      EXPECT_EQ(c.page->hits() - hits_before, c.page_hits);
    }
  }
  EXPECT_EQ(log_.text().find(kKey), std::string::npos) << log_.text();
}

TEST_F(ProbeStandinTest, TheAddressIsDecodedExactlyOnce) {
  HttpStub page;
  page.set_handler([](const HttpStub::Request&) {
    HttpStub::Answer answer;
    // A status other than the usual 200, so that the recorded one can only come from this page.
    answer.status = 204;
    return answer;
  });
  ProbeOptions options;
  options.locations = 1;
  start(options);

  // create() encodes the address again, so "%2520" travels as "%252520". Decoding once restores
  // "%2520"; decoding twice would give "%20" and request another page.
  auto body = result_when_done(create(page.base_url() + "/check.html?v=a%2520b"));

  ASSERT_EQ(body["list"].size(), 1u) << body;
  EXPECT_EQ(body["list"][0]["http_code"], 204);
  ASSERT_EQ(page.requests().size(), 1u);
  EXPECT_EQ(page.requests()[0].target, "/check.html?v=a%2520b");
}

TEST_F(ProbeStandinTest, LocationsComeFromTheFirstIdsOrBuiltInOnes) {
  struct Case {
    const char* label;
    std::string node_ids;
    int locations;
    std::vector<std::string> ids;  // empty: any ids, as many as there are locations
  } cases[] = {
      {"first ids of a longer list", "6,7,8,9", 3, {"6", "7", "8"}},
      {"fewer ids than locations", "6,7", 5, {"6", "7"}},
      {"empty items skipped", "6,,7", 2, {"6", "7"}},
      {"no ids", "", 3, {}},
      {"more locations than city names", "", 12, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProbeOptions options;
    options.locations = c.locations;
    start(options);

    auto body = result_when_done(create(up_.url(), c.node_ids));

    const std::size_t expected = c.ids.empty() ? static_cast<std::size_t>(c.locations) : c.ids.size();
    ASSERT_EQ(body["list"].size(), expected) << body;
    std::set<std::string> ids;
    std::set<std::string> names;
    for (std::size_t i = 0; i < expected; ++i) {
      auto& entry = body["list"][i];
      if (!c.ids.empty()) {
        EXPECT_EQ(entry["node_id"], c.ids[i]);
      }
      ids.insert(entry["node_id"].get<std::string>());
      names.insert(entry["node_name"].get<std::string>());
      EXPECT_EQ(entry["http_code"], 200);
    }
    // A set drops duplicates, so its size equals the number of entries only when all ids differ.
    EXPECT_EQ(ids.size(), expected) << body;
    EXPECT_EQ(names.size(), expected) << body;
    EXPECT_EQ(names.count(""), 0u) << body;
  }
}

TEST_F(ProbeStandinTest, RefusesWrongKeysMissingHostsAndUnknownTasks) {
  start(ProbeOptions{});
  // A real task, so that the result calls with a wrong key or none are refused for the key and not
  // for an unknown id.
  const std::int64_t id = create(up_.url());
  const std::string task = "/v3/task/curl/" + std::to_string(id);
  const std::string host = "&host=" + percent_encode(up_.url());

  // Refusals by the service come as HTTP 200 with an error_code in the body: 1 for the key, 2 for
  // the host and 3 for the task. Only an unknown path is an HTTP 404. The key with an "x" added
  // shows that a matching beginning is not enough.
  struct Case {
    const char* label;
    std::string target;
    long status;
    int error_code;
  } cases[] = {
      {"create with a wrong key", "/v3/task/create/curl?key=wrong&node_ids=6" + host, 200, 1},
      {"create without a key", "/v3/task/create/curl?node_ids=6" + host, 200, 1},
      {"result with a wrong key", task + "?key=" + std::string(kKey) + "x", 200, 1},
      {"result without a key", task, 200, 1},
      {"create without a host", "/v3/task/create/curl?key=" + std::string(kKey) + "&node_ids=6", 200, 2},
      {"create with an empty host", "/v3/task/create/curl?key=" + std::string(kKey) + "&node_ids=6&host=", 200, 2},
      {"unknown task", "/v3/task/curl/" + std::to_string(id + 1000) + "?key=" + kKey, 200, 3},
      {"task id that is no number", "/v3/task/curl/abc?key=" + std::string(kKey), 200, 3},
      {"unknown path", "/v3/task/delete/" + std::to_string(id) + "?key=" + kKey, 404, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = call(base_ + c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body["error_code"], c.error_code) << reply.body;
    EXPECT_TRUE(reply.body["message"].is_string()) << reply.body;
  }
  wait_for_line_of(id);
  EXPECT_EQ(result(id)["done"], true) << "the refused calls left the task alone";
}

TEST_F(ProbeStandinTest, ResultIsDoneFromTheConfiguredCallOn) {
  ProbeOptions options;
  options.locations = 2;
  options.done_after = 3;
  start(options);
  const std::int64_t id = create(up_.url());
  // Waits by the printed line and not by result(), because each result call would use up one of
  // the three being counted. The fetches have ended from here on, so only the count can hold the
  // result back.
  wait_for_line_of(id);

  for (int call_number = 1; call_number <= 4; ++call_number) {
    SCOPED_TRACE("result call " + std::to_string(call_number));
    auto body = result(id);
    EXPECT_EQ(body["error_code"], 0);
    EXPECT_EQ(body["done"], call_number >= 3) << body;
    // Before the third call the list is empty too, so a caller never sees results in an answer
    // that is not done.
    EXPECT_EQ(body["list"].size(), call_number >= 3 ? 2u : 0u) << body;
  }
}

// With room for two tasks, the third create pushes out the first, which then gets error 3 like an
// id that never existed. The two newer ones must still run to their end.
TEST_F(ProbeStandinTest, ForgetsTheOldestTasksBeyondItsBound) {
  ProbeOptions options;
  options.locations = 1;
  options.max_tasks = 2;
  start(options);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(create(up_.url()));

  EXPECT_EQ(result(ids[0])["error_code"], 3);
  EXPECT_EQ(result_when_done(ids[1])["done"], true);
  EXPECT_EQ(result_when_done(ids[2])["done"], true);
}

class TelegramStandinTest : public ::testing::Test {
 protected:
  std::string start(bool colour) {
    standin_.reset();
    standin_ = std::make_unique<TelegramStandin>(TelegramOptions{.token = kToken, .colour = colour}, printed_.output(),
                                                 notices_.output());
    return "http://127.0.0.1:" + std::to_string(standin_->server().start({"127.0.0.1", 0}));
  }

  // Messages and notices are collected apart, so a test can tell that a refused call printed no
  // message while it did cause a notice.
  Printed printed_;
  Printed notices_;
  std::unique_ptr<TelegramStandin> standin_;
};

TEST_F(TelegramStandinTest, PrintsEachMessageDecodedAndRefusesBadCalls) {
  // Contains line breaks, quotes, multi-byte characters and the query delimiters, so a mistake in
  // decoding changes the printed text.
  const std::string alert = "203.0.113.7 不通节点数量：6 \n 不通区域:['北京', '上海'] &=?+#%";
  const std::string send = std::string("/bot") + kToken + "/sendmessage";
  struct Case {
    const char* label;
    bool colour;
    std::string target;
    long status;
    std::string printed;
    json chat_id;  // null when the answer is an error
  } cases[] = {
      {"multi-line Chinese alert", false, send + "?chat_id=-100123&text=" + percent_encode(alert), 200,
       "[telegram chat -100123]\n" + alert + "\n", -100123},
      {"chat id that is no number", false, send + "?chat_id=@alerts&text=hi", 200, "[telegram chat @alerts]\nhi\n",
       "@alerts"},
      {"method name in mixed case", false, std::string("/bot") + kToken + "/sendMessage?chat_id=5&text=hi", 200,
       "[telegram chat 5]\nhi\n", 5},
      {"bold header for a terminal", true, send + "?chat_id=5&text=hi", 200, "\033[1m[telegram chat 5]\033[0m\nhi\n",
       5},
      {"wrong token", false, "/bot12345:wrong-token/sendmessage?chat_id=5&text=hi", 401, "", nullptr},
      {"no chat id", false, send + "?text=hi", 400, "", nullptr},
      {"no text", false, send + "?chat_id=5", 400, "", nullptr},
      {"empty text", false, send + "?chat_id=5&text=", 400, "", nullptr},
      {"other method", false, std::string("/bot") + kToken + "/getUpdates", 404, "", nullptr},
  };
  // A numeric chat id comes back as a JSON number and a name such as "@alerts" as a string, which
  // the comparison with the typed chat_id checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string base = start(c.colour);
    const std::string printed_before = printed_.text();
    const std::string notices_before = notices_.text();

    auto reply = call(base + c.target);

    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Only the text added by this call is compared, so for a refused call it must be empty.
    EXPECT_EQ(printed_.text().substr(printed_before.size()), c.printed);
    const std::string notices = notices_.text().substr(notices_before.size());
    if (c.chat_id.is_null()) {
      EXPECT_EQ(reply.body["ok"], false) << reply.body;
      EXPECT_EQ(reply.body["error_code"], c.status) << reply.body;
      EXPECT_TRUE(reply.body["description"].is_string()) << reply.body;
    } else {
      EXPECT_EQ(reply.body["ok"], true) << reply.body;
      EXPECT_EQ(reply.body["result"]["chat"]["id"], c.chat_id) << reply.body;
      EXPECT_TRUE(reply.body["result"]["message_id"].is_number_integer()) << reply.body;
      const auto newline = c.printed.find('\n');
      // Takes the message out of the expected print: without the header line and without the final
      // line break. For "[telegram chat 5]\nhi\n" the break is at 17 and the size is 21, so 21 -
      // 17 - 2 = 2 characters remain, "hi". Line breaks inside the message are kept.
      EXPECT_EQ(reply.body["result"]["text"], c.printed.substr(newline + 1, c.printed.size() - newline - 2));
    }
    if (c.status == 401) {
      EXPECT_EQ(reply.body["description"], "Unauthorized");
      // A wrong token is reported in exactly one line, without quoting what the caller sent, since
      // that may be a real token with a typing error.
      EXPECT_EQ(std::count(notices.begin(), notices.end(), '\n'), 1) << notices;
      EXPECT_EQ(notices.find("wrong-token"), std::string::npos) << notices;
    }
    EXPECT_EQ(notices_.text().find(kToken), std::string::npos) << notices;
  }
}

// What a daemon's --check-config asks before it trusts the token and the chat id.
TEST_F(TelegramStandinTest, AnswersTheBotAndTheChatForAConfigurationCheck) {
  const std::string bot = std::string("/bot") + kToken;
  struct Case {
    const char* label;
    std::string target;
    long status;
    json result_id;  // null when the answer is an error
  } cases[] = {
      {"getMe", bot + "/getMe", 200, 1},
      {"getChat of a group", bot + "/getChat?chat_id=-100123", 200, -100123},
      {"getChat of a channel name", bot + "/getchat?chat_id=@alerts", 200, "@alerts"},
      {"getChat without a chat id", bot + "/getChat", 400, nullptr},
      {"getMe with a wrong token", "/bot12345:wrong-token/getMe", 401, nullptr},
  };
  // One server is enough for all cases, because none of these methods changes anything that a
  // later case reads.
  const std::string base = start(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reply = call(base + c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // A null result_id marks a refusal, so "ok" must be true exactly when an id is expected.
    EXPECT_EQ(reply.body["ok"], !c.result_id.is_null()) << reply.body;
    if (!c.result_id.is_null()) {
      EXPECT_EQ(reply.body["result"]["id"], c.result_id) << reply.body;
    }
  }
  EXPECT_EQ(printed_.text(), "") << "no message was sent";
}

// A group chat's limit: past it, 429 with the seconds until the oldest message of the minute
// leaves it; other chats are not held by it.
TEST(TelegramStandinLimitTest, RefusesMessagesBeyondAChatsMinuteWithRetryAfter) {
  FakeTimeSource time;
  Printed printed;
  TelegramStandin standin({.token = kToken, .per_minute = 3, .clock = &time}, printed.output(),
                          [](std::string_view) {});
  const std::string base = "http://127.0.0.1:" + std::to_string(standin.server().start({"127.0.0.1", 0}));
  const auto send = [&](const std::string& chat, const std::string& text) {
    return call(base + "/bot" + kToken + "/sendmessage?chat_id=" + chat + "&text=" + text);
  };
  // Messages are accepted at 0, 10 and 20 s. At 25 s the chat is full until the first one leaves
  // at 60 s, hence 35 s to wait, and 34 s one second later. At 60 s a message fits again, which
  // also shows that the two refused calls were not counted.
  const struct {
    const char* label;
    std::int64_t advance;  // seconds, before the call
    std::string chat;
    long status;
    std::optional<std::int64_t> retry_after;
  } steps[] = {
      {"first", 0, "1", 200, std::nullopt},           {"second", 10, "1", 200, std::nullopt},
      {"third", 10, "1", 200, std::nullopt},          {"fourth within the minute", 5, "1", 429, 35},
      {"another chat", 0, "2", 200, std::nullopt},    {"a second later", 1, "1", 429, 34},
      {"the first has left the minute", 34, "1", 200, std::nullopt},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    // Moves the fake clock; an advance of 0 sends the call at the same moment as the step before.
    ASSERT_TRUE(time.sleep_seconds(step.advance));
    // Numbers the texts m1 to m7, so that the fourth and the seventh can be looked for in the
    // print.
    const auto reply = send(step.chat, "m" + std::to_string(++n));
    EXPECT_EQ(reply.status, step.status) << reply.body;
    if (step.retry_after) {
      EXPECT_EQ(reply.body["parameters"]["retry_after"], *step.retry_after) << reply.body;
      EXPECT_EQ(reply.body["description"], "Too Many Requests: retry after " + std::to_string(*step.retry_after));
      EXPECT_EQ(reply.body["error_code"], 429);
    }
  }
  EXPECT_EQ(standin.rate_limited(), 2u);
  EXPECT_EQ(printed.text().find("m4"), std::string::npos) << "a refused message was printed";
  EXPECT_NE(printed.text().find("m7"), std::string::npos);
}

struct RunOutcome {
  int status;
  std::string out;
  std::string err;
};

using Variables = std::map<std::string, std::string, std::less<>>;

// The returned function holds its own copy of the map, so it stays valid after the argument is
// gone. A name that is not in the map gives nullopt while an empty value gives "", a difference on
// which the error messages depend.
murvo::standin::Environment environment_of(const Variables& variables) {
  return [variables](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// Both secrets present, so a case fails for its command line alone.
const Variables kSecretsSet{{"MURVO_PROBE_KEY", "SECRET"}, {"MURVO_TELEGRAM_TOKEN", "SECRET"}};

// Runs the program's main function inside the test process, with its environment, clock and output
// replaced, so no real variable can affect a case. Unless a case gives its own variables, both
// secrets are set.
RunOutcome run_program(bool probe, const std::vector<std::string>& args, const Variables& variables = kSecretsSet) {
  FakeTimeSource time;
  // A program that starts serving when it should not ends at once instead of hanging the test.
  time.request_stop();
  Printed out;
  Printed err;
  const auto environment = environment_of(variables);
  const int status =
      probe ? murvo::standin::run_probe_standin(args, environment, time, out.output(), err.output())
            : murvo::standin::run_telegram_standin(args, environment, time, false, out.output(), err.output());
  return {status, out.text(), err.text()};
}

// One line break in total and one at the end together mean exactly one complete line. The cases
// use SECRET as the value of their secrets, so the last check covers arguments and variables
// alike.
void expect_one_usage_line(const RunOutcome& outcome) {
  EXPECT_EQ(outcome.status, murvo::standin::kExitUsage);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with("\n")) << outcome.err;
  EXPECT_EQ(outcome.err.find("SECRET"), std::string::npos) << outcome.err;
}

TEST(StandinCommandLineTest, BadArgumentsGiveOneLineAndExitStatus64) {
  struct Case {
    const char* label;
    bool probe;
    std::vector<std::string> args;
    // Cases that leave this out have a valid secret in the environment; an explicit {} means that
    // no variable is set, as in the first case.
    Variables variables = kSecretsSet;
  } cases[] = {
      {"probe without a key", true, {}, {}},
      {"probe with an empty key variable", true, {}, {{"MURVO_PROBE_KEY", ""}}},
      {"probe key file without its value", true, {"--locations", "3", "--key-file"}},
      {"probe with an unknown flag", true, {"--colour", "on"}},
      {"probe with a stray word", true, {"--locations", "3", "SECRET"}},
      {"probe flag given twice", true, {"--key-file", "SECRET", "--key-file", "SECRET"}},
      {"probe with no locations", true, {"--locations", "0"}},
      {"probe with a word for a number", true, {"--threads", "many"}},
      {"probe with a negative delay", true, {"--answer-delay-ms", "-5"}},
      {"probe listen address without a port", true, {"--listen", "127.0.0.1"}},
      {"probe listen port out of range", true, {"--listen", "127.0.0.1:70000"}},
      {"probe with the token's variable only", true, {}, {{"MURVO_TELEGRAM_TOKEN", "SECRET"}}},
      {"telegram without a token", false, {"--listen", "127.0.0.1:0"}, {}},
      {"telegram with a probe flag", false, {"--key-file", "SECRET"}},
      {"telegram with a word for its limit", false, {"--per-minute", "twenty"}},
      {"telegram with a negative delay", false, {"--answer-delay-ms", "-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_one_usage_line(run_program(c.probe, c.args, c.variables));
  }
}

// A secret in an argument is already on display (ps) when the program starts: it can only refuse
// it, say where the secret goes instead, and not print it once more.
TEST(StandinCommandLineTest, ASecretOnTheCommandLineIsRefusedWithTheWayToGiveIt) {
  // The refusal has to win over everything else on the line: an unknown flag, --help, a key file,
  // or a missing value. The environment holds a valid secret in every case, so the argument alone
  // is the reason.
  struct Case {
    const char* label;
    bool probe;
    std::vector<std::string> args;
  } cases[] = {
      {"key and value", true, {"--key", "SECRET"}},
      {"key=value", true, {"--key=SECRET"}},
      {"key without a value", true, {"--locations", "3", "--key"}},
      {"key before another problem", true, {"--key", "SECRET", "--bogus", "1"}},
      {"key beside --help", true, {"--help", "--key", "SECRET"}},
      {"key beside a key file", true, {"--key-file", "/dev/null", "--key=SECRET"}},
      {"token and value", false, {"--token", "SECRET"}},
      {"token=value", false, {"--listen", "127.0.0.1:0", "--token=SECRET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto outcome = run_program(c.probe, c.args);
    expect_one_usage_line(outcome);
    // With the blank after it, the message names the bare flag even when the argument was
    // "--key=SECRET", so the value is not repeated.
    const std::string flag = c.probe ? "--key " : "--token ";
    EXPECT_TRUE(outcome.err.starts_with(std::string(c.probe ? "murvo-probe-standin: " : "murvo-telegram-standin: ") +
                                        flag + "is refused"))
        << outcome.err;
    EXPECT_NE(outcome.err.find(c.probe ? "MURVO_PROBE_KEY" : "MURVO_TELEGRAM_TOKEN"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(c.probe ? "--key-file FILE" : "--token-file FILE"), std::string::npos) << outcome.err;
  }
}

TEST(StandinSecretTest, ReadsTheFileWhenNamedElseTheVariable) {
  // A named file decides alone: an empty one is an error even when the variable is set. One line
  // end is removed, LF or CRLF, while blanks stay. Any other line break, including a lone CR,
  // makes the file more than one line.
  struct Case {
    const char* label;
    // nullopt means that no file is named at all, while "" is a file that exists and is empty.
    std::optional<std::string> file;      // contents of the file named by --key-file
    std::optional<std::string> variable;  // MURVO_PROBE_KEY
    std::string secret;                   // expected; empty when the reading fails
    std::string error_part;
  } cases[] = {
      {"variable", std::nullopt, "env-key", "env-key", ""},
      {"file with a line end", "file-key\n", std::nullopt, "file-key", ""},
      {"file with a CRLF line end", "file-key\r\n", std::nullopt, "file-key", ""},
      {"file without a line end", "file-key", std::nullopt, "file-key", ""},
      {"file before the variable", "file-key\n", "env-key", "file-key", ""},
      {"blanks are part of the secret", " spaced key \n", std::nullopt, " spaced key ", ""},
      {"nothing given", std::nullopt, std::nullopt, "", "no key: set MURVO_PROBE_KEY or give --key-file FILE"},
      {"empty variable", std::nullopt, "", "", "MURVO_PROBE_KEY is empty"},
      {"empty file", "", "env-key", "", "the file holds no key"},
      {"file of a line end only", "\n", std::nullopt, "", "the file holds no key"},
      {"file of two lines", "SECRET-1\nSECRET-2\n", std::nullopt, "", "holds more than one line"},
      {"file with a line break inside", "SECRET-1\rSECRET-2", std::nullopt, "", "holds more than one line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    murvo::testing::TempDir dir;
    std::vector<std::string> args;
    if (c.file) args = {"--key-file", dir.write("probe.key", *c.file)};
    Variables variables;
    if (c.variable) variables.emplace("MURVO_PROBE_KEY", *c.variable);
    murvo::standin::CommandLine line(args);
    try {
      const std::string secret = read_secret(line, murvo::standin::kProbeKeySource, environment_of(variables));
      EXPECT_EQ(secret, c.secret);
      // Reached only when a secret was read, so a case that expects an error fails here; the catch
      // block checks the opposite for cases that expect a secret.
      EXPECT_EQ(c.error_part, "");
    } catch (const murvo::standin::UsageError& e) {
      const std::string message = e.what();
      EXPECT_EQ(c.secret, "") << message;
      EXPECT_NE(message.find(c.error_part), std::string::npos) << message;
      if (c.file) {
        // The message must say which file is at fault, though never what it contains.
        EXPECT_NE(message.find(dir.file("probe.key")), std::string::npos) << message;
      }
      EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }
  }
}

TEST(StandinSecretTest, AFileThatCannotBeReadIsNamedWithTheReason) {
  murvo::testing::TempDir dir;
  // Linux lets a folder be opened for reading and fails only at the read, hence the different
  // wording of the first two. /dev/zero never ends, so the reading needs its bound of 64 KiB. The
  // variable is set in all cases and must not be used in place of the file.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"missing file", {"--key-file", dir.file("absent.key")},
       "--key-file " + dir.file("absent.key") + ": cannot open: No such file or directory"},
      {"a folder", {"--key-file", dir.path()}, "--key-file " + dir.path() + ": cannot read: Is a directory"},
      {"an endless file", {"--key-file", "/dev/zero"}, "--key-file /dev/zero: more than 64 KiB; not a key file"},
      {"empty file name", {"--key-file="}, "--key-file needs a file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    murvo::standin::CommandLine line(c.args);
    try {
      (void)read_secret(line, murvo::standin::kProbeKeySource, environment_of(kSecretsSet));
      // Without this line a call that throws nothing would pass unnoticed.
      ADD_FAILURE() << "read a secret";
    } catch (const murvo::standin::UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(StandinCommandLineTest, HelpDescribesTheFlags) {
  for (const bool probe : {true, false}) {
    SCOPED_TRACE(probe ? "probe" : "telegram");
    // No variable is set, so the help has to come before the search for a secret; it goes to the
    // normal output with status 0.
    const auto outcome = run_program(probe, {"--help"}, {});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_NE(outcome.out.find(probe ? "--key-file FILE" : "--token-file FILE"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find(probe ? "MURVO_PROBE_KEY" : "MURVO_TELEGRAM_TOKEN"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("--listen HOST:PORT"), std::string::npos) << outcome.out;
  }
}

TEST(StandinCommandLineTest, AnAddressInUseIsRefusedNotShared) {
  // Holds the port during the whole test. On Linux two sockets that both set SO_REUSEPORT could
  // listen on the same port and share its connections, so the second program would seem to start
  // well and receive only some of the calls.
  murvo::standin::StandinServer holder(1);
  const int port = holder.start({"127.0.0.1", 0});

  const auto outcome = run_program(true, {"--listen", "127.0.0.1:" + std::to_string(port)});

  // The secret is present and the arguments are valid, so the status is that of the failed listen
  // and not the one for wrong usage.
  EXPECT_EQ(outcome.status, murvo::standin::kExitCannotListen);
  EXPECT_NE(outcome.err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << outcome.err;
}

// A burst of connections larger than cpp-httplib's queue of 5 must wait to be accepted, not be
// dropped. `ss` reports a listening socket's queue length as its Send-Q.
TEST(StandinServerTest, ListensWithTheSystemsLargestConnectionQueue) {
  if (std::system("command -v ss >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ss (iproute2) on this machine";
  murvo::standin::StandinServer server(1);
  const int port = server.start({"127.0.0.1", 0});
  murvo::testing::TempDir dir;
  const std::string listing = dir.file("ss.txt");
  // The filter limits the listing to this server's port, and -H drops the header, so the line
  // starts with the state.
  ASSERT_EQ(std::system(("ss -Hltn 'sport = :" + std::to_string(port) + "' >" + listing).c_str()), 0);
  const std::string line = murvo::testing::read_file(listing);
  std::smatch queue;
  // The columns are state, Recv-Q and Send-Q; the first number is skipped and the second captured.
  ASSERT_TRUE(std::regex_search(line, queue, std::regex(R"(^LISTEN\s+\d+\s+(\d+)\s)"))) << line;
  // The largest queue is a setting of the system, so only a lower bound can be tested, one far
  // above 5.
  EXPECT_GE(std::stoi(queue[1].str()), 128) << line;
}

// Sets an environment variable for the programs this test starts, and removes it afterwards.
class ScopedVariable {
 public:
  // An empty name does nothing, which lets the cases with a secret file use the same code. The
  // change applies to the whole test process, so the object must exist before the program is
  // started.
  ScopedVariable(const std::string& name, const std::string& value) : name_(name) {
    if (!name_.empty()) ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedVariable() {
    // Removes the variable and does not bring back a value it may have had before.
    if (!name_.empty()) ::unsetenv(name_.c_str());
  }
  // A copy would remove the variable when it was destroyed, while the first object was still in
  // use.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
};

// The programs as an operator starts them, each taking its secret one of the two ways, and
// stopped the way a terminal or systemd stops them.
TEST(StandinProgramTest, ServesUntilTerminated) {
  struct Case {
    const char* label;
    const char* binary;
    std::string secret_file_flag;  // the secret in a file named by this flag, or else
    std::string secret_variable;   // in this environment variable
    std::string secret;
    std::string target;
    std::string answer_part;
    std::string printed_part;
  } cases[] = {
      {"probe, key in a file", MURVO_PROBE_STANDIN_BIN, "--key-file", "", kKey,
       "/v3/task/curl/1?key=" + std::string(kKey), R"("error_code":3)", ""},
      {"probe, key in the environment", MURVO_PROBE_STANDIN_BIN, "", "MURVO_PROBE_KEY", kKey,
       "/v3/task/curl/1?key=" + std::string(kKey), R"("error_code":3)", ""},
      {"telegram, token in the environment", MURVO_TELEGRAM_STANDIN_BIN, "", "MURVO_TELEGRAM_TOKEN", kToken,
       "/bot" + std::string(kToken) + "/sendmessage?chat_id=7&text=" + percent_encode("第一行\n第二行"),
       R"("ok":true)", "[telegram chat 7]\n第一行\n第二行\n"},
      {"telegram, token in a file", MURVO_TELEGRAM_STANDIN_BIN, "--token-file", "", kToken,
       "/bot" + std::string(kToken) + "/sendmessage?chat_id=7&text=hi", R"("ok":true)", "[telegram chat 7]\nhi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    murvo::testing::TempDir dir;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    // The file ends in a line break, as an editor would leave it, so this also shows the real
    // program dropping it.
    if (!c.secret_file_flag.empty()) args.insert(args.end(), {c.secret_file_flag, dir.write("secret", c.secret + "\n")});
    const ScopedVariable variable(c.secret_variable, c.secret);
    murvo::testing::Process program(c.binary, args, dir.path());
    // The programs listen on port 0, so the test learns the port from the line they print once
    // they are serving.
    ASSERT_TRUE(program.wait_for_text(dir.file(".stdout"), "listening on 127.0.0.1:", std::chrono::seconds(20)));
    std::smatch port;
    const std::string started = murvo::testing::read_file(dir.file(".stdout"));
    // The line break at the end of the pattern makes sure that the whole port number was captured
    // and not just its first digits.
    ASSERT_TRUE(std::regex_search(started, port, std::regex(R"(listening on 127\.0\.0\.1:(\d+)\n)"))) << started;

    // call() closes its connection: a kept-alive one would hold the server's stop for seconds.
    const auto answer = call("http://127.0.0.1:" + port[1].str() + c.target);
    program.send_signal(SIGTERM);
    const auto result = program.wait(std::chrono::seconds(20));

    // The answer of a call made with the secret proves the program read that secret.
    EXPECT_NE(answer.body.dump().find(c.answer_part), std::string::npos) << answer.body;
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The probe cases leave printed_part empty, and an empty string is found in any text, so this
    // check concerns the Telegram program only.
    EXPECT_NE(result.out.find(c.printed_part), std::string::npos) << result.out;
    // Both secrets are searched for in both streams after the program has ended, so its last lines
    // are covered too.
    for (const std::string& printed : {result.out, result.err}) {
      EXPECT_EQ(printed.find(kKey), std::string::npos) << printed;
      EXPECT_EQ(printed.find(kToken), std::string::npos) << printed;
    }
  }
}

}  // namespace
