// The outside services misbehaving for real, on loopback: a probe service that never answers,
// hangs up half-way, floods or sends malformed JSON; a Telegram API that hangs or refuses; health
// pages that never answer, trickle or redirect. Every time-out of the code under test is short,
// so each case ends on its own; a case that hung would fail through the test's time-out.
#include <gtest/gtest.h>
#include <malloc.h>

#include <log4cplus/loglevel.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/channel_node.h"
#include "watchdog/watchdog_program.h"
#include "murvonode/verdict.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/health_page.h"
#include "tests/support/http_stub.h"
#include "tests/support/log_capture.h"
#include "tests/support/misbehaving_server.h"
#include "tests/support/node_manager_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// libasan exports it; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using murvo::testing::FakeTimeSource;
using murvo::testing::HealthPage;
using murvo::testing::HttpStub;
using murvo::testing::LogCapture;
using murvo::testing::MisbehavingServer;
using murvo::testing::unique_loopback_address;
using std::chrono::milliseconds;
using Behaviour = MisbehavingServer::Behaviour;
using Fault = MisbehavingServer::Fault;
using Strings = std::vector<std::string>;

// expect_clean_log() searches log messages for this key and for kToken, so both have to be texts
// that no message would hold by chance.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kToken = "1:bot-secret";
constexpr const char* kNode = "203.0.113.7";
constexpr const char* kHealthPage = "http://203.0.113.7:12000/check.html";
// Accepts the task under id 7, which is why the result is then fetched from /v3/task/curl/7.
constexpr const char* kCreated = R"({"error_code":0,"data":{"id":7}})";
// A finished result with one region answering 502, while the rig's http_codes holds just 200. A
// check that reads it is expected to send kThresholdAlert, with its count of 1 and its one region,
// and to swap kNode.
constexpr const char* kFailingFromBeijing = R"({"done":true,"list":[{"node_name":"北京","http_code":502}]})";
constexpr const char* kThresholdAlert = "203.0.113.7 不通节点数量：1 \n 不通区域:['北京']";
// 10 × 1048576 = 10485760 bytes, ten times the limit of 1048576 named in the expected messages.
constexpr std::size_t kFloodBytes = 10 << 20;
// Every outside request of the code under test gives up after one second.
constexpr murvo::HttpTimeouts kShortTimeouts{milliseconds(500), milliseconds(1000)};
// Fixed rather than chosen by the system, so that the healed server can take over the address of
// the faulty one.
constexpr int kTelegramPort = 12000;

Behaviour answer(std::string body) {
  Behaviour b;
  b.body = std::move(body);
  return b;
}

// The body matters for kCloseMidBody, which needs something to break off; the other faults are
// used without one.
Behaviour fault(Fault f, std::string body = {}) {
  Behaviour b = answer(std::move(body));
  b.fault = f;
  return b;
}

// A filler_bytes other than zero is also how the probe test recognises the flood cases, for which
// it makes extra checks on bytes sent and heap use.
Behaviour flood() {
  Behaviour b;
  b.filler_bytes = kFloodBytes;
  return b;
}

// Walks the text one character at a time: the lead byte gives the length, the following bytes must
// be continuation bytes, and the second byte is then held to the narrower range that some lead
// bytes demand. Empty text is valid.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Length 0 marks a byte that cannot begin a character: 0x80 to 0xBF are continuation bytes,
    // 0xC0 and 0xC1 could begin only overlong forms, and bytes above 0xF4 lead past U+10FFFF. In
    // E5 8C 97 (北), the lead 0xE5 gives 3.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    // Comes before the following bytes are read, so a character cut short at the end is refused
    // without indexing past the text.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      // Continuation bytes have the form 10xxxxxx. The pair C3 28 fails here: 0xC3 calls for one
      // more byte, but 0x28 & 0xC0 is 0x00, not 0x80.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    // A one-byte character has no second byte, so 0x80 fills the place; the tests below look only
    // at leads from 0xE0 up, so it has no effect.
    const auto second = static_cast<unsigned char>(length > 1 ? text[i + 1] : 0x80);
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F)) {
      // Refuses, for example, E0 80 80 (U+0000 in three bytes), ED A0 80 (the surrogate U+D800)
      // and F4 90 80 80 (U+110000), all of which pass the continuation test.
      return false;
    }
    i += length;
  }
  return true;
}

// Heap bytes in use by the whole process just now.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer puts its own allocator in place of glibc's, so mallinfo2() would not
  // count these blocks.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // uordblks covers blocks in use inside the arenas and hblkhd those mapped on their own with
  // mmap. A large answer buffer may be in either, so both are added.
  return info.uordblks + info.hblkhd;
#endif
}

// What a log must never be, whatever the fault: unreadable, swollen by an answer, or revealing.
void expect_clean_log(const LogCapture& log) {
  for (const auto& record : log.records()) {
    EXPECT_TRUE(valid_utf8(record.message)) << record.message;
    // A flood is cut off only past 1048576 bytes, so a message quoting all that was read would be
    // far over this bound, while a short extract fits.
    EXPECT_LT(record.message.size(), 4096u) << record.message.substr(0, 200);
    // The key is part of the probe request's target, so a message that printed the full URL would
    // reveal it.
    EXPECT_EQ(record.message.find(kKey), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
  }
}

// A Telegram API that takes every alert and answers ok.
HttpStub::Answer alert_taken(const HttpStub::Request&) {
  HttpStub::Answer a;
  a.body = R"({"ok":true})";
  return a;
}

void take_alerts(HttpStub& telegram) { telegram.set_handler(alert_taken); }

// The alerts the API has received, leaving out the first `skipped`.
Strings alerts_of(const HttpStub& telegram, std::size_t skipped = 0) {
  Strings texts;
  // A request without a text is kept as <absent>, so it shows up in a comparison instead of
  // dropping out of the count.
  for (const auto& r : telegram.requests()) texts.push_back(r.query_parameter("text").value_or("<absent>"));
  // std::min keeps the erase inside the list if fewer than `skipped` requests have come; the
  // result is then empty.
  texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(skipped, texts.size())));
  return texts;
}

// The scheduler's settings, a verdict with short time-outs and a swap that records, for a probe
// service and a Telegram API at the given addresses.
class VerdictRig {
 public:
  VerdictRig(const std::string& probe_api, const std::string& telegram_api) {
    settings.chat_id = -100123;
    settings.http_codes = {"200"};
    settings.bad_nodes = {""};
    settings.key = kKey;
    settings.bot_token = kToken;
    settings.probe_api = probe_api;
    settings.telegram_api = telegram_api;
    // Telegram's time-outs travel in the settings, whereas those for the probe service are handed
    // to the Verdict in check().
    settings.telegram_timeouts = kShortTimeouts;
  }

  // Builds a new Verdict on each call but keeps the settings, clock, log and swaps of the rig, so
  // records of a second check are added to those of the first. Tests that call it twice have to
  // allow for that.
  void check() {
    // The swap callback notes the address and ignores its second argument; no inventory is
    // involved.
    const murvonode::Verdict verdict(settings, time, [this](const std::string& ip, const std::string&) { swaps.push_back(ip); },
                                     kShortTimeouts, waiting);
    verdict.Check(kNode, 1);
  }
  // Covers all checks made on this rig so far, not just the latest.
  Strings errors() const { return log.messages(log4cplus::ERROR_LOG_LEVEL); }

  murvonode::Settings settings;
  FakeTimeSource time;
  LogCapture log;
  std::ostringstream waiting;
  Strings swaps;  // only the checking thread swaps
};

// --- The probe service misbehaving ---

enum class Stage { kCreation, kResultFetch };
// What the verdict makes of the fault: the creation call failed, the service refused the task
// with a well-formed answer, or the accepted task's result could not be used.
enum class Outcome { kCreationFailed, kRefused, kResultFailed };

// Each case breaks one of the two probe requests, runs a check, then heals the service and checks
// again on the same rig. The second half would show a first failure that left something unusable
// behind.
TEST(ProbeServiceFaultTest, EachFaultTakesItsPathAndTheNextCheckWorks) {
  struct Case {
    const char* label;
    Stage stage;
    Behaviour behaviour;
    Outcome outcome;
    // Rendered answers are in Python's notation, with True and single quotes:
    // [{"done":true,"list":[]}] is described as [{'done': True, 'list': []}].
    std::string described;  // part of the logged failure; for a refusal, the rendered answer
  } cases[] = {
      {"creation never answered", Stage::kCreation, fault(Fault::kNeverAnswer), Outcome::kCreationFailed,
       "no complete answer within 1 s"},
      {"result never answered", Stage::kResultFetch, fault(Fault::kNeverAnswer), Outcome::kResultFailed,
       "no complete answer within 1 s"},
      {"creation cut off mid-body", Stage::kCreation, fault(Fault::kCloseMidBody, kCreated),
       Outcome::kCreationFailed, "transfer closed"},
      {"result cut off mid-body", Stage::kResultFetch, fault(Fault::kCloseMidBody, kFailingFromBeijing),
       Outcome::kResultFailed, "transfer closed"},
      {"creation floods 10 MB", Stage::kCreation, flood(), Outcome::kCreationFailed,
       "answer body over 1048576 bytes"},
      {"result floods 10 MB", Stage::kResultFetch, flood(), Outcome::kResultFailed, "answer body over 1048576 bytes"},
      {"creation with invalid UTF-8 in a text", Stage::kCreation,
       answer("{\"error_code\":0,\"data\":{\"id\":7},\"msg\":\"ok\xff\xfe\"}"), Outcome::kCreationFailed,
       "ill-formed UTF-8 byte; last read: '\"ok\\xff'"},
      {"result with invalid UTF-8 in a text", Stage::kResultFetch,
       answer("{\"done\":true,\"list\":[{\"node_name\":\"\xe5\x8c\x97\xc3\x28\",\"http_code\":502}]}"),
       Outcome::kResultFailed, "ill-formed UTF-8 byte; last read: '\"北\\xc3('"},
      {"creation answer a number", Stage::kCreation, answer("42"), Outcome::kRefused, "42"},
      {"result answer a number", Stage::kResultFetch, answer("42"), Outcome::kResultFailed,
       "probe result is not an object: 42"},
      {"result answer an array", Stage::kResultFetch, answer(R"([{"done":true,"list":[]}])"), Outcome::kResultFailed,
       "probe result is not an object: [{'done': True, 'list': []}]"},
      {"result list a text", Stage::kResultFetch, answer(R"({"done":true,"list":"北京"})"), Outcome::kResultFailed,
       "probe result member 'list' is not a list: '北京'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MisbehavingServer probe;
    HttpStub telegram;
    take_alerts(telegram);
    VerdictRig rig(probe.base_url(), telegram.base_url());
    // Atomic because the test's thread sets it while the script, which answers requests that this
    // thread waits for, reads it on another.
    std::atomic<bool> healed{false};
    probe.set_script([&](const MisbehavingServer::Request& r) {
      // rfind with position 0 can match only at the very start, which makes it a prefix test; the
      // rest of the target is the query.
      const bool creation = r.target.rfind("/v3/task/create/curl?", 0) == 0;
      if (healed) return answer(creation ? kCreated : kFailingFromBeijing);
      // A case about the result still needs a proper creation answer, or the fetch that is to fail
      // would not be made.
      if (creation && c.stage == Stage::kResultFetch) return answer(kCreated);
      return c.behaviour;
    });

    // Both measurements are taken while the rig is alive, so whatever it kept of a flood is
    // counted in the second. They are used by the flood cases alone.
    const std::size_t heap_before = allocated_bytes();
    rig.check();
    const std::size_t heap_after = allocated_bytes();

    const auto requests = probe.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target.rfind("/v3/task/create/curl?", 0), 0u) << requests[0].target;
    // A second request is made only for an accepted task: creation, then result. When creation
    // fails or is refused, the check ends after one.
    EXPECT_EQ(requests.size(), c.outcome == Outcome::kResultFailed ? 2u : 1u) << "nothing is retried";
    if (requests.size() == 2) {
      EXPECT_EQ(requests[1].target, std::string("/v3/task/curl/7?key=") + kKey);
    }
    const Strings errors = rig.errors();
    switch (c.outcome) {
      case Outcome::kCreationFailed:
        // A failed creation is reported twice: first the failure with the page's address, then
        // {'error_code': 1} in place of the answer that never came. The cause itself is expected
        // in the log and not in the alert.
        EXPECT_EQ(alerts_of(telegram), (Strings{std::string(kHealthPage) + "检查失败", "{'error_code': 1}"}));
        ASSERT_EQ(errors.size(), 2u) << rig.log.dump();
        EXPECT_EQ(errors[0].rfind(std::string("murvo_task ") + kHealthPage + " failed: ", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(c.described), std::string::npos) << errors[0];
        EXPECT_EQ(errors[1], "{'error_code': 1}");
        break;
      case Outcome::kRefused:
        // The answer 42 is well-formed JSON, so this is not a failed creation. The rendered answer
        // itself is both the one alert and the one error record.
        EXPECT_EQ(alerts_of(telegram), Strings{c.described});
        EXPECT_EQ(errors, Strings{c.described});
        break;
      case Outcome::kResultFailed:
        // The alert says just that the result could not be had; the cause follows in the log,
        // after the first line of the record.
        EXPECT_EQ(alerts_of(telegram), Strings{"203.0.113.7获取结果失败"});
        ASSERT_EQ(errors.size(), 1u) << rig.log.dump();
        EXPECT_EQ(errors[0].rfind("Check 203.0.113.7 failed\n", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(c.described), std::string::npos) << errors[0];
        break;
    }
    // Without a usable result there is no verdict on the node, so no fault of the probe service
    // may lead to a swap. Nor may the check wait on the clock for another try.
    EXPECT_TRUE(rig.swaps.empty());
    EXPECT_TRUE(rig.time.sleeps().empty());
    if (c.behaviour.filler_bytes != 0) {
      // Had the client read to the end, the server would have sent the full 10485760 bytes.
      EXPECT_LT(probe.body_bytes_sent(), kFloodBytes) << "the client read on past its limit";
      // Half the body limit leaves slack for log records and recorded requests, but not for an
      // answer kept up to the limit.
      EXPECT_LT(heap_after, heap_before + murvo::kMaxAnswerBody / 2) << "the part read was kept";
    }

    // The same worker, the same address, the service behaving again.
    healed = true;
    // The stub still holds the first check's alerts; this count lets alerts_of() skip them below.
    const std::size_t alerted = telegram.requests().size();
    rig.check();
    // swaps was empty after the faulty check, so this one entry comes from the second.
    EXPECT_EQ(rig.swaps, Strings{kNode});
    EXPECT_EQ(alerts_of(telegram, alerted), Strings{kThresholdAlert});
    EXPECT_EQ(rig.log.count("203.0.113.7 不通节点列表['北京']"), 1) << rig.log.dump();
    EXPECT_EQ(rig.errors(), errors) << "the second check logged a failure";
    expect_clean_log(rig.log);
  }
}

// --- Telegram misbehaving ---

enum class TelegramFault { kHanging, kNothingListening, kClosingAtOnce };

// A Telegram API at one fixed address that misbehaves until healed, then takes alerts there.
class FaultyTelegram {
 public:
  explicit FaultyTelegram(TelegramFault f) : ip_(unique_loopback_address()) {
    // Both servers stay null, so nothing is bound to the port and a connection is refused.
    if (f == TelegramFault::kNothingListening) return;
    faulty_ = std::make_unique<MisbehavingServer>(ip_, kTelegramPort);
    faulty_->set_behaviour(fault(f == TelegramFault::kHanging ? Fault::kNeverAnswer : Fault::kHangUp));
  }

  std::string base_url() const { return "http://" + ip_ + ":" + std::to_string(kTelegramPort); }
  void heal() {
    faulty_.reset();
    // A queued alert's retry may arrive the moment the stub listens: it must take it at once.
    healthy_ = std::make_unique<HttpStub>(ip_, kTelegramPort, alert_taken);
  }
  // Each alert on its own: those that waited while it misbehaved come grouped, one message
  // holding several separated by an empty line.
  Strings alerts() const {
    Strings each;
    if (!healthy_) return each;
    for (const std::string& message : alerts_of(*healthy_)) {
      std::size_t from = 0;
      for (std::size_t gap; (gap = message.find("\n\n", from)) != std::string::npos; from = gap + 2) {
        each.push_back(message.substr(from, gap - from));
      }
      each.push_back(message.substr(from));
    }
    return each;
  }
  // In real time, once healed: alerts that were queued while it misbehaved come on their own.
  bool wait_for_alerts(std::size_t n) const {
    for (std::size_t messages = 1; alerts().size() < n; ++messages) {
      if (!healthy_->wait_for_requests(messages, std::chrono::seconds(10))) return false;
    }
    return true;
  }

 private:
  const std::string ip_;
  // At most one of the two servers exists at a time; with nothing listening, neither does until
  // heal().
  std::unique_ptr<MisbehavingServer> faulty_;
  std::unique_ptr<HttpStub> healthy_;
};

struct TelegramCase {
  const char* label;
  TelegramFault fault;
  std::string failure;  // as logged

  // Builds the full error record, such as "send_telegram failed: connection refused; not retried;
  // alert: ...". With an empty alert it gives a prefix, which the watchdog test matches against
  // the start of a record.
  std::string failed(std::string_view fate, std::string_view alert) const {
    return "send_telegram failed: " + failure + "; " + std::string(fate) + "; alert: " + std::string(alert);
  }
};

const TelegramCase kTelegramCases[] = {
    {"hanging", TelegramFault::kHanging, "no complete answer within 1 s"},
    {"nothing listening", TelegramFault::kNothingListening, "connection refused"},
    {"closing at once", TelegramFault::kClosingAtOnce, "Empty reply from server"},
};

TEST(TelegramFaultTest, VerdictWhoseAlertCannotGoOutStillSwaps) {
  HttpStub probe;
  // The probe service behaves throughout, so any error record has to come from Telegram.
  probe.set_handler([](const HttpStub::Request& r) {
    HttpStub::Answer a;
    // Here path is compared without the query, unlike the target of a MisbehavingServer request,
    // which includes it.
    a.body = r.path == "/v3/task/create/curl" ? kCreated : kFailingFromBeijing;
    return a;
  });
  for (const auto& c : kTelegramCases) {
    SCOPED_TRACE(c.label);
    FaultyTelegram telegram(c.fault);
    VerdictRig rig(probe.base_url(), telegram.base_url());

    rig.check();
    EXPECT_EQ(rig.log.count(kThresholdAlert), 1) << rig.log.dump();
    // The rig's settings have no AlertSender: one request, not retried.
    const Strings logged{c.failed("not retried", kThresholdAlert)};
    EXPECT_EQ(rig.errors(), logged) << "only the send failed";
    EXPECT_EQ(rig.swaps, Strings{kNode});

    telegram.heal();
    rig.check();
    // Both checks raise the same alert, but the first was lost and not queued, so the healed API
    // has it once while swaps has two entries.
    EXPECT_EQ(telegram.alerts(), Strings{kThresholdAlert});
    EXPECT_EQ(rig.swaps, (Strings{kNode, kNode}));
    EXPECT_EQ(rig.errors(), logged);
    expect_clean_log(rig.log);
  }
}

// The watchdog's node manager against a real inventory, with short HEAD and Telegram time-outs.
class WatchdogFaultTest : public murvo::testing::NodeManagerTest {
 protected:
  std::unique_ptr<channelnode::ChannelNode> watchdog(const std::string& telegram_api) {
    write_config();
    std::string config = dir_.read("config.conf");
    const std::string unused_api = "http://127.0.0.1:9\n";
    config.replace(config.find(unused_api), unused_api.size(), telegram_api + "\n");
    dir_.write("config.conf", config);
    channelnode::Options o;
    o.watchdog.first_attempt_timeout = milliseconds(300);
    o.watchdog.retry_timeout = milliseconds(400);
    o.watchdog.recheck_timeout = milliseconds(300);
    o.telegram_timeouts = kShortTimeouts;
    o.watchdog.up_output = &up_;
    return make_node(o);
  }
  void clear_inventory() {
    for (const char* table : {"node", "channel_node", "channel_info"}) db_.run(std::string("DELETE FROM ") + table);
    up_.str("");
  }
  // A node in use serving channel `n` alone.
  void in_use_node(const std::string& ip, int n) {
    add_node(ip, 1);
    add_channel(cid(n), "c" + std::to_string(n), 1);
    add_route(cid(n), ip, std::string("12001"));
  }
  std::string served_by(int n) {
    const auto r = db_.run("SELECT node_ip FROM channel_node WHERE channel_id = ?", {cid(n)});
    return r.rows.size() == 1 ? std::get<std::string>(r.rows[0][0]) : "<" + std::to_string(r.rows.size()) + " rows>";
  }
  static std::string page(const std::string& ip) { return "http://" + ip + ":12000/check.html"; }

  std::ostringstream up_;
};

TEST_F(WatchdogFaultTest, CycleWhoseAlertsCannotGoOutStillSwapsAndFinishes) {
  int channel = 0;
  for (const auto& c : kTelegramCases) {
    SCOPED_TRACE(c.label);
    clear_inventory();
    FaultyTelegram telegram(c.fault);
    const std::string failing = unique_loopback_address(), healthy = unique_loopback_address(),
                      spare = unique_loopback_address();
    HealthPage failing_page(failing), healthy_page(healthy), spare_page(spare);
    failing_page.set_status(500);
    in_use_node(failing, ++channel);
    in_use_node(healthy, ++channel);
    add_node(spare, 0);  // the only spare: every cycle warns
    auto node = watchdog(telegram.base_url());

    LogCapture first;
    channelnode::watchdog_cycle(*node);
    // The node's own AlertSender queues the first alert that failed, and the others behind it;
    // those that already went with it in a retried group have a failed first attempt of their own.
    const Strings first_errors = first.messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_GE(first_errors.size(), 1u) << first.dump();
    for (const std::string& error : first_errors) {
      EXPECT_EQ(error.rfind(c.failed("queued for retry", ""), 0), 0u) << "alert failures, nothing else: " << error;
    }
    EXPECT_EQ(first.count("检查完毕"), 1);
    EXPECT_EQ(node_status(failing), 6);
    EXPECT_EQ(node_status(spare), 1);
    EXPECT_EQ(served_by(channel - 1), spare);
    EXPECT_EQ(up_.str(), healthy + "\n");

    telegram.heal();
    healthy_page.set_status(500);
    LogCapture second;
    channelnode::watchdog_cycle(*node);
    ASSERT_TRUE(telegram.wait_for_alerts(5));
    const std::string stranded = healthy + "无备用节点，渠道" + std::to_string(cid(channel)) + "仍指向该节点";
    EXPECT_EQ(telegram.alerts(), (Strings{"备用IP数量为1,请补充IP", page(failing) + "  访问不通", "备用IP数量为0,请补充IP",
                                          page(healthy) + "  访问不通", stranded}))
        << "the first cycle's alerts arrive late, in order, and before the second's";
    EXPECT_EQ(node_status(healthy), 6);
    EXPECT_EQ(node_status(spare), 1) << "the spare in use answered";
    EXPECT_EQ(second.messages(log4cplus::ERROR_LOG_LEVEL), Strings{stranded}) << second.dump();
    EXPECT_EQ(second.count("检查完毕"), 1);
    expect_clean_log(log_);
  }
  for (int n = 1; n <= channel; ++n) redis_.del(std::to_string(cid(n)));
}

// --- Health pages misbehaving ---

TEST_F(WatchdogFaultTest, HealthPageFaultsAreJudgedWithinTheirTimeOuts) {
  HttpStub telegram;
  std::mutex mutex;
  std::string watched;          // guarded by mutex
  std::vector<std::int64_t> status_at_alert;  // guarded by mutex
  // Looks up the watched node's status at the moment an alert arrives, which shows the order of
  // alert and swap: 6 means the swap was already made, 1 that the node was still in use.
  telegram.set_handler([&](const HttpStub::Request&) {
    std::lock_guard<std::mutex> lock(mutex);
    // Opens a connection of its own because the handler does not run on the test's thread.
    const auto r = murvo::db::Connection::open(db_.params())
                       .run("SELECT status FROM node WHERE ip = ?", std::vector<murvo::db::Value>{watched});
    // -1 records a missing row as a value that matches neither expected status.
    status_at_alert.push_back(r.rows.empty() ? -1 : std::get<std::int64_t>(r.rows[0][0]));
    HttpStub::Answer delivered;
    delivered.body = R"({"ok":true})";
    return delivered;
  });

  struct Case {
    const char* label;
    Fault fault;
    int status;
    bool retried;  // else judged on the first answer
  } cases[] = {
      {"accepts and never answers", Fault::kNeverAnswer, 200, true},
      {"status line, then a byte every 40 ms", Fault::kTrickle, 200, true},
      {"301 to a healthy page elsewhere", Fault::kNone, 301, false},
      {"302 to a healthy page elsewhere", Fault::kNone, 302, false},
  };
  int channel = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clear_inventory();
    for (int i = 0; i < 6; ++i) add_node("198.51.100." + std::to_string(i + 1), 0);  // no low-spare warning
    const std::string ip = unique_loopback_address(), next = unique_loopback_address();
    HealthPage elsewhere(unique_loopback_address()), next_page(next);
    // The port has to be that of page(), where the watchdog looks for the health page.
    MisbehavingServer faulty(ip, 12000);
    Behaviour b = fault(c.fault);
    b.status = c.status;
    // A byte every 40 ms arrives well inside limits of 300 and 400 ms, so a time-out that measured
    // only silence would not run out. The case passes only if the limit covers the whole answer.
    b.trickle_interval = milliseconds(40);
    // The target is a page that would answer, so its hit count gives away a client that follows
    // the redirect.
    if (!c.retried) b.headers = {{"Location", elsewhere.url()}};
    faulty.set_behaviour(b);
    in_use_node(ip, ++channel);
    // A second node in use, to show that the round goes on after the faulty one.
    in_use_node(next, ++channel);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Must be set before the watchdog runs, since the handler looks up this address when the
      // alert arrives.
      watched = ip;
      status_at_alert.clear();
    }
    // The clock and the Telegram stub last through all the cases, so the counts before the run
    // mark where this case's entries begin.
    const std::size_t sleeps_before = time_.sleeps().size();
    const std::size_t alerted = telegram.requests().size();
    LogCapture log;

    watchdog(telegram.base_url())->Checknode();

    const auto requests = faulty.requests();
    EXPECT_EQ(requests.size(), c.retried ? 2u : 1u);
    for (const auto& r : requests) EXPECT_EQ(r.method + " " + r.target, "HEAD /check.html");
    const auto sleeps = time_.sleeps();
    // One wait of 10 on the fake clock separates the first attempt from the retry; a case judged
    // on its first answer has no wait.
    EXPECT_EQ(std::vector<std::int64_t>(sleeps.begin() + sleeps_before, sleeps.end()),
              c.retried ? std::vector<std::int64_t>{10} : std::vector<std::int64_t>{});
    EXPECT_EQ(node_status(ip), 6);
    EXPECT_NE(served_by(channel - 1), ip) << "a spare took its place";
    EXPECT_EQ(elsewhere.hits(), 0) << "the redirect was followed";
    EXPECT_EQ(up_.str(), next + "\n");
    EXPECT_EQ(next_page.hits(), 1);
    const Strings errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    // The handler writes status_at_alert under this mutex, so it is held while the list is
    // compared.
    std::lock_guard<std::mutex> lock(mutex);
    if (c.retried) {
      // Not a connect time-out: the connection was made and the answer never completed.
      const std::string description = page(ip) + ": no complete answer within 400 ms";
      EXPECT_EQ(alerts_of(telegram, alerted), Strings{description});
      EXPECT_EQ(status_at_alert, std::vector<std::int64_t>{6}) << "swapped before the alert";
      EXPECT_EQ(errors, Strings{description});
    } else {
      EXPECT_EQ(alerts_of(telegram, alerted), Strings{page(ip) + "  访问不通"});
      EXPECT_EQ(status_at_alert, std::vector<std::int64_t>{1}) << "alerted before the swap";
      // A redirect is a complete answer with an unwanted status, so it leads to an alert and a
      // swap but to no error record.
      EXPECT_TRUE(errors.empty()) << log.dump();
    }
  }
  for (int n = 1; n <= channel; ++n) redis_.del(std::to_string(cid(n)));
}

}  // namespace
