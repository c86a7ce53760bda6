#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <log4cplus/appender.h>

#include "bench/traffic.h"

// The measuring side of the benchmarks: repeated timings and their median, the row each case
// reports, and the table the runner prints from the rows.
namespace murvo::bench {

// One row of the table, as one case process measured it.
struct CaseResult {
  std::string name;                   // "publication"
  std::string size;                   // "1000 ch"
  double items = 1;                   // what the cost per item divides by
  std::string unit;                   // "ch", "node", ...: what an item is
  std::vector<double> runs;           // seconds, one per repetition
  std::vector<double> floor_runs;     // seconds; empty when the floor is a formula
  double floor_formula = 0;           // seconds, used when floor_runs is empty
  std::string traffic;                // round trips per item, when asked for
  long peak_rss_kb = 0;               // 0: not measured
  std::vector<std::string> notes;

  double median() const;
  double floor() const;
  double ratio() const { return median() / floor(); }
};

double median_of(std::vector<double> values);

// A duration as the table shows it: "950.0 µs", "12.34 ms", "1.23 s".
std::string duration_text(double seconds);

// Seconds that `work` took, by the steady clock.
double time_of(const std::function<void()>& work);

// CPU seconds the calling thread has used so far: for an operation that runs in one thread,
// its own work, without the round trips' waiting and without the bench's other threads.
double thread_cpu_seconds();

// Times the operation `work`, its floor and any `variants` (the operation or the floor done
// another way, to find where a difference comes from) in turn, each after an untimed
// `prepare`, `repeats` rounds, so that a drift of the machine's speed touches them all alike.
// With a meter, the first round of `work` and of the floor is also counted; the meter reads the
// servers outside the timing.
struct Timed {
  std::vector<double> runs;
  std::vector<double> floor_runs;
  std::vector<std::vector<double>> variant_runs;
  std::vector<double> cpu;        // thread CPU seconds of each run of `work`
  std::vector<double> floor_cpu;  // and of the floor's
  Traffic traffic;
  Traffic floor_traffic;

  double variant(std::size_t i) const;
};
Timed time_in_turn(int repeats, const std::function<void()>& prepare, const std::function<void()>& work,
                   const std::function<void()>& floor_work,
                   const std::vector<std::function<void()>>& variants = {}, TrafficMeter* meter = nullptr);

// A row from what time_in_turn measured: its runs and the floor's, the process's peak memory,
// and the client's CPU per item as the first note.
CaseResult measured_row(std::string name, std::string size, double items, std::string unit, const Timed& timed);

// "floor+lock 1.23 ms (1.10× floor)": the operation or its floor done another way (a floor given
// part of the operation's own work, say), against the floor, to set beside the row's ratio.
std::string against_floor(const std::string& label, double seconds, const CaseResult& r);

// "client CPU 210 µs/ch (floor 150)": the median thread CPU per item of operation and floor.
std::string cpu_note(const Timed& timed, double items, const std::string& unit);

// Round trips per item of an operation and of its floor: "db 6.0 [lock 2.0 stmt] redis 6.0,
// conn 0.00+0.00; floor db 2.0 redis 6.0". `conn` is database + Redis connects per item.
std::string traffic_text(const Traffic& op, const Traffic& floor, double items);

// The process's own peak resident memory so far, in KiB.
long peak_rss_kb();
// Its resident memory now, in KiB.
long current_rss_kb();

// The line a case process ends its output with, and its reading by the runner. Fields are
// separated by tabs, which no field holds.
std::string result_line(const CaseResult& result);
// Throws BenchError for a line that is not a result line.
CaseResult parse_result_line(const std::string& line);

// The one table of the whole run.
void print_table(const std::vector<CaseResult>& results, std::ostream& out);

// A stream buffer that counts the lines written to it and keeps nothing: where the watchdog's
// up-lines and the verdicts' waiting lines go. Thread-safe.
class LineCounter final : public std::streambuf {
 public:
  std::int64_t lines() const;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  mutable std::mutex mutex_;
  std::int64_t lines_ = 0;  // guarded by mutex_
};

// Keeps the records of logger "main" at ERROR level or above while it lives, so a case can tell
// a clean run from one that logged failures.
class ErrorTally {
 public:
  ErrorTally();
  ~ErrorTally();
  ErrorTally(const ErrorTally&) = delete;
  ErrorTally& operator=(const ErrorTally&) = delete;

  std::int64_t count() const;
  std::string first() const;
  // Every record counted, in order.
  std::vector<std::string> messages() const;
  // When each was made, in the same order (a record made meanwhile may be in one and not yet the other).
  std::vector<std::chrono::steady_clock::time_point> times() const;

 private:
  log4cplus::SharedAppenderPtr appender_;
};

// While it lives, logger "main" drops DEBUG records: the shipped logging.conf writes them to its
// file, and a case can tell what writing them costs.
class DebugRecordsOff {
 public:
  DebugRecordsOff();
  ~DebugRecordsOff();
  DebugRecordsOff(const DebugRecordsOff&) = delete;
  DebugRecordsOff& operator=(const DebugRecordsOff&) = delete;

 private:
  log4cplus::LogLevel saved_;
};

// Sets up logging for a case process: every record of logger "main" to logs/murvo.log in the
// working directory, as the shipped logging.conf writes its file. Throws BenchError.
void log_to_file();

}  // namespace murvo::bench
