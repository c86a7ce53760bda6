// The metrics registry, its exposition, the daemons' catalogue as promtool sees it, and the
// listener's /metrics, /healthz and 404.
#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/metrics.h"
#include "common/metrics_catalog.h"
#include "common/metrics_server.h"
#include "common/settings.h"
#include "tests/support/fake_time_source.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using murvo::Labels;
using murvo::Metrics;
using Type = murvo::Metrics::Type;

// Declaration order is neither alphabetical nor the order of first use: b_total comes before
// a_gauge. A family that has no series yet still gets its HELP and TYPE lines, as empty_total
// does.
TEST(MetricsRegistryTest, ExposesFamiliesInDeclarationOrderWithHelpTypeAndEscapedLabels) {
  Metrics metrics;
  metrics.declare("b_total", Type::kCounter, "Counts b.\nSecond line \\ here.");
  metrics.declare("a_gauge", Type::kGauge, "A gauge.");
  metrics.declare("empty_total", Type::kCounter, "Nothing counted yet.");
  // Asking twice with equal labels yields one series, so the two x increments add up to 2 + 1 = 3,
  // while the y series stays separate at 1. The y value holds a quote, a backslash and a newline,
  // each of which has to come out escaped; in HELP text the test covers the backslash and the
  // newline.
  metrics.counter("b_total", murvo::label("outcome", "x")).inc(2);
  metrics.counter("b_total", {{"outcome", "y\"\\\n"}}).inc();
  metrics.counter("b_total", murvo::label("outcome", "x")).inc();  // the same series again
  metrics.gauge("a_gauge").set(0.25);
  EXPECT_EQ(murvo::write_exposition(metrics),
            "# HELP b_total Counts b.\\nSecond line \\\\ here.\n"
            "# TYPE b_total counter\n"
            "b_total{outcome=\"x\"} 3\n"
            "b_total{outcome=\"y\\\"\\\\\\n\"} 1\n"
            "# HELP a_gauge A gauge.\n"
            "# TYPE a_gauge gauge\n"
            "a_gauge 0.25\n"
            "# HELP empty_total Nothing counted yet.\n"
            "# TYPE empty_total counter\n");
}

TEST(MetricsRegistryTest, ReadSeriesAndSpecialValues) {
  Metrics metrics;
  metrics.declare("r", Type::kGauge, "Read.");
  double source = 7;
  // The callback runs when the exposition is written, not when it is registered: source changes to
  // 8 afterwards, and 8 is what appears. It captures a local by reference, so that local must
  // outlive the last write.
  metrics.read("r", {}, [&source] { return source; });
  // NaN and infinity need the spellings of the exposition format, NaN and +Inf, rather than those
  // of C printing.
  metrics.read("r", murvo::label("k", "nan"), [] { return NAN; });
  metrics.read("r", murvo::label("k", "inf"), [] { return INFINITY; });
  source = 8;
  EXPECT_EQ(murvo::write_exposition(metrics), "# HELP r Read.\n# TYPE r gauge\nr 8\nr{k=\"nan\"} NaN\nr{k=\"inf\"} +Inf\n");
}

TEST(MetricsRegistryTest, MisuseIsAProgrammingError) {
  Metrics metrics;
  metrics.declare("c_total", Type::kCounter, "C.");
  metrics.declare("g", Type::kGauge, "G.");
  // Gives the series g{k="read"} a callback, which the last case below then tries to take as a
  // settable gauge.
  metrics.read("g", murvo::label("k", "read"), [] { return 1.0; });
  struct Case {
    const char* label;
    std::function<void()> misuse;
  } cases[] = {
      {"undeclared counter", [&] { metrics.counter("nope_total"); }},
      {"undeclared read", [&] { metrics.read("nope", {}, [] { return 0.0; }); }},
      {"gauge asked as counter", [&] { metrics.counter("g"); }},
      {"counter asked as gauge", [&] { metrics.gauge("c_total"); }},
      {"declared again with another type", [&] { metrics.declare("g", Type::kCounter, "G."); }},
      {"read series set", [&] { metrics.gauge("g", murvo::label("k", "read")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each misuse throws at the call itself. The cases share one registry, so a refused call must
    // leave it unchanged: had g become a counter in the fifth case, the sixth would throw for the
    // wrong reason.
    EXPECT_THROW(c.misuse(), std::logic_error);
  }
  // A null registry makes count do nothing, before the name is looked at, so even an undeclared
  // name passes. Code can therefore count without checking whether metrics are on.
  EXPECT_NO_THROW(murvo::count(nullptr, "nope_total"));
}

// Series creation, increments, gauge changes and whole expositions overlap here, so a lock missing
// from one of these paths can show up as a lost count, a crash or a sanitizer report.
TEST(MetricsRegistryTest, CountsFromManyThreadsAtOnce) {
  Metrics metrics;
  metrics.declare("n_total", Type::kCounter, "N.");
  metrics.declare("busy", Type::kGauge, "Busy.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // In each thread i % 3 gives 334, 333 and 333 increments to labels 0, 1 and 2. Over 8
        // threads that is 2672 + 2664 + 2664 = 8000.
        murvo::count(&metrics, "n_total", murvo::label("t", std::to_string(i % 3)));
        metrics.gauge("busy").add(1);
        metrics.gauge("busy").add(-1);
        (void)murvo::write_exposition(metrics);
      }
    });
  }
  // Every thread must be joined before the totals are read, and before metrics, which the threads
  // use by reference, goes away.
  for (std::thread& t : threads) t.join();
  std::uint64_t total = 0;
  for (const char* t : {"0", "1", "2"}) total += metrics.counter("n_total", murvo::label("t", t)).value();
  EXPECT_EQ(total, 8000u);
  EXPECT_EQ(metrics.gauge("busy").value(), 0);
}

// An IPv6 host must stand in brackets, which are stripped from the result; bare ::1:9100 is
// refused because its last colon could belong to the address. Port 0 is valid, 65535 is the
// highest, and 65536 is refused.
TEST(ListenAddressTest, ParsesHostAndPortAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: a settings error
    int port;
  } cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100}, {"localhost:0", "localhost", 0}, {"[::1]:9100", "::1", 9100},
      {"0.0.0.0:65535", "0.0.0.0", 65535},   {"127.0.0.1", nullptr, 0},        {":9100", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},             {"127.0.0.1:65536", nullptr, 0}, {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:91x", nullptr, 0},          {"::1:9100", nullptr, 0},        {"a b:1", nullptr, 0},
      {"[]:1", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.host == nullptr) {
      // A try block instead of EXPECT_THROW, because the message has to name the setting and quote
      // the rejected text exactly.
      try {
        (void)murvo::parse_listen_address(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const murvo::SettingsError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("[main] metrics_listen: '") + c.text +
                                             "' is not HOST:PORT (a port from 0 to 65535)");
      }
      // The checks after this need a parsed address and a non-null host.
      continue;
    }
    const murvo::ListenAddress address = murvo::parse_listen_address(c.text);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
  // A missing key is no error and gives an empty result; a key with a malformed value throws.
  EXPECT_FALSE(murvo::read_metrics_listen(murvo::SettingsFile::parse("[main]\nchat_id = 1\n", "c.conf")));
  EXPECT_THROW((void)murvo::read_metrics_listen(murvo::SettingsFile::parse("[main]\nmetrics_listen = x\n", "c.conf")),
               murvo::SettingsError);
}

// promtool is Debian's `prometheus` package (scripts/install-deps); without it the check cannot run.
bool have_promtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// Runs `promtool check metrics` on `exposition`; returns its output, empty when it passed.
std::string promtool_complaints(const std::string& exposition) {
  murvo::testing::TempDir dir;
  dir.write("metrics.txt", exposition);
  // A shell is needed for the input redirection, and the relative file name resolves because the
  // command runs in the temporary directory. Standard error is merged into the output so that the
  // complaints reach the failure message.
  const auto r = murvo::testing::run_process("/bin/sh", {"-c", "promtool check metrics < metrics.txt 2>&1"}, dir.path(),
                                             std::chrono::seconds(60));
  // Only the exit status decides. A failed run always returns non-empty text, since it starts with
  // "exit", even if the tool printed nothing.
  if (r.exit_status == 0) return "";
  return "exit " + std::to_string(r.exit_status) + ": " + r.out + r.err;
}

TEST(MetricsCatalogTest, BothDaemonsPassPromtool) {
  if (!have_promtool()) GTEST_SKIP() << "promtool not installed (Debian package prometheus): exposition not checked";
  for (const murvo::Daemon daemon : {murvo::Daemon::kWatchdog, murvo::Daemon::kScheduler}) {
    const bool watchdog = daemon == murvo::Daemon::kWatchdog;
    SCOPED_TRACE(watchdog ? "watchdog" : "scheduler");
    Metrics metrics;
    murvo::declare_daemon_metrics(metrics, daemon, nullptr);
    // Both daemons must have this family declared, or the exposition would lack the swapped series
    // checked below.
    murvo::count(&metrics, murvo::metric::kSwaps, murvo::label("outcome", "swapped"));
    const std::string text = murvo::write_exposition(metrics);
    EXPECT_EQ(promtool_complaints(text), "") << text;
    EXPECT_NE(text.find("murvo_swaps_total{outcome=\"swapped\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("murvo_lease_held 1\n"), std::string::npos) << text;
    // Only the start of the line is matched, because the version varies from build to build.
    EXPECT_NE(text.find("murvo_build_info{version=\""), std::string::npos) << text;
    EXPECT_NE(text.find("process_open_fds "), std::string::npos) << text;
    EXPECT_EQ(text.find("process_resident_memory_bytes NaN"), std::string::npos) << text;
    // Comparing presence with the watchdog flag checks both directions: the cycles series must be
    // in the watchdog's text and absent from the scheduler's. The verdicts line below is the
    // reverse. Both also show series exposed at 0 before anything is counted.
    EXPECT_EQ(text.find("murvo_watchdog_cycles_total 0\n") != std::string::npos, watchdog) << text;
    EXPECT_EQ(text.find("murvo_verdicts_total{outcome=\"refused\"} 0\n") != std::string::npos, !watchdog) << text;
  }
}

// Shows that the promtool check can fail, without which the empty result expected for the daemons
// would prove little. The registry itself accepts the name; the _total rule is enforced by
// promtool alone.
TEST(MetricsCatalogTest, PromtoolRefusesACounterWithoutTotal) {
  if (!have_promtool()) GTEST_SKIP() << "promtool not installed (Debian package prometheus): exposition not checked";
  Metrics metrics;
  metrics.declare("murvo_bad", Type::kCounter, "A counter named wrongly.");
  metrics.counter("murvo_bad").inc();
  EXPECT_NE(promtool_complaints(murvo::write_exposition(metrics)), "");
}

// Member order matters: health_ is built on time_, and server_ on metrics_ and health_, so they
// must be declared first. Destruction runs in reverse, which takes the server down before the
// objects it was given.
class MetricsServerTest : public ::testing::Test {
 protected:
  MetricsServerTest() {
    // The constructor body runs after server_ has been built, so this family is added to a
    // registry the server already has.
    metrics_.declare("murvo_x_total", Type::kCounter, "X.");
    metrics_.counter("murvo_x_total").inc(5);
  }

  // Each call uses a new client. A failed connection or a timeout gives an empty result, so
  // callers assert on it before dereferencing.
  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(10));
    return client.Get(path.c_str());
  }

  murvo::testing::FakeTimeSource time_;
  Metrics metrics_;
  murvo::LoopHealth health_{time_};
  // Port 0 lets the system pick a free port, so parallel runs do not collide; server_.port() tells
  // which one was bound.
  murvo::MetricsServer server_{metrics_, health_, murvo::ListenAddress{"127.0.0.1", 0}};
};

TEST_F(MetricsServerTest, ServesTheExpositionNotFoundForOtherPathsAndRefusesOtherMethods) {
  const auto metrics = get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->body, murvo::write_exposition(metrics_));
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Paths must match exactly: a trailing slash or a longer path gets 404 even when it starts with
  // a served one.
  for (const char* path : {"/", "/metrics/x", "/healthz/", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    const auto r = get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  httplib::Client client("127.0.0.1", server_.port());
  const auto post = client.Post("/metrics", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
}

// The limit is the planned time plus 60 s, inclusive: with 100 s planned, 160 s still answers ok
// and 161 s answers 503.
TEST_F(MetricsServerTest, HealthzIsAliveUntilAStepOverrunsItsPlanByMoreThanAMinute) {
  struct Step {
    const char* label;
    std::int64_t advance_seconds;  // after the step began
    int status;
    const char* body;
  } steps[] = {
      {"at its start", 0, 200, "ok: sleep\n"},
      {"at its planned end", 100, 200, "ok: sleep\n"},
      {"a minute over", 160, 200, "ok: sleep\n"},
      {"a second more", 161, 503, "stuck: sleep running for 161 s, planned 100 s\n"},
  };
  {
    // Before the first begin there is no step to measure, and the answer is still healthy.
    const auto r = get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok: starting\n");
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    // Beginning anew in each pass makes the advance count from zero; otherwise the third step
    // would stand at 0 + 100 + 160 = 260 s and already be stuck.
    health_.begin("sleep", std::chrono::seconds(100));
    // Moves the fake clock forward, so no real time is spent waiting.
    ASSERT_TRUE(time_.sleep_seconds(step.advance_seconds));
    const auto r = get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, step.status);
    EXPECT_EQ(r->body, step.body);
  }
  health_.begin("cycle", std::chrono::seconds(300));  // a new step starts the count afresh
  const auto r = get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok: cycle\n");
}

TEST_F(MetricsServerTest, HealthzFailsWhileTheLoopSaysItCannotWork) {
  health_.begin("sleep", std::chrono::seconds(100));
  // The step has used none of its 100 s, so the 503 comes from the failing text alone.
  health_.set_failing("2 cycles in a row: database down");
  auto r = get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "failing: 2 cycles in a row: database down\n");
  // Clearing the failure brings back the answer for the running step, which was kept meanwhile, so
  // no new begin is needed.
  health_.set_failing(std::nullopt);
  r = get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok: sleep\n");
}

TEST_F(MetricsServerTest, AnAddressInUseIsASettingsError) {
  const murvo::ListenAddress taken{"127.0.0.1", server_.port()};
  try {
    // Binding happens in the constructor, so a taken port is reported there as a settings error
    // and not at the first request.
    murvo::MetricsServer second(metrics_, health_, taken);
    ADD_FAILURE() << "a second listener bound the same address";
  } catch (const murvo::SettingsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[main] metrics_listen: cannot listen on 127.0.0.1:" + std::to_string(server_.port()) + ": Address already in use");
  }
  // Not this host's address: the system's own words say so.
  const int port = murvo::testing::unused_local_port();
  try {
    murvo::MetricsServer foreign(metrics_, health_, murvo::ListenAddress{"192.0.2.1", port});
    ADD_FAILURE() << "bound an address that is not this host's";
  } catch (const murvo::SettingsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[main] metrics_listen: cannot listen on 192.0.2.1:" + std::to_string(port) + ": Cannot assign requested address");
  }
}

}  // namespace
