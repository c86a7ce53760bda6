// The probe scheduler's check run against the local probe stand-in.
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bench/bench_time.h"
#include "bench/cases.h"
#include "bench/child_process.h"
#include "bench/floors.h"
#include "bench/health_farm.h"
#include "bench/probe_host.h"
#include "common/http_client.h"
#include "common/settings.h"
#include "murvonode/probe_client.h"
#include "murvonode/scheduler.h"
#include "murvonode/verdict.h"

namespace murvo::bench {
namespace {

constexpr int kLatencySamples = 15;
constexpr std::size_t kFarmLoops = 4;

// Starts the stand-in on a free port and returns the port it listens on.
int standin_port(const std::string& output) {
  const std::string marker = "listening on 127.0.0.1:";
  if (!wait_for_text(output, marker, std::chrono::seconds(20))) {
    throw BenchError("the probe stand-in did not start; see " + output);
  }
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  std::smatch match;
  // The groups in a std::smatch are iterators into the searched string, so the text has to be a
  // named string that is still alive when match[1] is read.
  const std::string content = text.str();
  if (!std::regex_search(content, match, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) {
    throw BenchError("the probe stand-in's output names no port");
  }
  return std::stoi(match[1].str());
}

// The two calls of one check, made back to back on one connection of their own as one
// ProbeClient makes them: the latency the floor multiplies.
double two_call_latency(const std::string& probe_api, const std::string& address) {
  std::vector<double> samples;
  for (int i = 0; i < kLatencySamples; ++i) {
    samples.push_back(time_of([&] {
      // Made inside the timed work, so each sample pays for opening a connection, which the second
      // call can then reuse.
      CurlClient curl;
      const std::string key = kProbeKey;
      std::string answer;
      curl.get(probe_api + "/v3/task/create/curl?key=" + key + "&node_ids=6,7,8,12,13&host=http://" + address +
                   ":12000/check.html",
               std::chrono::seconds(10), &answer);
      // With exceptions turned off, a malformed answer becomes a discarded value, so it ends in
      // the same BenchError as an answer without "data", with the answer's text in the message.
      const auto id = nlohmann::json::parse(answer, nullptr, false);
      if (id.is_discarded() || !id.contains("data")) throw BenchError("the probe stand-in refused a task: " + answer);
      // dump() writes the id as JSON text, so a numeric id 17 goes into the path as 17. The answer
      // is not kept, because only the time of the call matters here.
      curl.get(probe_api + "/v3/task/curl/" + id["data"]["id"].dump() + "?key=" + key, std::chrono::seconds(10));
    }));
  }
  return median_of(samples);
}

// What one location's fetch of a health page costs the stand-in: a client of its own, a new
// connection, a GET.
double fetch_cost(const std::string& address) {
  BenchTimeSource time;
  std::vector<double> samples;
  for (int i = 0; i < kLatencySamples; ++i) {
    samples.push_back(time_of([&] {
      HttpClient client(time);
      const HttpTimeouts timeouts{std::chrono::seconds(2), std::chrono::seconds(2)};
      (void)client.get("http://" + address + ":12000/check.html", timeouts);
    }));
  }
  return median_of(samples);
}

// The checks that failed on the probe service's side (a refused or unanswered call, a result
// that could not be read), from their error records. Any other error record, or no check at all
// that got through, means the case itself broke.
std::int64_t probe_failures(const ErrorTally& errors, std::int64_t checks) {
  // Records are sorted by how they begin: the two prefixes below count as failed checks,
  // "murvo_task " records pass uncounted, and anything else throws. With 5 runs over 100 nodes
  // there are 500 checks, so 3 counted records return 3, while 500 throw.
  std::int64_t failed = 0;
  for (const std::string& message : errors.messages()) {
    if (message.starts_with("{'error_code'") || message.starts_with("Check ")) {
      ++failed;
    } else if (!message.starts_with("murvo_task ")) {
      throw BenchError("check-run: unexpected error record: " + message);
    }
  }
  if (failed >= checks) throw BenchError("check-run: every check failed; the first: " + errors.first());
  return failed;
}

std::string fixed(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace

CaseResult check_run_case(const Services& services, const CasePlan& plan) {
  BenchDatabase db(services, "checkrun");
  // The stand-in's fetches come in bursts of five per task from up to 32 fetchers at once.
  HealthFarm farm(loopback_addresses(202, plan.size), 12000, kFarmLoops);
  const std::vector<std::string>& nodes = farm.served();
  // Up to a tenth of the addresses may fail to bind: for a size of 1000, 900 served nodes are
  // enough. From here on the counts use nodes.size(), since a run that waited for plan.size checks
  // would wait for nodes that have no row.
  if (nodes.size() < plan.size * 9 / 10) throw BenchError("check-run: too few health page addresses could be bound");
  std::vector<std::vector<db::Value>> rows;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    rows.push_back({static_cast<std::int64_t>(i + 1), nodes[i], std::string("12001"), std::string("landing")});
  }
  db.insert("channel_node", {"channel_id", "node_ip", "port", "project"}, rows);

  const std::string standin_output = "probe-standin.log";
  ChildProcess standin(program_path("murvo-bench"),
                       {"probe-standin", std::to_string(plan.threads + 16)},
                       ".", standin_output);
  const std::string probe_api = "http://127.0.0.1:" + std::to_string(standin_port(standin_output));

  ConfigValues values;
  values.telegram_api = farm.sink_url();
  values.probe_api = probe_api;
  values.probe_key = kProbeKey;
  values.thread_num = plan.threads;
  values.debug = true;
  write_file("config.conf", config_text(services, db.params(), values));
  const murvonode::Settings settings = murvonode::read_settings(SettingsFile::load("config.conf"));

  BenchTimeSource time;
  LineCounter waiting_lines;
  std::ostream waiting(&waiting_lines);
  // Atomic because the verdict is called from the scheduler's workers, and several of them may
  // report a node at the same time.
  std::atomic<std::int64_t> swaps{0};
  const murvonode::Verdict verdict(settings, time, [&](const std::string&, const std::string&) { ++swaps; }, murvonode::kProbeTimeouts,
                                   waiting);
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;
  const auto run = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = 0;
    }
    murvonode::Scheduler scheduler(settings, time, [&](const std::string& domain, std::int64_t num) {
      // The check runs before the lock is taken, so checks on different workers can overlap and
      // only the counting is serialised.
      verdict.Check(domain, num);
      std::lock_guard<std::mutex> lock(mutex);
      if (++done == nodes.size()) all_done.notify_all();
    });
    // The timed span goes from the call of check_run to the count of the last node; building the
    // scheduler and joining its workers stay outside it.
    double seconds = time_of([&] {
      if (!scheduler.check_run()) throw BenchError("check-run: the node list could not be read");
      std::unique_lock<std::mutex> lock(mutex);
      all_done.wait(lock, [&] { return done == nodes.size(); });
    });
    // The last count can wake this thread while a worker is still leaving the callback, so the
    // workers are joined before the run returns and the next one resets the count.
    scheduler.join_workers();
    return seconds;
  };

  const long rss_before = current_rss_kb();
  std::vector<double> runs;
  (void)run();
  // Created after the untimed run, and the two baselines below are read here as well, so that
  // these figures describe the timed runs.
  ErrorTally errors;
  const std::int64_t polls_before = waiting_lines.lines();
  const std::int64_t overflows_before = listen_overflows();
  for (int i = 0; i < plan.repeats; ++i) runs.push_back(run());
  // Read before the latency and fetch samples, which open connections of their own.
  const std::int64_t overflows = listen_overflows() - overflows_before;
  const std::int64_t failed_checks = probe_failures(errors, plan.repeats * static_cast<std::int64_t>(nodes.size()));
  const double latency = two_call_latency(probe_api, nodes.front());
  const double fetch = fetch_cost(nodes.front());

  CaseResult r;
  r.name = "check-run";
  r.size = std::to_string(nodes.size()) + " × " + std::to_string(plan.threads) + " thr";
  r.items = static_cast<double>(nodes.size());
  r.unit = "node";
  r.runs = runs;
  // The time needed if each thread did nothing but its share of call pairs: 200 nodes on 20
  // threads at 0.1 s a pair give 200 / 20 × 0.1 = 1 s.
  r.floor_formula = static_cast<double>(nodes.size()) / static_cast<double>(plan.threads) * latency;
  r.peak_rss_kb = peak_rss_kb();
  r.notes.push_back("two calls " + fixed(latency * 1e3, 1) + " ms (answers " + std::to_string(kProbeAnswerDelayMs) +
                    " ms late)");
  r.notes.push_back("RSS before " + std::to_string(rss_before / 1024) + " MiB");
  // The factor of five matches the five node_ids that a task names.
  r.notes.push_back("probe fetch " + fixed(fetch * 1e6, 0) + " µs ×5/node");
  r.notes.push_back("not-done polls " + std::to_string(waiting_lines.lines() - polls_before));
  r.notes.push_back("listen overflows " + std::to_string(overflows));
  if (failed_checks > 0) r.notes.push_back("failed checks " + std::to_string(failed_checks));
  if (swaps > 0) r.notes.push_back("healthy nodes judged failing " + std::to_string(swaps.load()));
  return r;
}

}  // namespace murvo::bench
