/*
 * Runs probers from make_health_prober() against servers on loopback addresses and checks which
 * attempts were made and how they ended. The fixture opens the servers and keeps them until the
 * test ends, while a fake time source records the waits before retries and carries the stop
 * requests. describe() turns results into short strings, so a whole batch compares in page order
 * with one expected list. Outcomes the servers cannot produce come in through an AttemptOverride,
 * and GatedPages holds requests open to measure how many run at once.
 */
#include "inventory/health_prober.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_time_source.h"
#include "tests/support/health_page.h"
#include "tests/support/http_stub.h"

namespace channelnode {
namespace {

using murvo::HttpError;
using murvo::HttpFailure;
using murvo::testing::BlackHole;
using murvo::testing::FakeTimeSource;
using murvo::testing::HealthPage;
using murvo::testing::HttpStub;
using murvo::testing::SilentListener;
using murvo::testing::unique_loopback_address;
using std::chrono::milliseconds;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// HttpFailure gains one.
std::string failure_name(HttpFailure f) {
  switch (f) {
    case HttpFailure::kConnectTimeout: return "connect-timeout";
    case HttpFailure::kRefused: return "refused";
    case HttpFailure::kHostUnreachable: return "host-unreachable";
    case HttpFailure::kNetworkUnreachable: return "network-unreachable";
    case HttpFailure::kResponseTimeout: return "response-timeout";
    case HttpFailure::kBrokenAnswer: return "broken-answer";
    case HttpFailure::kTooLarge: return "too-large";
    case HttpFailure::kAborted: return "aborted";
    case HttpFailure::kLocal: return "local";
    case HttpFailure::kOther: return "other";
  }
  return "?";
}

// An outcome is either a status or a failure: without an answer the failure must be set, because
// it is dereferenced here.
std::string describe(const AttemptOutcome& a) {
  return a.answered() ? std::to_string(a.status) : failure_name(a.failure->failure());
}

// "200", "refused then 503": one line per node, so a whole batch compares at once.
std::string describe(const NodeProbe& p) { return describe(p.first) + (p.retry ? " then " + describe(*p.retry) : ""); }

std::vector<std::string> describe(const std::vector<NodeProbe>& probes) {
  std::vector<std::string> out;
  for (const NodeProbe& p : probes) out.push_back(describe(p));
  return out;
}

// The port and path must be those HealthPage serves: the retry test hands out such a URL first and
// opens a HealthPage on the same address later.
std::string page_on(const std::string& ip) { return "http://" + ip + ":12000/check.html"; }

// The time-outs differ so that a message naming 300 ms or 400 ms tells which attempt it came from.
// The wait before a retry keeps the default of ProbeRules, which shows up in the tests as a sleep
// of 10.
ProbeRules quick_rules(std::size_t concurrency = 256) {
  ProbeRules rules;
  rules.first_timeout = milliseconds(300);
  rules.retry_timeout = milliseconds(400);
  rules.concurrency = concurrency;
  return rules;
}

class HealthProberTest : public ::testing::Test {
 protected:
  std::vector<NodeProbe> probe(const std::vector<std::string>& pages, const ProbeRules& rules,
                               AttemptOverride override = {}) {
    return make_health_prober(time_, std::move(override))->probe(pages, rules);
  }

  // The reference stays good when later calls grow pages_, because the vector moves the unique_ptr
  // and not the page it points to.
  HealthPage& page_answering(int status) {
    pages_.push_back(std::make_unique<HealthPage>(unique_loopback_address()));
    pages_.back()->set_status(status);
    return *pages_.back();
  }
  // Nothing listens there, so every connection is refused.
  static std::string refused_page() { return page_on(unique_loopback_address()); }
  template <typename Listener>
  std::string page_behind() {
    const std::string ip = unique_loopback_address();
    listeners_.push_back(std::make_shared<Listener>(ip));
    return page_on(ip);
  }

  FakeTimeSource time_;
  std::vector<std::unique_ptr<HealthPage>> pages_;
  // shared_ptr<void> lets listeners of different types share one vector and still destroys each as
  // its own type, since make_shared fixed the deleter.
  std::vector<std::shared_ptr<void>> listeners_;
};

// A 500 or 503 is as final as a 200: each page sees one hit, and no wait is recorded.
TEST_F(HealthProberTest, AnAnswerOfAnyStatusEndsTheNode) {
  const int statuses[] = {200, 404, 500, 503};
  std::vector<std::string> urls;
  for (int status : statuses) urls.push_back(page_answering(status).url());
  // Followed, the redirect would end in a refused connection instead of the 302.
  HttpStub redirecting(unique_loopback_address());
  redirecting.set_handler([](const HttpStub::Request&) {
    HttpStub::Answer a;
    a.status = 302;
    a.headers = {{"Location", refused_page()}};
    return a;
  });
  urls.push_back(redirecting.base_url() + "/check.html");

  const auto results = probe(urls, quick_rules());

  EXPECT_EQ(describe(results), (std::vector<std::string>{"200", "404", "500", "503", "302"}));
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    SCOPED_TRACE(statuses[i]);
    EXPECT_EQ(pages_[i]->hits(), 1);
  }
  const auto requests = redirecting.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_TRUE(time_.sleeps().empty());
}

TEST_F(HealthProberTest, MixedOutcomesComeBackInPageOrder) {
  const std::vector<std::string> urls = {
      page_answering(200).url(), page_behind<BlackHole>(),  page_answering(404).url(),
      refused_page(),            page_behind<SilentListener>(), page_answering(500).url(),
  };
  // With three places, pages 0, 1 and 2 start first, and the answers of 0 and 2 make room for 3
  // and 4. Nodes 1, 3 and 4 then hold all the places until their retries are done, so page 5 has
  // to wait for one.
  const auto results = probe(urls, quick_rules(3));

  EXPECT_EQ(describe(results), (std::vector<std::string>{
                                   "200",
                                   "connect-timeout then connect-timeout",
                                   "404",
                                   "refused then refused",
                                   "response-timeout then response-timeout",
                                   "500",
                               }));
  // Each attempt keeps its own time-out.
  EXPECT_STREQ(results[1].first.failure->what(), "connection timed out after 300 ms");
  EXPECT_STREQ(results[1].retry->failure->what(), "connection timed out after 400 ms");
  EXPECT_STREQ(results[3].first.failure->what(), "connection refused");
  EXPECT_STREQ(results[4].first.failure->what(), "no complete answer within 300 ms");
  EXPECT_STREQ(results[4].retry->failure->what(), "no complete answer within 400 ms");
  // Three retries follow a single recorded sleep; separate waits would give {10, 10, 10}.
  EXPECT_EQ(time_.sleeps(), std::vector<std::int64_t>{10}) << "the three waits overlap";
}

// A node keeps its place through its wait, so the waits overlap only as far as the places allow.
TEST_F(HealthProberTest, WaitsBeforeRetriesOverlapWithinTheConcurrency) {
  // The expected sleeps are those of four refused pages. With 3 places, nodes 0 to 2 share one
  // sleep, and node 3 gets a place only after their retries and adds a second: {10, 10}. With 1
  // place each node sleeps alone, four times. A wait of 0 must record no sleep at all, not a sleep
  // of 0.
  struct Case {
    std::size_t concurrency;
    std::int64_t wait;
    std::vector<std::int64_t> sleeps;
  } cases[] = {
      {256, 10, {10}},
      {4, 10, {10}},
      {3, 10, {10, 10}},
      {2, 10, {10, 10}},
      {1, 10, {10, 10, 10, 10}},
      {4, 3, {3}},
      {1, 3, {3, 3, 3, 3}},
      {4, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("concurrency " + std::to_string(c.concurrency) + ", wait " + std::to_string(c.wait));
    const std::vector<std::string> urls = {refused_page(), refused_page(), refused_page(), refused_page()};
    // A fresh time source for each case, because sleeps() is compared as a whole list and must not
    // hold the waits of earlier cases.
    FakeTimeSource time;
    ProbeRules rules = quick_rules(c.concurrency);
    rules.retry_wait_seconds = c.wait;

    const auto results = make_health_prober(time)->probe(urls, rules);

    EXPECT_EQ(describe(results), std::vector<std::string>(4, "refused then refused"));
    EXPECT_EQ(time.sleeps(), c.sleeps);
  }
}

TEST_F(HealthProberTest, RetryAnsweredOrFailingAgain) {
  struct Case {
    const char* label;
    std::optional<int> retry_status;  // nothing: still refused
    const char* expected;
  } cases[] = {
      {"retry answers 200", 200, "refused then 200"},
      {"retry answers 404", 404, "refused then 404"},
      {"retry answers 503", 503, "refused then 503"},
      {"retry refused again", std::nullopt, "refused then refused"},
  };
  std::vector<std::string> ips;
  std::vector<std::string> urls;
  // Only addresses are handed out here. Nothing listens on them until the sleep hook runs, so all
  // four first attempts are refused.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ips.push_back(unique_loopback_address());
    urls.push_back(page_on(ips.back()));
  }
  std::map<std::size_t, std::unique_ptr<HealthPage>> late;
  // Runs within the wait, between the first attempts and the retries. It refers to locals of this
  // test, so it may be called only while the test body runs.
  time_.on_sleep([&](std::int64_t) {
    for (std::size_t i = 0; i < ips.size(); ++i) {
      // An open page is left alone if the hook runs again, since a second HealthPage would be
      // built while the first still holds the address.
      if (!cases[i].retry_status || late.count(i)) continue;
      late[i] = std::make_unique<HealthPage>(ips[i]);
      late[i]->set_status(*cases[i].retry_status);
    }
  });

  const auto results = probe(urls, quick_rules());

  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(describe(results[i]), cases[i].expected);
    if (late.count(i)) {
      EXPECT_EQ(late[i]->hits(), 1);
    }
  }
  EXPECT_EQ(time_.sleeps(), std::vector<std::int64_t>{10});
}

// Failures loopback cannot produce, given through the override: only the far side's get a retry.
TEST_F(HealthProberTest, OnlyFarSideFailuresAreRetried) {
  struct Case {
    HttpFailure first;
    bool retried;
    std::optional<HttpFailure> on_retry = std::nullopt;  // nothing: the retry is a real request
  } cases[] = {
      {HttpFailure::kHostUnreachable, true},
      {HttpFailure::kNetworkUnreachable, false},
      {HttpFailure::kLocal, false},
      {HttpFailure::kAborted, false},
      {HttpFailure::kRefused, true},
      {HttpFailure::kConnectTimeout, true},
      {HttpFailure::kResponseTimeout, true},
      {HttpFailure::kBrokenAnswer, true},
      {HttpFailure::kOther, true},
      {HttpFailure::kHostUnreachable, true, HttpFailure::kHostUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(failure_name(c.first) + (c.on_retry ? ", overridden on the retry too" : ""));
    FakeTimeSource time;
    HealthPage& page = page_answering(200);
    // An error returned here takes the place of the request; nullopt lets the request go out to
    // the page, which answers 200.
    const AttemptOverride override = [&](const std::string& url, int attempt) -> std::optional<HttpError> {
      EXPECT_EQ(url, page.url());
      if (attempt == 1) return HttpError(c.first, "given by the test");
      if (c.on_retry) return HttpError(*c.on_retry, "given again");
      return std::nullopt;
    };

    const auto results = make_health_prober(time, override)->probe({page.url()}, quick_rules());

    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].first.answered());
    EXPECT_EQ(results[0].first.failure->failure(), c.first);
    EXPECT_STREQ(results[0].first.failure->what(), "given by the test");
    EXPECT_EQ(results[0].retry.has_value(), c.retried);
    if (c.retried) {
      EXPECT_EQ(describe(*results[0].retry), c.on_retry ? failure_name(*c.on_retry) : "200");
    }
    // The overridden first attempt does not reach the page, so a hit can only come from a retry
    // left real: 1 for kRefused, 0 for kLocal, and 0 for the last case, which is retried but
    // overridden again.
    EXPECT_EQ(page.hits(), c.retried && !c.on_retry ? 1 : 0);
    EXPECT_EQ(time.sleeps(), c.retried ? std::vector<std::int64_t>{10} : std::vector<std::int64_t>{});
  }
}

TEST_F(HealthProberTest, NoRetryWhenTheRulesSayNone) {
  ProbeRules rules = quick_rules();
  rules.retry = false;
  const auto results = probe({refused_page(), page_answering(200).url(), page_behind<BlackHole>()}, rules);
  EXPECT_EQ(describe(results), (std::vector<std::string>{"refused", "200", "connect-timeout"}));
  EXPECT_TRUE(time_.sleeps().empty());
}

// Addresses that are not http or https are never fetched; libcurl would otherwise read a local
// file for file://. Descriptions never carry the path or query.
TEST_F(HealthProberTest, OtherSchemesFailWithoutARequest) {
  const char* urls[] = {"file:///etc/hostname?token=SECRET", "ftp://127.0.0.1/SECRET/check.html",
                        "gopher://127.0.0.1/SECRET"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    FakeTimeSource time;
    ProbeRules rules = quick_rules();
    // Without retries the first outcome is the whole result, so its message is the one to search.
    rules.retry = false;
    const auto results = make_health_prober(time)->probe({url}, rules);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].first.answered()) << "status " << results[0].first.status;
    EXPECT_EQ(std::string(results[0].first.failure->what()).find("SECRET"), std::string::npos)
        << results[0].first.failure->what();
  }
}

// Pages that hold each request until as many are open at once as the concurrency allows, so a
// prober that keeps to the bound reaches it exactly, and one that overshoots is seen doing so.
class GatedPages {
 public:
  // The handlers capture this, so the object has to stay at its address; the mutex member rules
  // out copying and moving. A target above what the prober can open at once would leave the gate
  // shut and make requests sit out the full bounded wait.
  GatedPages(std::size_t count, std::size_t target) : target_(target) {
    for (std::size_t i = 0; i < count; ++i) {
      stubs_.push_back(std::make_unique<HttpStub>(unique_loopback_address()));
      stubs_.back()->set_handler([this, i](const HttpStub::Request&) { return serve(i); });
    }
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& s : stubs_) out.push_back(s->base_url() + "/check.html");
    return out;
  }
  std::size_t peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  std::vector<std::size_t> arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  // Runs on the stubs' threads. With 3 places and 8 pages, the first two requests wait, the third
  // brings open_ to 3 and opens the gate, and a fourth sent too early would raise peak_ to 4. Both
  // waits release the mutex while they block, which is what lets other requests be counted
  // meanwhile.
  HttpStub::Answer serve(std::size_t page) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrivals_.push_back(page);
    peak_ = std::max(peak_, ++open_);
    // The gate is not shut again, so the last requests of a batch, which may be fewer than the
    // target, are not held for others that will not come.
    if (open_ >= target_) gate_open_ = true;
    changed_.notify_all();
    // Real time, bounded: a prober that never reaches the target is let through and caught by
    // the peak instead of hanging the test.
    changed_.wait_for(lock, milliseconds(3000), [this] { return gate_open_; });
    // Long enough for requests beyond the bound, had they been sent, to be seen open alongside.
    changed_.wait_for(lock, milliseconds(50), [] { return false; });
    --open_;
    return HttpStub::Answer{};
  }

  const std::size_t target_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t open_ = 0;               // guarded by mutex_
  std::size_t peak_ = 0;               // guarded by mutex_
  bool gate_open_ = false;             // guarded by mutex_
  std::vector<std::size_t> arrivals_;  // guarded by mutex_
  std::vector<std::unique_ptr<HttpStub>> stubs_;  // last: their threads call serve() until destroyed
};

TEST_F(HealthProberTest, NeverMoreNodesAtOnceThanTheConcurrency) {
  struct Case {
    std::size_t concurrency;
    std::size_t pages;
  } cases[] = {{1, 4}, {3, 8}, {8, 8}, {16, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE("concurrency " + std::to_string(c.concurrency) + ", " + std::to_string(c.pages) + " pages");
    // The smaller number is the most that can be open together: 16 places for 5 pages cannot show
    // more than 5.
    GatedPages pages(c.pages, std::min(c.concurrency, c.pages));
    ProbeRules rules = quick_rules(c.concurrency);
    // Longer than the 3 s and 50 ms a page may hold a request, so a prober that stays below its
    // bound shows a low peak and not a time-out.
    rules.first_timeout = milliseconds(10'000);

    const auto results = probe(pages.urls(), rules);

    EXPECT_EQ(describe(results), std::vector<std::string>(c.pages, "200"));
    EXPECT_EQ(pages.peak(), std::min(c.concurrency, c.pages));
    // The order of arrival is settled only with one place; requests in flight together may arrive
    // in any order.
    if (c.concurrency == 1) {
      EXPECT_EQ(pages.arrivals(), (std::vector<std::size_t>{0, 1, 2, 3})) << "one after another, in order";
    }
  }
}

// The stop comes while one request hangs and others wait for a place: the hanging one ends at
// once instead of running to its time-out, and nothing further starts.
TEST_F(HealthProberTest, StopMidBatchAbortsWhatIsInFlightAndWhatIsLeft) {
  // With two places, the first two pages start together. The answer frees one place for the third
  // page while the hanging request keeps the other, so the fourth has no place when the stop
  // comes.
  HealthPage& answered = page_answering(200);
  const std::string hanging = page_behind<SilentListener>();
  HealthPage& stopping = page_answering(200);
  HealthPage& never = page_answering(200);
  ProbeRules rules = quick_rules(2);
  rules.first_timeout = milliseconds(20'000);  // a prober that ignored the stop would show it as a time-out
  // The third page starts only once the first is judged; starting it asks for the stop.
  const AttemptOverride override = [&](const std::string& url, int) -> std::optional<HttpError> {
    // The override still returns nullopt, so the abort comes from the prober heeding the stop and
    // not from an injected error.
    if (url == stopping.url()) time_.request_stop();
    return std::nullopt;
  };

  const auto results = probe({answered.url(), hanging, stopping.url(), never.url()}, rules, override);

  EXPECT_EQ(describe(results), (std::vector<std::string>{"200", "aborted", "aborted", "aborted"}));
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_STREQ(results[i].first.failure->what(), "aborted: stop requested");
  }
  EXPECT_EQ(never.hits(), 0);
  EXPECT_TRUE(time_.sleeps().empty());
}

// As a signal would: from another thread, while the prober waits on the requests in flight.
TEST_F(HealthProberTest, StopFromAnotherThreadEndsTheRequestsInFlight) {
  HttpStub stopping(unique_loopback_address());
  stopping.set_handler([this](const HttpStub::Request&) {
    // The server already has the request when it asks for the stop, so that request is certainly
    // in flight. The silent listener holds the second place, and the third page cannot start.
    time_.request_stop();
    HttpStub::Answer a;
    a.delay = milliseconds(60'000);  // ends when the stub is destroyed
    return a;
  });
  const std::string hanging = page_behind<SilentListener>();
  HealthPage& waiting = page_answering(200);
  ProbeRules rules = quick_rules(2);
  rules.first_timeout = milliseconds(20'000);  // a prober that ignored the stop would show it as a time-out

  const auto results = probe({stopping.base_url() + "/check.html", hanging, waiting.url()}, rules);

  EXPECT_EQ(describe(results), (std::vector<std::string>{"aborted", "aborted", "aborted"}));
  EXPECT_EQ(waiting.hits(), 0) << "no place came free";
}

// The page that answered keeps its 200. The refused node loses its first outcome and reads
// "aborted", not "refused then aborted".
TEST_F(HealthProberTest, StopDuringTheWaitAbortsTheNodesWaiting) {
  // Five seconds of fake time fall inside the wait of 10.
  time_.stop_at(std::chrono::seconds(5));
  HealthPage& up = page_answering(200);
  const auto results = probe({refused_page(), up.url()}, quick_rules());
  EXPECT_EQ(describe(results), (std::vector<std::string>{"aborted", "200"}));
  // The sleep is recorded with the length asked for, although the stop cut it short.
  EXPECT_EQ(time_.sleeps(), std::vector<std::int64_t>{10});
}

TEST_F(HealthProberTest, StopAlreadyRequestedMakesNoRequest) {
  HealthPage& page = page_answering(200);
  time_.request_stop();
  // Nothing listens at the second page, so an attempt there would read "refused"; "aborted" means
  // none was made.
  const auto results = probe({page.url(), refused_page()}, quick_rules());
  EXPECT_EQ(describe(results), (std::vector<std::string>{"aborted", "aborted"}));
  EXPECT_EQ(page.hits(), 0);
}

TEST_F(HealthProberTest, EmptyListMakesNoRequestAndNoWait) {
  EXPECT_TRUE(probe({}, quick_rules()).empty());
  EXPECT_TRUE(time_.sleeps().empty());
}

TEST_F(HealthProberTest, RulesItCannotFollowAreRefused) {
  struct Case {
    const char* label;
    // Spoils one field of otherwise valid rules; a plain function pointer will do because the
    // lambdas capture nothing. A wait of 0 is not among the cases, since it is allowed and means
    // no wait.
    void (*spoil)(ProbeRules&);
  } cases[] = {
      {"concurrency 0", [](ProbeRules& r) { r.concurrency = 0; }},
      {"first time-out 0", [](ProbeRules& r) { r.first_timeout = milliseconds(0); }},
      {"retry time-out negative", [](ProbeRules& r) { r.retry_timeout = milliseconds(-1); }},
      {"negative wait", [](ProbeRules& r) { r.retry_wait_seconds = -1; }},
  };
  const std::string url = page_answering(200).url();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProbeRules rules = quick_rules();
    c.spoil(rules);
    EXPECT_THROW((void)probe({url}, rules), std::invalid_argument);
  }
  // No hits after four calls: the rules are checked before a request goes out.
  EXPECT_EQ(pages_[0]->hits(), 0);
}

}  // namespace
}  // namespace channelnode
