/*
 * Fills a Metrics registry with the series a daemon exposes, so that they exist before anything
 * has been counted. Some series are plain counters and gauges that other code moves later. Others
 * are given a callback, which reads the alert sender or a file under /proc when the value is asked
 * for. The common series come first, then those of the watchdog or of the scheduler, and last
 * those of the process. The /proc readers return NaN instead of throwing when a figure cannot be
 * read.
 */
#include "common/metrics_catalog.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "murvo_version.h"

namespace murvo {
namespace {

using Type = Metrics::Type;

// Asking for a counter without raising it is enough to create its series, so each value in the
// list shows up at 0. With label name "outcome" and values "swapped" and "failed", one metric name
// gets two series.
void declare_labelled(Metrics& metrics, std::string_view name, std::string_view help, std::string_view label_name,
                      std::initializer_list<std::string_view> values) {
  metrics.declare(name, Type::kCounter, help);
  for (const std::string_view value : values) metrics.counter(name, label(label_name, value));
}

// An unlabelled series, at 0 from the first scrape.
void declare_counter(Metrics& metrics, std::string_view name, std::string_view help) {
  metrics.declare(name, Type::kCounter, help);
  metrics.counter(name);
}

void declare_gauge(Metrics& metrics, std::string_view name, std::string_view help) {
  metrics.declare(name, Type::kGauge, help);
  metrics.gauge(name);
}

// Fields of /proc/self/stat after the command, which may itself hold spaces and parentheses:
// field 3 (state) is index 0.
std::vector<std::string> stat_fields() {
  // A file that cannot be opened leaves the text empty, so no parenthesis is found and the result
  // is an empty vector, which stat_field() turns into NaN.
  std::ifstream file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The search runs from the end because the command may hold a closing parenthesis itself: in "42
  // (a) b) S 1" the last one ends the command, and the fields are "S" and "1".
  const auto end_of_command = text.rfind(')');
  std::vector<std::string> fields;
  if (end_of_command == std::string::npos) return fields;
  std::istringstream rest(text.substr(end_of_command + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Takes the field number as proc(5) counts them, from 1, and reads the file anew on each call.
double stat_field(std::size_t field_number) {
  const std::vector<std::string> fields = stat_fields();
  // Field 14 is at index 11 and field 22 at index 19. A number below 3 wraps round to a huge
  // unsigned index, which the bounds check below turns into NaN.
  const std::size_t index = field_number - 3;
  if (index >= fields.size()) return NAN;
  try {
    return std::stod(fields[index]);
  } catch (const std::exception&) {
    return NAN;
  }
}

// Gives the boot time in Unix seconds, taken from the "btime" line of /proc/stat; NaN when there
// is no such line or its number does not parse.
double boot_time_seconds() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("btime ", 0) == 0) {
      try {
        // Skips the six characters of "btime " including the space, so "btime 1700000000" gives
        // 1700000000.
        return std::stod(line.substr(6));
      } catch (const std::exception&) {
        return NAN;
      }
    }
  }
  return NAN;
}

// The first two numbers of statm are the total and the resident size, both in pages. The first is
// read only to get past it. With 4096-byte pages, 2500 resident pages give 10240000 bytes.
double resident_bytes() {
  std::ifstream file("/proc/self/statm");
  double size = 0, resident = NAN;
  if (!(file >> size >> resident)) return NAN;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Counts the entries of /proc/self/fd, one for each open descriptor. The error_code overload makes
// a directory that cannot be opened a NaN here, not an exception.
double open_fds() {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/self/fd", error);
  if (error) return NAN;
  double count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return NAN;
    ++count;
  }
  return count - 1;  // the iterator's own descriptor
}

}  // namespace

void declare_daemon_metrics(Metrics& metrics, Daemon daemon, std::shared_ptr<const AlertSender> alerts) {
  metrics.declare(metric::kBuildInfo, Type::kGauge, "Always 1; the version label says which build runs.");
  // The value carries nothing; the version travels in the label, which is why the gauge is set
  // once and left alone.
  metrics.gauge(metric::kBuildInfo, label("version", kVersion)).set(1);

  metrics.declare(metric::kAlerts, Type::kCounter, "Telegram alerts by outcome; retried counts requests made from the queue.");
  // The outer lambda may capture by reference because it is used only within this function. The
  // inner one is kept by the registry and runs later, so it holds its own copies of the shared_ptr
  // and the member pointer. The null check lets a daemon without an alert sender expose the same
  // series at 0.
  const auto read_alert = [&](std::string_view outcome, std::uint64_t (AlertSender::*figure)() const) {
    metrics.read(metric::kAlerts, label("outcome", outcome),
                 [alerts, figure] { return alerts ? static_cast<double>(((*alerts).*figure)()) : 0.0; });
  };
  read_alert("sent", &AlertSender::sent);
  read_alert("failed", &AlertSender::failed);
  read_alert("retried", &AlertSender::retried);
  read_alert("dropped", &AlertSender::dropped);
  metrics.declare(metric::kAlertQueueLength, Type::kGauge, "Alerts waiting for a retry, the one being tried included.");
  metrics.read(metric::kAlertQueueLength, {}, [alerts] { return alerts ? static_cast<double>(alerts->queued()) : 0.0; });

  // The pace and the grouping of alerts.
  const auto read_sender = [&](std::string_view name, Type type, std::string_view help,
                               std::function<double(const AlertSender&)> figure) {
    metrics.declare(name, type, help);
    // Same rule as in read_alert: the stored callback owns copies of what it uses, since `figure`
    // and `alerts` here are gone once this function returns.
    metrics.read(name, {}, [alerts, figure] { return alerts ? figure(*alerts) : 0.0; });
  };
  read_sender(metric::kAlertsMade, Type::kCounter, "Alerts made, each once, whatever became of it.",
              [](const AlertSender& a) { return static_cast<double>(a.made()); });
  read_sender(metric::kAlertMessages, Type::kCounter, "Telegram messages that reached the chat, each one alert or several.",
              [](const AlertSender& a) { return static_cast<double>(a.messages()); });
  read_sender(metric::kAlertsPerMessage, Type::kGauge, "Alerts in the latest message that reached the chat.",
              [](const AlertSender& a) { return static_cast<double>(a.last_message_alerts()); });
  read_sender(metric::kAlertOldestWait, Type::kGauge, "How long the oldest alert waiting has waited; 0 when none waits.",
              [](const AlertSender& a) { return std::chrono::duration<double>(a.oldest_wait()).count(); });
  read_sender(metric::kAlertRateLimited, Type::kCounter, "HTTP 429 answers from Telegram.",
              [](const AlertSender& a) { return static_cast<double>(a.rate_limited()); });

  declare_labelled(metrics, metric::kSwaps, "Node swaps by outcome.", "outcome",
                   {"swapped", "no_spare", "failed", "withheld"});
  declare_labelled(metrics, metric::kSpareChecks, "Health-page checks of spares, by result.", "result",
                   {"up", "bad_status", "unreachable", "own_side"});
  declare_counter(metrics, metric::kSparesSetAside, "Spares set aside for recheck after failing their check.");
  metrics.declare(metric::kLeaseHeld, Type::kGauge, "1 while this copy may act (always, when no lease is set), else 0.");
  // Starts at 1, not 0, so a daemon that runs without a lease and never touches this gauge still
  // reports that it may act.
  metrics.gauge(metric::kLeaseHeld).set(1);

  // Only one daemon's own series are declared, so a scheduler does not expose watchdog counters
  // stuck at 0, nor the reverse.
  if (daemon == Daemon::kWatchdog) {
    declare_counter(metrics, metric::kWatchdogCycles, "Watchdog cycles run, failed ones included.");
    declare_counter(metrics, metric::kWatchdogFailedCycles,
                    "Watchdog cycles whose in-use check could not be completed (inventory unreachable, reads failed).");
    declare_gauge(metrics, metric::kWatchdogCycleDuration, "Length of the last completed cycle.");
    declare_gauge(metrics, metric::kWatchdogLastCycleEnd, "When the last cycle ended, in Unix seconds.");
    declare_labelled(metrics, metric::kWatchdogProbes, "Nodes in use judged, by result.", "result",
                     {"up", "bad_status", "unreachable", "own_side"});
    metrics.declare(metric::kNodes, Type::kGauge, "Nodes by status, as the last cycle read them.");
    for (const std::string_view status : {"spare", "in_use", "recheck"}) metrics.gauge(metric::kNodes, label("status", status));
    declare_counter(metrics, metric::kGuardHeld, "Cycles in which the mass-swap guard held every swap.");
    declare_counter(metrics, metric::kRoutesRepaired, "Route hashes rewritten by the route repair.");
  } else {
    declare_counter(metrics, metric::kCheckRuns, "Check runs started.");
    declare_gauge(metrics, metric::kCheckRunAddresses, "Node addresses read by the last check run.");
    declare_labelled(metrics, metric::kVerdicts, "Checks of one address by outcome.", "outcome",
                     {"passed", "alerted", "refused", "failed"});
    declare_counter(metrics, metric::kProbePolls, "Fetches of a probe task's result.");
    declare_gauge(metrics, metric::kQueueLength, "Addresses queued and not yet taken by a worker.");
    declare_gauge(metrics, metric::kWorkersBusy, "Workers checking an address now.");
  }
  declare_process_metrics(metrics);
}

void declare_process_metrics(Metrics& metrics) {
  // Clock ticks per second, the unit in which /proc/self/stat gives CPU and start times. It is
  // read once and copied into the callback below.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  metrics.declare("process_resident_memory_bytes", Type::kGauge, "Resident memory size in bytes.");
  metrics.read("process_resident_memory_bytes", {}, resident_bytes);
  metrics.declare("process_open_fds", Type::kGauge, "Number of open file descriptors.");
  metrics.read("process_open_fds", {}, open_fds);
  metrics.declare("process_cpu_seconds_total", Type::kCounter, "Total user and system CPU time spent in seconds.");
  // Fields 14 and 15 are user and system time in ticks: 250 and 50 at 100 ticks per second make 3
  // seconds. If either is NaN the sum is NaN too.
  metrics.read("process_cpu_seconds_total", {}, [ticks] { return (stat_field(14) + stat_field(15)) / ticks; });
  metrics.declare("process_start_time_seconds", Type::kGauge, "Start time of the process since the Unix epoch in seconds.");
  // Field 22 is the start in ticks after boot: 5000 ticks at 100 per second, with a boot time of
  // 1700000000, give 1700000050. It is worked out once, as it does not change while the process
  // runs, so a NaN from this one reading also stays.
  const double start = boot_time_seconds() + stat_field(22) / ticks;
  metrics.read("process_start_time_seconds", {}, [start] { return start; });
}

}  // namespace murvo
