#include "common/alert_sender.h"

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/text_render.h"
#include "murvonode/notifier.h"
#include "murvonode/settings.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/health_page.h"
#include "tests/support/http_stub.h"
#include "tests/support/log_capture.h"
#include "tests/support/misbehaving_server.h"
#include "tests/support/net.h"
#include "tools/telegram_standin/telegram_standin.h"

namespace murvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeTimeSource;
using testing::HttpStub;
using testing::LogCapture;
using testing::LogRecord;
using testing::MisbehavingServer;
using Strings = std::vector<std::string>;

// SECRET is the word TearDown searches the captured log for, so a token that leaks into a record
// fails the test. A token without that word would leave the check nothing to find.
constexpr char kToken[] = "123456:SECRET-token";
// The fixture's handler compares an answer's body with this text to decide whether an alert was
// delivered, so a script that means success has to answer with exactly this body.
constexpr char kOkBody[] = R"({"ok":true,"result":{"message_id":1}})";
// These run in real time, not on the fake clock. The 200 also appears in the expected text "no
// complete answer within 200 ms", so the two have to change together.
constexpr HttpTimeouts kShortTimeouts{milliseconds(200), milliseconds(200)};
// Only ever waited out in full when the code under test is broken.
constexpr milliseconds kPatience{10000};

HttpStub::Answer reply(int status, std::string body) {
  HttpStub::Answer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = "application/json";
  return a;
}

HttpStub::Answer ok() { return reply(200, kOkBody); }

// The number goes in twice: into the description, which the log records quote, and into
// parameters.retry_after as a number. too_many(7) is therefore expected to log "retry after 7" and
// to put the next request 7 s later.
HttpStub::Answer too_many(int retry_after) {
  return reply(429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after )" +
                        std::to_string(retry_after) + R"(","parameters":{"retry_after":)" +
                        std::to_string(retry_after) + "}}");
}

// A level outside the three becomes "other ", so a record at an unexpected level breaks the
// comparison instead of passing as one of the known ones.
std::string level_and_message(const LogRecord& r) {
  const char* level = r.level == log4cplus::ERROR_LOG_LEVEL  ? "error "
                      : r.level == log4cplus::WARN_LOG_LEVEL ? "warn "
                      : r.level == log4cplus::INFO_LOG_LEVEL ? "info "
                                                             : "other ";
  return level + r.message;
}

Strings records_of(const LogCapture& log) {
  Strings out;
  for (const auto& r : log.records()) out.push_back(level_and_message(r));
  return out;
}

// The alerts a message holds, in order.
Strings alerts_in(std::string_view message) {
  // Undoes the joining of a group, which works only for alerts that hold no blank line themselves.
  // An empty message gives one empty alert, not none.
  Strings alerts;
  for (;;) {
    const auto cut = message.find("\n\n");
    // For "A\n\nB" cut is 1, and dropping 3 characters leaves "B". On the next round cut is npos,
    // substr() takes all that remains, and the last alert is stored before the return.
    alerts.emplace_back(message.substr(0, cut));
    if (cut == std::string_view::npos) return alerts;
    message.remove_prefix(cut + 2);
  }
}

// Holds every thread that passes while it is held: a sleep hook with it lets a test decide when
// the pace's next slot comes.
class Hold {
 public:
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    // Notified after the lock is given up, so a woken thread does not run straight into a mutex
    // that is still taken.
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted under the lock before the wait, so wait_held() sees a thread only once it is parked.
    // When nothing is held the wait returns without releasing the lock, and the count is back at 0
    // before anyone can read it.
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    --waiting_;
  }
  // In real time, as HttpStub::wait_for_requests.
  bool wait_held() {
    // False when nobody arrived within kPatience. Tests assert on the result, because alerts sent
    // before the sender is parked could go out in other groups than the ones expected.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
};

// Holds the first thread that passes until it is opened; everyone after goes straight through.
class Gate {
 public:
  // Held from the start, so the first thread is stopped even when it arrives before the test gets
  // to wait_entered().
  Gate() { hold_.hold(); }
  void pass() {
    // exchange() gives false to exactly one thread, even when two arrive together. Later ones skip
    // hold_ altogether, whether the gate is open or not, so only the first sleep or request of a
    // test is stopped.
    if (!entered_.exchange(true)) hold_.pass();
  }
  // In real time, as HttpStub::wait_for_requests.
  bool wait_entered() { return hold_.wait_held(); }
  void open() { hold_.release(); }

 private:
  Hold hold_;
  std::atomic<bool> entered_ = false;
};

// Raised once by one thread, waited for by another.
class Flag {
 public:
  // The flag stays up once raised, so a wait() that begins afterwards returns at once and no
  // wake-up can be missed.
  void raise() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  // In real time, as HttpStub::wait_for_requests.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// A Telegram API whose answers the test scripts by the alert's text, and which notes when each
// request came on the fake clock. The sender under test sleeps on that clock alone.
class AlertSenderTest : public ::testing::Test {
 protected:
  struct Call {
    std::string text;
    std::int64_t at;  // seconds on the fake clock
    // Lets EXPECT_EQ compare whole lists of calls, so text, second and order are checked together.
    bool operator==(const Call&) const = default;
  };
  using Script = std::function<HttpStub::Answer(const std::string& text, int nth)>;  // nth: 1 for the first

  AlertSenderTest() {
    api_.set_handler([this](const HttpStub::Request& r) {
      // A request without the parameter is recorded as "<absent>", which keeps it apart from an
      // alert whose text is empty.
      const std::string text = r.query_parameter("text").value_or("<absent>");
      Script script;
      int nth = 0;
      {
        // The script is copied out here and run after the lock is gone. A script may park in a
        // Gate, and if mutex_ were held meanwhile, calls(), delivered() and the handling of other
        // requests would block with it.
        std::lock_guard<std::mutex> lock(mutex_);
        // Noted when the request comes in, before its answer is worked out, so `at` is the second
        // of the attempt and not of its end.
        calls_.push_back({text, time_.elapsed().count()});
        nth = ++requests_for_[text];
        script = script_;
      }
      HttpStub::Answer answer = script ? script(text, nth) : ok();
      // Judged by body and delay, not by status. An answer held back for an hour carries the ok
      // body too, but the sender has given up by then, so it must not count as delivered.
      if (answer.body == kOkBody && answer.delay == milliseconds::zero()) {
        std::lock_guard<std::mutex> lock(mutex_);
        delivered_.push_back(text);
      }
      return answer;
    });
  }

  void TearDown() override { EXPECT_FALSE(log_.contains("SECRET")) << log_.dump(); }

  void answer_with(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }
  // The first requests for `text` get `failures`, one each; every other request is answered ok.
  static Script first_failing(std::vector<HttpStub::Answer> failures, std::string text = "A") {
    // Requests are counted per exact text. With two failures for "A", requests 1 and 2 get
    // failures[0] and failures[1] and the third is answered ok. A group "A\n\nB" is another text
    // with its own count, so it is answered ok at once.
    return [failures, text](const std::string& asked, int nth) {
      return asked == text && nth <= static_cast<int>(failures.size()) ? failures[static_cast<std::size_t>(nth - 1)]
                                                                       : ok();
    };
  }

  // Shares the fixture's clock. A test that needs a clock of its own for each case constructs
  // AlertSender directly.
  std::unique_ptr<AlertSender> sender(AlertSender::Options options = short_options(),
                                      TelegramAnswer answer = TelegramAnswer::kDrop) {
    return std::make_unique<AlertSender>(time_, answer, options);
  }
  static AlertSender::Options short_options() {
    AlertSender::Options o;
    o.timeouts = kShortTimeouts;
    return o;
  }
  TelegramTarget target() const { return target_at(api_.base_url()); }
  static TelegramTarget target_at(std::string api_base) { return {std::move(api_base), kToken, "-100123"}; }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  Strings delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  // Each case of a table starts with a chat that has seen nothing.
  void forget_requests() {
    // requests_for_ has to go as well: with old counts, first_failing() would find the first
    // request of a new case already past its failures and answer ok. The stub's own request list
    // is not cleared, which is why tests remember its size as `before`.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    requests_for_.clear();
    delivered_.clear();
  }

  // The empty queue is part of the check: every alert made must have ended as sent, failed or
  // dropped. `sent` counts alerts, while `retried` counts requests made from the queue, so a group
  // of three sent from there adds 3 to the one and 1 to the other.
  static void expect_counts(const AlertSender& s, std::uint64_t sent, std::uint64_t failed, std::uint64_t retried,
                            std::uint64_t dropped) {
    EXPECT_EQ(s.sent(), sent);
    EXPECT_EQ(s.failed(), failed);
    EXPECT_EQ(s.retried(), retried);
    EXPECT_EQ(s.dropped(), dropped);
    EXPECT_EQ(s.queued(), 0u);
  }

  FakeTimeSource time_;
  LogCapture log_;
  mutable std::mutex mutex_;
  Script script_;                            // guarded by mutex_
  std::vector<Call> calls_;                  // guarded by mutex_
  std::map<std::string, int> requests_for_;  // guarded by mutex_
  Strings delivered_;                        // guarded by mutex_
  // Atomic because the stub's threads read it in a script while the test's thread sets it. As a
  // member it also outlives a script that is still running when the test body ends.
  std::atomic<bool> at_stop_ = false;
  HttpStub api_;                             // last: its handler uses the members above
};

TEST_F(AlertSenderTest, AnswersThatWillNotHealAreLoggedOnceAndNotRetried) {
  const struct {
    const char* label;
    HttpStub::Answer answer;
    std::string text;
    std::string failure;
  } cases[] = {
      {"wrong token", reply(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"), "a", "HTTP 401: Unauthorized"},
      {"no such method, empty body", reply(404, ""), "b", "HTTP 404: empty answer"},
      {"chat not found", reply(400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"),
       "c", "HTTP 400: Bad Request: chat not found"},
      {"bot blocked", reply(403, R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked by the user"})"),
       "d", "HTTP 403: Forbidden: bot was blocked by the user"},
      {"200 that is not ok", reply(200, R"({"ok":false})"), "e", R"(HTTP 200: answer without a description: '{"ok":false}')"},
      {"redirect", reply(302, ""), "f", "HTTP 302: empty answer"},
      {"description quotes the request", reply(401, std::string(R"({"ok":false,"description":"no bot )") + kToken + "\"}"),
       "g", "HTTP 401: no bot <redacted>"},
      {"answer too large to read", reply(200, std::string(kMaxAnswerBody + 1, ' ')), "h",
       "answer body over 1048576 bytes"},
      {"alert that is not UTF-8", reply(400, R"({"ok":false,"description":"Bad Request: can't parse"})"),
       "节\xff\xe8", "HTTP 400: Bad Request: can't parse"},
  };
  // The record must show malformed bytes in escaped form: the well-formed first character stays
  // and the bytes ff and e8 become \xff and \xe8.
  const std::string escaped_text = "节\\xff\\xe8";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    // By value: the stub's threads are not seen to end their reads before the table goes.
    answer_with([answer = c.answer](const std::string&, int) { return answer; });
    const auto s = sender();
    // The stub serves all the cases and its request list keeps growing, so each case counts from
    // where it starts.
    const std::size_t before = api_.requests().size();

    s->send(target(), c.text);
    // send() makes the first attempt on the calling thread, so the outcome is known when it
    // returns. A failure worth retrying would have left the alert in the queue and 1 here.
    EXPECT_EQ(s->queued(), 0u);
    s->stop();

    EXPECT_EQ(api_.requests().size(), before + 1) << "retried";
    // Only the malformed case holds the byte ff; the other alerts are expected in the log letter
    // for letter.
    const std::string text = c.text.find('\xff') == std::string::npos ? c.text : escaped_text;
    EXPECT_EQ(records_of(log), Strings{"error send_telegram failed: " + c.failure + "; not retried; alert: " + text});
    expect_counts(*s, 0, 1, 0, 0);
  }
}

TEST_F(AlertSenderTest, StandinRefusalsCarryItsDescription) {
  Strings printed;
  std::mutex printed_mutex;
  standin::TelegramStandin standin({"123456:SECRET-right", false, 2},
                                   [&](std::string_view text) {
                                     std::lock_guard<std::mutex> lock(printed_mutex);
                                     printed.emplace_back(text);
                                   },
                                   [](std::string_view) {});
  const std::string base = "http://127.0.0.1:" + std::to_string(standin.server().start({"127.0.0.1", 0}));
  const auto s = sender();

  // The two after the first wait for the pace, and go alone: an empty alert joins no group.
  s->send(target_at(base), "wrong token");
  s->send({base, "123456:SECRET-right", "-100123"}, "");
  s->send({base, "123456:SECRET-right", "-100123"}, "right token");
  s->stop();

  EXPECT_EQ(log_.messages(log4cplus::ERROR_LOG_LEVEL),
            (Strings{"send_telegram failed: HTTP 401: Unauthorized; not retried; alert: wrong token",
                     "send_telegram failed: HTTP 400: Bad Request: message text is empty; not retried; alert: "}));
  std::lock_guard<std::mutex> lock(printed_mutex);
  EXPECT_EQ(printed, Strings{"[telegram chat -100123]\nright token\n"});
  // Two are expected for `retried` although no alert was tried twice: the second and third alert
  // each went out from the queue, with one request each.
  expect_counts(*s, 1, 2, 2, 0);
}

// Each failure is an answer to one request for "A"; the alert goes out on the request after them.
TEST_F(AlertSenderTest, RetryableFailuresAreRetriedWithBackoff) {
  // The line breaks check the escaping: the record has to quote this page on one line, with \n
  // written out.
  const HttpStub::Answer bad_gateway = reply(502, "<html>\n<h1>502 Bad Gateway</h1>\n</html>");
  const struct {
    const char* label;
    std::vector<HttpStub::Answer> failures;
    // The back-off after successive failures is 10, 20, 40, 80, 160 and 320 s, then 600 s each
    // time, which adds up to 0, 10, 30, 70, 150, 310, 630, 1230 and so on. A retry_after replaces
    // one wait without advancing the series: 503, then 429 with 3, then 500 wait 10, 3 and 20 s,
    // giving 0, 10, 13 and 33.
    std::vector<std::int64_t> times;  // of the requests, on the fake clock
    Strings records;                  // exact when not empty
  } cases[] = {
      {"502 thrice",
       {bad_gateway, reply(502, ""), reply(502, R"({"ok":false,"description":"Bad Gateway"})")},
       {0, 10, 30, 70},
       {"error send_telegram failed: HTTP 502: answer without a description: "
        "'<html>\\n<h1>502 Bad Gateway</h1>\\n</html>'; queued for retry; alert: A",
        "warn send_telegram attempt 2 failed: HTTP 502: empty answer; next attempt in 20 s; alert: A",
        "warn send_telegram attempt 3 failed: HTTP 502: Bad Gateway; next attempt in 40 s; alert: A",
        "info send_telegram sent on attempt 4; alert: A"}},
      {"429 waits its retry_after",
       {too_many(7), too_many(30)},
       {0, 7, 37},
       {"error send_telegram failed: HTTP 429: Too Many Requests: retry after 7; queued for retry; alert: A",
        "warn send_telegram attempt 2 failed: HTTP 429: Too Many Requests: retry after 30; next attempt in 30 s; "
        "alert: A",
        "info send_telegram sent on attempt 3; alert: A"}},
      {"429 without retry_after backs off", {reply(429, R"({"ok":false})")}, {0, 10}, {}},
      {"retry_after does not advance the back-off",
       {reply(503, ""), too_many(3), reply(500, "")},
       {0, 10, 13, 33},
       {}},
      {"back-off doubles up to ten minutes",
       std::vector<HttpStub::Answer>(9, reply(502, "")),
       {0, 10, 30, 70, 150, 310, 630, 1230, 1830, 2430},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    forget_requests();
    answer_with(first_failing(c.failures));
    const auto s = sender();
    // The fake clock runs on from case to case, so times are compared relative to the start of
    // each.
    const std::int64_t start = time_.elapsed().count();
    const std::size_t before = api_.requests().size();

    s->send(target(), "A");
    // The extra one is the request that succeeds. Stopping before it had come in would turn a
    // planned retry into the last attempt at a stop, with other times and records.
    ASSERT_TRUE(api_.wait_for_requests(before + c.failures.size() + 1, kPatience));
    s->stop();

    std::vector<std::int64_t> times;
    for (const Call& call : calls()) times.push_back(call.at - start);
    EXPECT_EQ(times, c.times);
    if (!c.records.empty()) {
      EXPECT_EQ(records_of(log), c.records);
    }
    // The first request is made by send() itself, and each failure leads to one more from the
    // queue, so retries equal failures.
    expect_counts(*s, 1, 0, c.failures.size(), 0);
  }
}

TEST_F(AlertSenderTest, ASuccessResetsTheBackoff) {
  // Requests 1 to 3 are A's, of which two fail, and 4 and 5 are B's, of which one fails. The waits
  // for 3 and 5 requests below rest on these numbers.
  answer_with([](const std::string& text, int nth) { return nth <= (text == "A" ? 2 : 1) ? reply(502, "") : ok(); });
  const auto s = sender();

  s->send(target(), "A");
  ASSERT_TRUE(api_.wait_for_requests(3, kPatience));
  s->send(target(), "B");
  ASSERT_TRUE(api_.wait_for_requests(5, kPatience));
  s->stop();

  // B waits for the pace's next second after A went out, then 10 s, not 40 s.
  EXPECT_EQ(calls(), (std::vector<Call>{{"A", 0}, {"A", 10}, {"A", 30}, {"B", 31}, {"B", 41}}));
  EXPECT_EQ(delivered(), (Strings{"A", "B"}));
}

// The API cannot be reached for the first request and the first retry; it is back before the
// second retry.
TEST_F(AlertSenderTest, UnreachableTelegramIsRetriedUntilItIsBack) {
  using Fault = MisbehavingServer::Fault;
  const struct {
    const char* label;
    std::optional<Fault> fault;  // nothing: no one listens until the API is back
    std::string failure;
  } cases[] = {
      {"connection refused", std::nullopt, "connection refused"},
      {"never answering", Fault::kNeverAnswer, "no complete answer within 200 ms"},
      {"hanging up", Fault::kHangUp, "Empty reply from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTimeSource time;
    LogCapture log;
    const std::string ip = testing::unique_loopback_address();
    Flag answered;  // the third request, which is answered ok
    std::atomic<int> served = 0;
    // Servers are declared after `answered` and `served`, which their handlers refer to, and the
    // sender after the servers. Destruction runs the other way round: first the sender, then the
    // servers, then what they use.
    std::unique_ptr<MisbehavingServer> faulty;
    std::unique_ptr<HttpStub> back;  // made on the sender's thread, during its second back-off
    if (c.fault) {
      faulty = std::make_unique<MisbehavingServer>(ip, 12000);
      faulty->set_script([&c, &answered, &served](const MisbehavingServer::Request&) {
        MisbehavingServer::Behaviour b;
        // Counted atomically, since requests are served on the server's threads. Requests 1 and 2
        // meet the fault and the third gets the ok body.
        const int nth = ++served;
        b.fault = nth <= 2 ? *c.fault : Fault::kNone;
        b.body = kOkBody;
        if (nth == 3) answered.raise();
        return b;
      });
    } else {
      time.on_sleep([&](std::int64_t) {
        // The attempts come at 0, 10 and 30 s, so second 15 lies within the second back-off: the
        // first retry still finds nobody listening and the next one finds the server. Testing
        // `back` keeps later sleeps from making a second server on the same address.
        if (back || time.elapsed() < seconds(15)) return;
        // Its handler from the first request: the retry may come the moment it listens.
        back = std::make_unique<HttpStub>(ip, 12000, [&answered](const HttpStub::Request&) {
          answered.raise();
          return ok();
        });
      });
    }
    const auto s = std::make_unique<AlertSender>(time, TelegramAnswer::kDrop, short_options());

    s->send(target_at("http://" + ip + ":12000"), "A");
    // The flag goes up when the third request arrives, before its answer is out. The record "sent
    // on attempt 3" relies on stop() letting that request finish.
    ASSERT_TRUE(answered.wait());
    s->stop();

    EXPECT_EQ(records_of(log),
              (Strings{"error send_telegram failed: " + c.failure + "; queued for retry; alert: A",
                       "warn send_telegram attempt 2 failed: " + c.failure + "; next attempt in 20 s; alert: A",
                       "info send_telegram sent on attempt 3; alert: A"}));
    expect_counts(*s, 1, 0, 2, 0);
  }
}

// While the first alert waits out its back-off, the others join the queue behind it.
TEST_F(AlertSenderTest, NewAlertsQueueBehindOldOnesAndArriveInOrder) {
  Gate backoff;
  // Stops the sender's thread in its first sleep, which is the back-off after A's failure. Without
  // it the fake clock could run through the 10 s before B and C were made.
  time_.on_sleep([&](std::int64_t) { backoff.pass(); });
  answer_with(first_failing({reply(502, "")}));
  const auto s = sender();

  s->send(target(), "A");
  ASSERT_TRUE(backoff.wait_entered());
  s->send(target(), "B");
  s->send(target(), "C");
  // A still holds its place while it waits for its retry, so the queue counts it along with B and
  // C.
  EXPECT_EQ(s->queued(), 3u);
  EXPECT_EQ(api_.requests().size(), 1u) << "an alert behind another was tried at once";
  backoff.open();
  ASSERT_TRUE(api_.wait_for_requests(2, kPatience));
  s->stop();

  // The group is a text the stub has not seen before, so first_failing() answers it ok. It goes at
  // second 10, when A's back-off ends: B and C add no wait of their own.
  EXPECT_EQ(calls(), (std::vector<Call>{{"A", 0}, {"A\n\nB\n\nC", 10}}));
  EXPECT_EQ(records_of(log_), (Strings{"error send_telegram failed: HTTP 502: empty answer; queued for retry; alert: A",
                                      "info send_telegram queued behind 1 alerts; alert: B",
                                      "info send_telegram queued behind 2 alerts; alert: C",
                                      "info send_telegram sent 3 alerts in one message"}));
  // Three alerts sent, but one retry, as the group is a single request.
  expect_counts(*s, 3, 0, 1, 0);
}

TEST_F(AlertSenderTest, AlertsOfManyThreadsAreNotLostWhileTheQueueHasRoom) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  Gate backoff;
  time_.on_sleep([&](std::int64_t) { backoff.pass(); });
  answer_with([](const std::string& text, int nth) { return text == "first" && nth == 1 ? reply(503, "") : ok(); });
  // Relies on the default capacity holding at least 201 alerts, because nothing may be dropped
  // here.
  const auto s = sender();

  s->send(target(), "first");
  // Threads start only once "first" is known to be waiting. Were the queue empty and the pace
  // free, one of their alerts could go at once by itself and the single message expected below
  // would not come about.
  ASSERT_TRUE(backoff.wait_entered());
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) s->send(target(), std::to_string(t) + "." + std::to_string(i));
    });
  }
  for (auto& w : workers) w.join();
  backoff.open();
  // The second request carries everything: the texts take 5 + 4 x 190 = 765 characters and the 200
  // separators 400 more, 1,165 in all and well under the limit of 4,096.
  ASSERT_TRUE(api_.wait_for_requests(2, kPatience));
  s->stop();

  // All of them fit in the one message that goes once the back-off is over.
  ASSERT_EQ(delivered().size(), 1u);
  const Strings got = alerts_in(delivered().front());
  ASSERT_EQ(got.size(), 1u + kThreads * kEach);
  EXPECT_EQ(got[0], "first");
  // The next number expected from each thread. Threads may interleave in any way, but each one's
  // alerts must keep the order in which it made them.
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 1; i < got.size(); ++i) {
    // Takes the first character as the thread's number, which holds for up to ten threads.
    const int t = got[i][0] - '0';
    EXPECT_EQ(got[i], std::to_string(t) + "." + std::to_string(next[t]++)) << "out of its thread's order";
  }
  EXPECT_TRUE(log_.messages(log4cplus::WARN_LOG_LEVEL).empty()) << log_.dump();
  // The one error is the 503 that "first" met; queueing behind it is logged at info level only.
  EXPECT_EQ(log_.messages(log4cplus::ERROR_LOG_LEVEL).size(), 1u) << log_.dump();
  expect_counts(*s, 1 + kThreads * kEach, 0, 1, 0);
}

// A queue of three: A fails and waits, B and C join it; D and E each push out the oldest that
// is not out as a request at that moment. What is left goes out in one message.
TEST_F(AlertSenderTest, FullQueueDropsTheOldestAndCountsTheDropped) {
  const struct {
    const char* label;
    bool front_in_flight;  // else it waits out its back-off
    // With A waiting, the queue goes A B C, then B C D, then C D E. With A out as a request it
    // goes A B C, then A C D, then A D E, and A arrives alone ahead of the group.
    Strings dropped;
    Strings delivered;
  } cases[] = {
      {"front waiting out its back-off", false, {"A", "B"}, {"C\n\nD\n\nE"}},
      {"front out as a request", true, {"B", "C"}, {"A", "D\n\nE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTimeSource time;
    LogCapture log;
    forget_requests();
    Gate gate;
    if (c.front_in_flight) {
      answer_with([&gate](const std::string& text, int nth) {
        // Stops the second request for A, not the first. The first is made inside send() on the
        // test's own thread, which would then never get to open the gate; the second is made by
        // the sender's thread.
        if (text == "A" && nth == 2) gate.pass();
        return text == "A" && nth == 1 ? reply(502, "") : ok();
      });
    } else {
      time.on_sleep([&gate](std::int64_t) { gate.pass(); });
      answer_with(first_failing({reply(502, "")}));
    }
    AlertSender::Options options = short_options();
    options.capacity = 3;
    const auto s = std::make_unique<AlertSender>(time, TelegramAnswer::kDrop, options);

    s->send(target(), "A");
    // In both cases this marks the moment when the fate of A is fixed, waiting or out as a
    // request. B to E must come after it, or another alert would be the one dropped.
    ASSERT_TRUE(gate.wait_entered());
    for (const char* text : {"B", "C", "D", "E"}) s->send(target(), text);
    EXPECT_EQ(s->queued(), 3u);
    gate.open();
    s->stop();

    EXPECT_EQ(delivered(), c.delivered);
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL),
              (Strings{"send_telegram failed: HTTP 502: empty answer; queued for retry; alert: A",
                       "send_telegram queue full (3 alerts): dropped the oldest, 1 dropped so far; alert: " + c.dropped[0],
                       "send_telegram queue full (3 alerts): dropped the oldest, 2 dropped so far; alert: " +
                           c.dropped[1]}));
    EXPECT_EQ(s->dropped(), 2u);
    EXPECT_EQ(s->sent(), 3u);
    // Counts messages the chat took, not requests: A's failed first attempt is not among them. The
    // first case gives 1 message and the second 2, both with 3 alerts sent.
    EXPECT_EQ(s->messages(), c.delivered.size());
    EXPECT_EQ(s->failed(), 0u);
  }
}

// A fails and waits out its back-off with B and C behind it when the process is told to stop.
TEST_F(AlertSenderTest, StopMakesALastAttemptAndLogsWhatIsLeftUnsent) {
  const struct {
    const char* label;
    bool reachable;
    // Used once at_stop_ is set. The unreachable case can leave it null because its requests go to
    // a port where nobody listens, so the stub's script never runs for it.
    std::function<HttpStub::Answer(const std::string& text)> at_stop;
    milliseconds last_attempt;
    Strings records;  // from the stop on
    Strings delivered;
  } cases[] = {
      // D, made in the second that the last message went, is not allowed by the pace, and
      // nothing can wait after the stop.
      {"Telegram answers", true, [](const std::string&) { return ok(); }, kLastAlertAttempt,
       {"info send_telegram stopping: last attempt at 3 queued alerts",
        "info send_telegram sent 3 alerts in one message", "error send_telegram unsent at stop; alert: D"},
       {"A\n\nB\n\nC"}},
      {"Telegram refuses the group for good", true,
       [](const std::string& text) {
         // Only the group holds a B. If the sender broke a refused group up and tried its alerts
         // singly, A and C would be answered ok and turn up as delivered, so the empty list
         // expected here shows that it does not.
         return text.find('B') != std::string::npos
                    ? reply(400, R"({"ok":false,"description":"Bad Request: message is too long"})")
                    : ok();
       },
       kLastAlertAttempt,
       {"info send_telegram stopping: last attempt at 3 queued alerts",
        "error send_telegram failed: HTTP 400: Bad Request: message is too long; not retried; alert: A",
        "error send_telegram failed: HTTP 400: Bad Request: message is too long; not retried; alert: B",
        "error send_telegram failed: HTTP 400: Bad Request: message is too long; not retried; alert: C",
        "error send_telegram unsent at stop; alert: D"},
       {}},
      {"Telegram unreachable", false, nullptr, kLastAlertAttempt,
       {"info send_telegram stopping: last attempt at 3 queued alerts",
        "error send_telegram failed: connection refused; unsent at stop; alert: A",
        "error send_telegram failed: connection refused; unsent at stop; alert: B",
        "error send_telegram failed: connection refused; unsent at stop; alert: C",
        "error send_telegram unsent at stop; alert: D"},
       {}},
      {"Telegram hangs past the time left", true,
       [](const std::string&) {
         HttpStub::Answer a = ok();
         a.delay = std::chrono::hours(1);
         return a;
       },
       milliseconds(300),
       {"info send_telegram stopping: last attempt at 3 queued alerts",
        "error send_telegram failed: no complete answer within 300 ms; unsent at stop; alert: A",
        "error send_telegram failed: no complete answer within 300 ms; unsent at stop; alert: B",
        "error send_telegram failed: no complete answer within 300 ms; unsent at stop; alert: C",
        "error send_telegram unsent at stop; alert: D"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTimeSource time;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delivered_.clear();
    }
    at_stop_ = false;
    // Until the stop every request gets a 502, which puts A into its back-off; afterwards the
    // case's own answer applies. The answer is captured by value, as the stub's threads may still
    // use it when the table is gone.
    answer_with([this, at_stop = c.at_stop](const std::string& text, int) { return at_stop_ ? at_stop(text) : reply(502, ""); });
    Gate backoff;
    time.on_sleep([&backoff](std::int64_t) { backoff.pass(); });
    AlertSender::Options options;
    // Long enough that only the time left can cut the hanging request short.
    options.timeouts = {milliseconds(5000), milliseconds(20000)};
    // The hanging case allows 300 ms in all, far below the timeouts of 5 and 20 s, so the 300 ms
    // in its records can come only from the time left.
    options.last_attempt = c.last_attempt;
    const auto s = std::make_unique<AlertSender>(time, TelegramAnswer::kDrop, options);
    const TelegramTarget api = c.reachable ? target() : target_at("http://127.0.0.1:" + std::to_string(testing::unused_local_port()));

    s->send(api, "A");
    ASSERT_TRUE(backoff.wait_entered());
    s->send(api, "B");
    s->send(api, "C");
    // Begun only now, so A's first failure and the queueing of B and C are not among the records
    // compared.
    LogCapture log;
    // The order matters. The stub's answers change first, then the stop is requested, and only
    // then is the gate opened, so the sender wakes to a stop already made and its next request is
    // the last attempt, not an ordinary retry.
    at_stop_ = true;
    time.request_stop();
    backoff.open();
    s->stop();
    // Work that finishes after the stop still alerts.
    s->send(api, "D");

    EXPECT_EQ(records_of(log), c.records);
    EXPECT_EQ(delivered(), c.delivered);
    // D is included: made after the stop, it counts as failed instead of being left in the queue.
    EXPECT_EQ(s->sent() + s->failed(), 4u) << "an alert neither sent nor given up";
    EXPECT_EQ(s->queued(), 0u);
  }
}

// stop() without a stop of the TimeSource, as when a program ends by itself.
TEST_F(AlertSenderTest, StopAloneFlushesTheQueue) {
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::unused_local_port());
  Gate backoff;
  std::atomic<bool> stopping{false};
  time_.on_sleep([&](std::int64_t) {
    backoff.pass();
    // The back-off must not run out before stop() has said so: the sender would retry instead.
    for (int i = 0; i < 500 && !stopping.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // `stopping` is raised just before stop() is called, not inside it, so this short real wait
    // gives the call time to begin. The loop above ends after about 5 s (500 x 10 ms) in any case,
    // so the hook cannot hang for good.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  const auto s = sender();

  s->send(target_at(unreachable), "A");
  ASSERT_TRUE(backoff.wait_entered());
  s->send(target_at(unreachable), "B");
  // stop() needs a thread of its own: it waits for the sender's thread, which is parked in the
  // gate that this thread has yet to open.
  std::thread stopper([&] {
    stopping = true;
    s->stop();
  });
  backoff.open();
  stopper.join();

  EXPECT_EQ(log_.messages(log4cplus::ERROR_LOG_LEVEL),
            (Strings{"send_telegram failed: connection refused; queued for retry; alert: A",
                     "send_telegram failed: connection refused; unsent at stop; alert: A",
                     "send_telegram failed: connection refused; unsent at stop; alert: B"}));
  EXPECT_EQ(s->failed(), 2u);
  EXPECT_EQ(s->queued(), 0u);
  // Confirms what sets this test apart: the clock was never told to stop, so the flush came from
  // stop() alone.
  EXPECT_FALSE(time_.stop_requested());
}

TEST_F(AlertSenderTest, SchedulerFormLogsEveryAnswerBodyThroughTheProcessSender) {
  answer_with(first_failing({reply(502, R"({"ok":false,"description":"Bad Gateway"})")}));
  murvonode::Settings settings;
  settings.chat_id = -100123;
  settings.bot_token = kToken;
  settings.telegram_api = api_.base_url();
  // With kLog the sender also logs each answer body at info level. In the records expected below,
  // the body stands before the sender's own line about the same attempt.
  settings.alerts = sender(short_options(), TelegramAnswer::kLog);

  murvonode::send_telegram(settings, time_, "A");
  ASSERT_TRUE(api_.wait_for_requests(2, kPatience));
  settings.alerts->stop();

  EXPECT_EQ(records_of(log_), (Strings{R"(info {"ok":false,"description":"Bad Gateway"})",
                                      "error send_telegram failed: HTTP 502: Bad Gateway; queued for retry; alert: A",
                                      std::string("info ") + kOkBody, "info send_telegram sent on attempt 2; alert: A"}));
  EXPECT_EQ(delivered(), Strings{"A"});
}

// A message as the chat got it, and when on the fake clock.
struct Message {
  std::string text;
  std::int64_t at;
};

// The Telegram stand-in with a group chat's limit of 20 messages a minute, on the fake clock of
// the sender under test.
class PacedSenderTest : public ::testing::Test {
 protected:
  static constexpr char kRightToken[] = "123456:SECRET-paced";

  PacedSenderTest()
      : standin_({.token = kRightToken, .threads = 4, .per_minute = 20, .clock = &time_},
                 [this](std::string_view printed) {
                   const auto header_end = printed.find('\n');
                   std::lock_guard<std::mutex> lock(mutex_);
                   // Strips the header line and the final line break. For "[h]\nhi\n", 7
                   // characters with the header ending at 3, it takes 2 characters from position
                   // 4, which is "hi".
                   messages_.push_back({std::string(printed.substr(header_end + 1, printed.size() - header_end - 2)),
                                        time_.elapsed().count()});
                   changed_.notify_all();
                 },
                 [](std::string_view) {}),
        base_("http://127.0.0.1:" + std::to_string(standin_.server().start({"127.0.0.1", 0}))) {}

  void TearDown() override { EXPECT_FALSE(log_.contains("SECRET")) << log_.dump(); }

  TelegramTarget target() const { return {base_, kRightToken, "-100123"}; }
  std::unique_ptr<AlertSender> sender(int per_minute = kDefaultAlertsPerMinute) {
    AlertSender::Options options;
    options.timeouts = kShortTimeouts;
    options.per_minute = per_minute;
    return std::make_unique<AlertSender>(time_, TelegramAnswer::kDrop, options);
  }
  // Waits in real time until the chat holds `count` alerts.
  bool wait_for_alerts(std::size_t count) {
    // Counts alerts, not messages, so a test need not know beforehand how the sender will group
    // them.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return alerts_locked().size() >= count; });
  }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Waits in real time until `s` counts `sent` alerts sent.
  static bool settled(const AlertSender& s, std::uint64_t sent) {
    // Polls, since nothing signals that the count has changed. The limit is on the real clock; the
    // fake one moves only with the sender's sleeps and might never reach it.
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (s.sent() < sent) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }
  Strings alerts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alerts_locked();
  }
  static Strings numbered(std::size_t count, const std::string& stem) {
    Strings texts;
    for (std::size_t i = 0; i < count; ++i) texts.push_back(stem + std::to_string(i));
    return texts;
  }
  // No message over the limit, none within a second of another, none beyond the pace in any
  // 60 s, and the chat never had to refuse one.
  void expect_paced(const AlertSender& s, int per_minute) const {
    const std::vector<Message> got = messages();
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The limit is in UTF-16 units, not bytes: a Chinese character counts one and an emoji two.
      EXPECT_LE(utf16_length(got[i].text), kTelegramMessageLimit) << i;
      if (i > 0) {
        EXPECT_GE(got[i].at - got[i - 1].at, 1) << i;
      }
      const auto p = static_cast<std::size_t>(per_minute);
      // Compares each message with the one per_minute places earlier. At 10 a minute, message 10
      // must come at least 60 s after message 0, so no span under a minute holds eleven.
      // per_minute must be 1 or more, or a message would be compared with itself.
      if (i >= p) {
        EXPECT_GE(got[i].at - got[i - p].at, 60) << i;
      }
    }
    // Seen from both ends: the chat refused nothing, and the sender met no 429.
    EXPECT_EQ(standin_.rate_limited(), 0u);
    EXPECT_EQ(s.rate_limited(), 0u);
  }

  FakeTimeSource time_;
  LogCapture log_;

 private:
  // The caller holds mutex_. wait_for_alerts() calls this from its wait predicate, where the lock
  // is already taken, and locking it again would deadlock.
  Strings alerts_locked() const {
    Strings all;
    for (const Message& m : messages_) {
      for (std::string& alert : alerts_in(m.text)) all.push_back(std::move(alert));
    }
    return all;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;  // guarded by mutex_
  // Declared after the mutex, the condition variable and the messages its print function uses, so
  // it is destroyed before them. base_ has to follow it, because initialising base_ starts this
  // server.
  standin::TelegramStandin standin_;
  const std::string base_;
};

TEST_F(PacedSenderTest, ABurstOfAHundredReachesTheChatInOrderInAFewMessages) {
  // About as long as a node alert: some forty fit in one message.
  const Strings made = numbered(100, "203.0.113.7 不通节点数量：6 不通区域:['北京', '上海'] alert no. ");
  // The burst is made within the second that the first alert takes from the pace.
  Hold pace;
  // Held before the sender exists, so its thread cannot get past its first wait for the pace until
  // the whole burst is queued.
  pace.hold();
  time_.on_sleep([&pace](std::int64_t) { pace.pass(); });
  const auto s = sender();

  for (const std::string& text : made) s->send(target(), text);
  ASSERT_TRUE(pace.wait_held());
  pace.release();
  ASSERT_TRUE(wait_for_alerts(made.size()));
  s->stop();

  EXPECT_EQ(alerts(), made);
  const std::vector<Message> got = messages();
  EXPECT_LE(got.size(), 5u);
  EXPECT_LE(got.back().at, 60);
  EXPECT_EQ(got.front().text, made.front()) << "the first alert goes at once and alone";
  EXPECT_EQ(got.front().at, 0);
  expect_paced(*s, kDefaultAlertsPerMinute);
  EXPECT_EQ(s->made(), 100u);
  EXPECT_EQ(s->sent(), 100u);
  EXPECT_EQ(s->messages(), got.size());
  EXPECT_EQ(s->queued(), 0u);
  EXPECT_TRUE(log_.messages(log4cplus::ERROR_LOG_LEVEL).empty()) << log_.dump();
  // Records of alerts joining the queue are at info level too, but they were all made before the
  // pace was released, so the last one tells of the final group.
  EXPECT_EQ(log_.messages(log4cplus::INFO_LOG_LEVEL).back(),
            "send_telegram sent " + std::to_string(alerts_in(got.back().text).size()) + " alerts in one message");
}

TEST_F(PacedSenderTest, OneAlertAloneGoesAtOnceUnchanged) {
  // Reserved URL characters, a line break, a blank line and an emoji must all arrive as written.
  // The blank line is also why the message is compared whole and not through alerts_in(), which
  // would cut it in two.
  const std::string text = "203.0.113.7 不通节点数量：6 \n 不通区域:['北京', '上海'] &=?+#% \n\n 😀";
  const auto s = sender();

  s->send(target(), text);

  // send() returned after the request: the chat already has it.
  const std::vector<Message> got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, text);
  EXPECT_EQ(got[0].at, 0);
  EXPECT_EQ(s->queued(), 0u);
  EXPECT_EQ(s->last_message_alerts(), 1u);
  s->stop();
  // A single alert that arrives at the first attempt leaves no record at all; the answer is
  // dropped because the sender was made with kDrop.
  EXPECT_TRUE(log_.records().empty()) << log_.dump();
}

// Alerts of 4,000 characters cannot share a message; shorter ones share it up to its last unit.
TEST_F(PacedSenderTest, NoMessageIsLongerThanTelegramTakes) {
  const std::string half(2047, 'h');  // two and the separator: exactly 4,096
  const struct {
    const char* label;
    Strings made;
    // In each case the first alert goes at once and alone. Then 2,047 + 2 + 2,047 fills a message
    // at 4,096 and "last" would bring it to 4,102, hence 1, 2, 1. Two alerts of 4,000 would need
    // 8,002, so each of those goes alone.
    std::vector<std::size_t> per_message;
  } cases[] = {
      {"alerts of 4,000 characters", {std::string(4000, 'a'), std::string(4000, 'b'), std::string(4000, 'c')}, {1, 1, 1}},
      {"two that fill a message to the last unit", {"first", half, half, "last"}, {1, 2, 1}},
  };
  Hold pace;
  time_.on_sleep([&pace](std::int64_t) { pace.pass(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The chat keeps the messages of earlier cases, so each case looks only at what came after
    // this point.
    const std::size_t before = messages().size();
    const std::size_t alerts_before = alerts().size();
    const auto s = sender();
    pace.hold();
    for (const std::string& text : c.made) s->send(target(), text);
    ASSERT_TRUE(pace.wait_held());
    pace.release();
    ASSERT_TRUE(wait_for_alerts(alerts_before + c.made.size()));
    s->stop();

    const std::vector<Message> all = messages();
    const std::vector<Message> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::vector<std::size_t> per_message;
    Strings arrived;
    for (const Message& m : got) {
      EXPECT_LE(utf16_length(m.text), kTelegramMessageLimit);
      const Strings in = alerts_in(m.text);
      per_message.push_back(in.size());
      arrived.insert(arrived.end(), in.begin(), in.end());
    }
    EXPECT_EQ(per_message, c.per_message);
    EXPECT_EQ(arrived, c.made);
    EXPECT_EQ(s->failed(), 0u);
  }
}

TEST_F(PacedSenderTest, AnAlertTooLongForOneMessageIsCutAndLoggedWhole) {
  const std::string text = std::string(5000, 'x') + " end";
  const auto s = sender();

  s->send(target(), text);
  s->stop();

  const std::vector<Message> got = messages();
  ASSERT_EQ(got.size(), 1u);
  // The ellipsis is one UTF-16 unit, so 4,095 letters and the ellipsis make exactly 4,096. The
  // chat loses the end of the alert, but the warning in the log keeps all 5,004 characters.
  EXPECT_EQ(got[0].text, std::string(4095, 'x') + "…");
  EXPECT_EQ(log_.messages(log4cplus::WARN_LOG_LEVEL),
            Strings{"send_telegram alert of 5004 characters cut to fit one message; alert: " + text});
  EXPECT_EQ(s->sent(), 1u);
}

// The queue holds five. Whenever the pace lets a message go, the five waiting go together, so
// alerts made faster than messages may go are dropped only when more than five wait at once.
TEST_F(PacedSenderTest, AFullQueueGroupsBeforeItDrops) {
  Hold pace;
  time_.on_sleep([&pace](std::int64_t) { pace.pass(); });
  AlertSender::Options options;
  options.capacity = 5;
  const auto s = std::make_unique<AlertSender>(time_, TelegramAnswer::kDrop, options);

  s->send(target(), "first");
  for (int batch = 0; batch < 3; ++batch) {
    SCOPED_TRACE(batch);
    // Held again before each batch, so its alerts are all queued before the next message may go.
    // "first" went out at once inside send() and takes up no place in the queue.
    pace.hold();
    // Batches of 5, 5 and 7 meet a queue of five: the first two just fit, and the last pushes out
    // its own two oldest.
    for (const std::string& text : numbered(batch == 2 ? 7 : 5, "batch " + std::to_string(batch) + " no. ")) {
      s->send(target(), text);
    }
    ASSERT_TRUE(pace.wait_held());
    pace.release();
    // The totals are 6, 11 and 16. The last batch also adds only five, since two of its seven are
    // dropped.
    ASSERT_TRUE(wait_for_alerts(1 + 5 * (batch + 1)));
    // The chat has the group before the sender has its answer; the next batch waits for that.
    ASSERT_TRUE(settled(*s, 1 + 5 * (batch + 1)));
  }
  s->stop();

  EXPECT_EQ(s->dropped(), 2u);
  EXPECT_EQ(log_.messages(log4cplus::ERROR_LOG_LEVEL),
            (Strings{"send_telegram queue full (5 alerts): dropped the oldest, 1 dropped so far; alert: batch 2 no. 0",
                     "send_telegram queue full (5 alerts): dropped the oldest, 2 dropped so far; alert: batch 2 no. 1"}));
  const std::vector<Message> got = messages();
  ASSERT_EQ(got.size(), 4u);
  Strings kept = numbered(7, "batch 2 no. ");
  kept.erase(kept.begin(), kept.begin() + 2);
  EXPECT_EQ(alerts_in(got[3].text), kept);
  EXPECT_EQ(s->sent(), 16u);
  expect_paced(*s, kDefaultAlertsPerMinute);
}

// Two hundred alerts of about a hundred characters, the first of them sent at once, the rest
// waiting for the pace when the sender is stopped.
TEST_F(PacedSenderTest, TheLastAttemptAtAStopKeepsThePace) {
  const struct {
    const char* label;
    bool stop_requested;  // else stop() alone, the clock still able to wait
    int per_minute;
    // At three a minute the slots are 0, 1 and 2 s and then 60, which the last attempt does not
    // reach, so 3 messages go. At the default pace the sixth is still one second after the fifth,
    // and the time left sets the end.
    std::size_t messages;  // the first alert's included
  } cases[] = {
      {"stop requested: the pace waited for within the time left", true, 3, 3},
      {"stop() alone: the pace waited for within the time left", false, 3, 3},
      {"stop requested: one message a second while the last attempt lasts", true, kDefaultAlertsPerMinute, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTimeSource time;
    LogCapture log;
    Hold pace;
    pace.hold();
    time.on_sleep([&pace](std::int64_t) { pace.pass(); });
    std::mutex arrived_mutex;
    std::vector<std::size_t> arrived_;  // alerts in each message; guarded by arrived_mutex
    standin::TelegramStandin chat({.token = kRightToken, .threads = 2, .per_minute = 20, .clock = &time},
                                  [&](std::string_view printed) {
                                    std::lock_guard<std::mutex> lock(arrived_mutex);
                                    // `printed` still has its header and final line break. Neither
                                    // adds a blank line, so the number of alerts comes out right.
                                    arrived_.push_back(alerts_in(printed).size());
                                  },
                                  [](std::string_view) {});
    const TelegramTarget api{"http://127.0.0.1:" + std::to_string(chat.server().start({"127.0.0.1", 0})), kRightToken,
                             "-100123"};
    AlertSender::Options options;
    options.per_minute = c.per_minute;
    const auto s = std::make_unique<AlertSender>(time, TelegramAnswer::kDrop, options);
    // With its separator each alert takes about 105 units, so some 39 fit in a message. Even six
    // messages carry at most 1 + 5 x 39 = 196 of the 200, and each case leaves something unsent.
    const Strings made = numbered(200, std::string(90, '.') + " alert no. ");

    for (const std::string& text : made) s->send(api, text);
    ASSERT_TRUE(pace.wait_held());
    if (c.stop_requested) time.request_stop();
    // stop() runs on its own thread because the sender's thread is still parked, and only the
    // release on this thread lets it finish.
    std::thread stopper([&] { s->stop(); });
    pace.release();
    stopper.join();

    const std::vector<std::size_t> arrived = [&] {
      std::lock_guard<std::mutex> lock(arrived_mutex);
      return arrived_;
    }();
    ASSERT_EQ(arrived.size(), c.messages);
    EXPECT_EQ(arrived.front(), 1u);
    std::size_t delivered = 0;
    for (std::size_t n : arrived) delivered += n;
    const Strings unsent = log.messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(unsent.size(), made.size() - delivered);
    for (std::size_t i = 0; i < unsent.size(); ++i) {
      // Alerts go out in the order they were made, so the unsent ones are the tail of the list:
      // with n delivered, the first one logged must be made[n].
      EXPECT_EQ(unsent[i], "send_telegram unsent at stop; alert: " + made[delivered + i]);
    }
    EXPECT_EQ(s->sent(), delivered);
    EXPECT_EQ(s->failed(), unsent.size());
    EXPECT_EQ(chat.rate_limited(), 0u);
  }
}

// A group is retried whole, or given up whole with each of its alerts logged.
TEST_F(AlertSenderTest, AGroupThatFailsIsRetriedOrGivenUpWhole) {
  const HttpStub::Answer too_long = reply(400, R"({"ok":false,"error_code":400,"description":"Bad Request: message is too long"})");
  const struct {
    const char* label;
    // The list may end in a success, as in the second case: first_failing() hands out these
    // answers in turn, whether they fail or not.
    std::vector<HttpStub::Answer> group_answers;  // to the requests for "B\n\nC\n\nD", in turn
    std::vector<Call> calls;
    Strings records;
  } cases[] = {
      {"refused with 400", {too_long},
       {{"A", 0}, {"B\n\nC\n\nD", 1}},
       {"error send_telegram failed: HTTP 400: Bad Request: message is too long; not retried; alert: B",
        "error send_telegram failed: HTTP 400: Bad Request: message is too long; not retried; alert: C",
        "error send_telegram failed: HTTP 400: Bad Request: message is too long; not retried; alert: D"}},
      {"429 waits out its retry_after", {too_many(7), ok()},
       {{"A", 0}, {"B\n\nC\n\nD", 1}, {"B\n\nC\n\nD", 8}},
       {"error send_telegram failed: HTTP 429: Too Many Requests: retry after 7; queued for retry; alert: B",
        "error send_telegram failed: HTTP 429: Too Many Requests: retry after 7; queued for retry; alert: C",
        "error send_telegram failed: HTTP 429: Too Many Requests: retry after 7; queued for retry; alert: D",
        "info send_telegram sent 3 alerts in one message"}},
  };
  Hold pace;
  time_.on_sleep([&pace](std::int64_t) { pace.pass(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    forget_requests();
    answer_with(first_failing(c.group_answers, "B\n\nC\n\nD"));
    const std::size_t before = api_.requests().size();
    const auto s = sender();
    pace.hold();
    s->send(target(), "A");
    for (const char* text : {"B", "C", "D"}) s->send(target(), text);
    ASSERT_TRUE(pace.wait_held());
    pace.release();
    ASSERT_TRUE(api_.wait_for_requests(before + c.calls.size(), kPatience));
    s->stop();

    // Times are taken from A's request, as the clock runs on between the cases. The group follows
    // at 1, the pace's next second, and after a 429 with 7 again at 8.
    const std::int64_t start = calls().front().at;
    std::vector<Call> got = calls();
    for (Call& call : got) call.at -= start;
    EXPECT_EQ(got, c.calls);
    Strings records;
    for (const std::string& r : records_of(log)) {
      // Leaves out the records of B, C and D joining the queue; the cases compare only what
      // becomes of the group.
      if (r.find("queued behind") == std::string::npos) records.push_back(r);
    }
    EXPECT_EQ(records, c.records);
    // One 429 counts once, although three alerts were in the refused message.
    EXPECT_EQ(s->rate_limited(), c.group_answers.front().status == 429 ? 1u : 0u);
    EXPECT_EQ(s->queued(), 0u);
  }
}


// A goes out at once on one thread and its request takes a while; B, made meanwhile on another
// thread, waits for A's answer. A 429 then keeps A ahead of B, and both wait out its retry_after.
TEST_F(AlertSenderTest, AnAlertOutAtOnceKeepsItsPlaceAheadOfThoseMadeMeanwhile) {
  Gate answer;
  answer_with([&answer](const std::string& text, int nth) {
    if (text != "A" || nth != 1) return ok();
    // Holds back the answer to A's first request, so that A is out, neither delivered nor refused,
    // while B is made.
    answer.pass();
    return too_many(30);
  });
  const auto s = sender();
  // send() returns only after the answer, which is being held back, so A needs a thread of its own
  // for the test to go on and make B.
  std::thread first([&] { s->send(target(), "A"); });
  ASSERT_TRUE(answer.wait_entered());
  s->send(target(), "B");
  answer.open();
  first.join();
  ASSERT_TRUE(api_.wait_for_requests(2, kPatience));
  s->stop();

  EXPECT_EQ(calls(), (std::vector<Call>{{"A", 0}, {"A\n\nB", 30}}));
  // B is queued behind 0 alerts because A is out as a request and not yet in the queue. The 429
  // then puts A in front of it, and both go in one message 30 s later.
  EXPECT_EQ(records_of(log_),
            (Strings{"info send_telegram queued behind 0 alerts; alert: B",
                     "error send_telegram failed: HTTP 429: Too Many Requests: retry after 30; queued for retry; alert: A",
                     "info send_telegram sent 2 alerts in one message"}));
  EXPECT_EQ(s->rate_limited(), 1u);
  expect_counts(*s, 2, 0, 1, 0);
}
// Telegram refuses a text that is not well-formed UTF-8 whole: such an alert goes alone, so that
// the alerts around it still reach the chat.
TEST_F(AlertSenderTest, AnAlertThatIsNotUtf8GoesAloneSoItsNeighboursArrive) {
  answer_with([](const std::string& text, int) {
    // Escaping changes a text only when it is malformed, so an unchanged text is a well-formed
    // one. The stub thus refuses a whole message for one bad byte in it.
    return escape_malformed_utf8(text) == text
               ? ok()
               : reply(400, R"({"ok":false,"error_code":400,"description":"Bad Request: strings must be encoded in UTF-8"})");
  });
  Hold pace;
  time_.on_sleep([&pace](std::int64_t) { pace.pass(); });
  const auto s = sender();
  pace.hold();
  for (const char* text : {"A", "B", "C\xff", "D", "E"}) s->send(target(), text);
  ASSERT_TRUE(pace.wait_held());
  pace.release();
  // Four requests: A at once, B, the malformed one, then D and E together. B goes alone although D
  // and E could join it, because that would take them past the alert between them.
  ASSERT_TRUE(api_.wait_for_requests(4, kPatience));
  s->stop();

  EXPECT_EQ(delivered(), (Strings{"A", "B", "D\n\nE"}));
  EXPECT_EQ(log_.messages(log4cplus::ERROR_LOG_LEVEL),
            (Strings{"send_telegram failed: HTTP 400: Bad Request: strings must be encoded in UTF-8; not retried; "
                     "alert: C\\xff"}));
  // Four alerts in three messages; only the malformed one is given up.
  EXPECT_EQ(s->sent(), 4u);
  EXPECT_EQ(s->failed(), 1u);
}

TEST(AlertsPerMinuteTest, ReadFromMainAsAWholeNumberFromOneToSixty) {
  const struct {
    const char* label;
    std::string line;  // in [main]; empty: none
    // A missing key reads as 10, but a key with nothing after the equals sign is an error. Zero is
    // refused here too, although AlertPace itself accepts 0 as no pace.
    std::optional<int> read;  // nothing: a settings error
  } cases[] = {
      {"absent", "", 10},   {"one", "alerts_per_minute = 1", 1}, {"sixty", "alerts_per_minute = 60", 60},
      {"zero", "alerts_per_minute = 0", std::nullopt},           {"sixty-one", "alerts_per_minute = 61", std::nullopt},
      {"a word", "alerts_per_minute = ten", std::nullopt},       {"a fraction", "alerts_per_minute = 5.5", std::nullopt},
      {"empty", "alerts_per_minute =", std::nullopt},            {"negative", "alerts_per_minute = -3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SettingsFile file = SettingsFile::parse("[main]\n" + c.line + "\n", "config.conf");
    if (c.read) {
      EXPECT_EQ(read_alerts_per_minute(file), *c.read);
    } else {
      // Caught by hand and not with EXPECT_THROW, because the message counts as well: it must name
      // the file, section and key first and end with the accepted range.
      try {
        (void)read_alerts_per_minute(file);
        ADD_FAILURE() << "no settings error";
      } catch (const SettingsError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("config.conf: [main] alerts_per_minute: ")) << e.what();
        EXPECT_TRUE(std::string(e.what()).ends_with("is not a whole number from 1 to 60")) << e.what();
      }
    }
  }
}

TEST(AlertPaceTest, NoMoreThanItsNumberInAMinuteAndASecondApart) {
  using Clock = AlertPace::Clock;
  const auto at = [](int seconds) { return Clock::time_point(std::chrono::seconds(seconds)); };
  AlertPace pace(3);
  EXPECT_TRUE(pace.allows(at(0)));
  // started() gives a number that finished() takes back. A request still out therefore counts from
  // its start, and a finished one from its end.
  pace.finished(pace.started(at(0)), at(0));
  EXPECT_EQ(pace.next_slot(), at(1));
  // A request that takes long: the next waits a second from its end.
  const std::uint64_t slow = pace.started(at(1));
  EXPECT_EQ(pace.next_slot(), at(2)) << "out: counted from its start";
  pace.finished(slow, at(5));
  // The slow request ran from 1 to 5, so the next may go at 6. Counting from its start would have
  // allowed it at 2, while it was still out.
  EXPECT_EQ(pace.next_slot(), at(6));
  pace.finished(pace.started(at(6)), at(6));
  EXPECT_EQ(pace.next_slot(), at(60)) << "three in the minute since 0";
  // The ends are now 0, 5, 6 and 60. At 60 the one at 0 has left the minute and 5, 6 and 60 fill
  // it, so the next slot opens when 5 leaves, at 65.
  pace.finished(pace.started(at(60)), at(60));
  EXPECT_EQ(pace.next_slot(), at(65)) << "the slow one ended at 5";
  // The accepted range is 0 to 60, where 0 means no pace at all. More than 60 could not be kept
  // anyway with messages at least a second apart.
  EXPECT_THROW(AlertPace(-1), std::invalid_argument);
  EXPECT_THROW(AlertPace(61), std::invalid_argument);
  AlertPace none(0);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(none.allows(at(0))) << "no pace lets every message go at once";
    none.finished(none.started(at(0)), at(0));
  }
}

TEST(AlertSenderOptionsTest, PaceOutsideItsRangeIsRefused) {
  FakeTimeSource time;
  for (int per_minute : {-1, 61}) {
    SCOPED_TRACE(per_minute);
    AlertSender::Options options;
    options.per_minute = per_minute;
    // The range is checked on construction, so a bad value shows up before the first alert is
    // made.
    EXPECT_THROW({ AlertSender sender(time, TelegramAnswer::kDrop, options); }, std::invalid_argument);
  }
}

TEST(AlertSenderOptionsTest, QueueOfOneIsRefused) {
  FakeTimeSource time;
  AlertSender::Options options;
  // An alert that is out as a request cannot be pushed out by a newer one, so a queue with a
  // single place could find nothing to drop when it is full.
  options.capacity = 1;
  EXPECT_THROW({ AlertSender sender(time, TelegramAnswer::kDrop, options); }, std::invalid_argument);
}

}  // namespace
}  // namespace murvo
