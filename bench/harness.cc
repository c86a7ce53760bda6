#include "bench/harness.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>

#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include "bench/bench_env.h"
#include "common/logging_setup.h"

namespace murvo::bench {
namespace {

constexpr std::string_view kResultPrefix = "result\t";
// Joins the notes within the last field of a result line. A note that contains this text comes
// back as two.
constexpr char kNoteSeparator[] = " ; ";

// Keeps nine significant digits, so 0.12345678912 is written as 0.123456789. An empty list gives
// empty text, which parse_number_list() reads back as an empty list.
std::string number_list(const std::vector<double>& values) {
  std::ostringstream out;
  out << std::setprecision(9);
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
  return out.str();
}

std::vector<double> parse_number_list(const std::string& text) {
  std::vector<double> values;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    // Empty items are skipped; an item that does not start with a number makes std::stod throw.
    if (!item.empty()) values.push_back(std::stod(item));
  }
  return values;
}

// Neighbouring separators give empty parts, so an empty field keeps its place: "a,,b" split at a
// comma gives a, an empty part and b. Empty text gives one empty part, not none.
std::vector<std::string> split(const std::string& text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const auto at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + separator.size();
  }
}

// Display width of UTF-8 text: "µ" is one column though two bytes.
std::size_t width(const std::string& text) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted. "µ" is C2 B5, and B5 is
  // such a byte, so the result is 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

class TallyAppender final : public log4cplus::Appender {
 public:
  // log4cplus needs this call in the most derived destructor, because it calls the virtual
  // close(), which is gone once the base destructor runs.
  ~TallyAppender() override { destructorImpl(); }
  void close() override {}

  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    if (event.getLogLevel() < log4cplus::ERROR_LOG_LEVEL) return;
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(event.getMessage());
    times_.push_back(std::chrono::steady_clock::now());
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::chrono::steady_clock::time_point> times_;  // of each record, in step with messages_
};

// The cast holds because ErrorTally, the caller, puts nothing but a TallyAppender into its
// pointer.
TallyAppender& tally(const log4cplus::SharedAppenderPtr& p) { return static_cast<TallyAppender&>(*p); }

}  // namespace

// 0.0000425 gives 42.5 µs, 0.0123 gives 12.30 ms and 1.5 gives 1.50 s. The unit is picked before
// rounding, so a value just under a millisecond can print as 1000.0 µs.
std::string duration_text(double seconds) {
  char text[32];
  if (seconds < 1e-3) {
    std::snprintf(text, sizeof text, "%.1f µs", seconds * 1e6);
  } else if (seconds < 1) {
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  }
  return text;
}

// Takes a copy because it sorts. 3, 1, 2 give 2; 4, 1, 3, 2 give 2.5; no values give 0.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double CaseResult::median() const { return median_of(runs); }
// Measured floor runs take precedence; the formula counts only when there are none.
double CaseResult::floor() const { return floor_runs.empty() ? floor_formula : median_of(floor_runs); }

double time_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Covers the calling thread alone, so work that an operation hands to other threads does not show
// up in it.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Timed::variant(std::size_t i) const { return median_of(variant_runs.at(i)); }

// Each round runs the operation, then the floor, then each variant, so a slow drift in the
// machine's load falls on all of them alike instead of on whichever came last.
Timed time_in_turn(int repeats, const std::function<void()>& prepare, const std::function<void()>& work,
                   const std::function<void()>& floor_work, const std::vector<std::function<void()>>& variants,
                   TrafficMeter* meter) {
  Timed timed;
  timed.variant_runs.resize(variants.size());
  std::vector<double> unused_cpu;
  const auto one = [&](const std::function<void()>& run, std::vector<double>& times, std::vector<double>& cpu,
                       Traffic* traffic) {
    // Runs before each timed piece, outside both clocks and before the meter starts, so its time
    // and traffic are not charged to the run.
    prepare();
    if (traffic != nullptr) meter->start();
    const double cpu_start = thread_cpu_seconds();
    times.push_back(time_of(run));
    cpu.push_back(thread_cpu_seconds() - cpu_start);
    if (traffic != nullptr) *traffic = meter->stop();
  };
  for (int i = 0; i < repeats; ++i) {
    // Traffic is counted in the first round only, and variants are not metered at all. With five
    // repeats, rounds two to five run without the meter.
    const bool count = meter != nullptr && i == 0;
    one(work, timed.runs, timed.cpu, count ? &timed.traffic : nullptr);
    one(floor_work, timed.floor_runs, timed.floor_cpu, count ? &timed.floor_traffic : nullptr);
    for (std::size_t v = 0; v < variants.size(); ++v) one(variants[v], timed.variant_runs[v], unused_cpu, nullptr);
  }
  return timed;
}

CaseResult measured_row(std::string name, std::string size, double items, std::string unit, const Timed& timed) {
  CaseResult r;
  r.name = std::move(name);
  r.size = std::move(size);
  r.items = items;
  r.unit = std::move(unit);
  r.runs = timed.runs;
  r.floor_runs = timed.floor_runs;
  // This is the high-water mark of the whole process, so it includes cases that ran earlier in the
  // same process.
  r.peak_rss_kb = peak_rss_kb();
  r.notes.push_back(cpu_note(timed, r.items, r.unit));
  return r;
}

// 0.03 s against a floor of 0.02 s reads "30.00 ms (1.50× floor)" after the label. Text beyond 127
// bytes is cut off.
std::string against_floor(const std::string& label, double seconds, const CaseResult& r) {
  char text[128];
  std::snprintf(text, sizeof text, "%s %s (%.2f× floor)", label.c_str(), duration_text(seconds).c_str(),
                seconds / r.floor());
  return text;
}

// `items` must not be zero. A median of 0.002 s over 100 items gives 20.0 µs per item.
std::string cpu_note(const Timed& timed, double items, const std::string& unit) {
  return "client CPU " + duration_text(median_of(timed.cpu) / items) + "/" + unit + " (floor " +
         duration_text(median_of(timed.floor_cpu) / items) + ")";
}

std::string traffic_text(const Traffic& op, const Traffic& floor, double items) {
  // The floor makes the operation's reads without its lock, so the SELECTs it lacks are the
  // GET_LOCKs; every DO is a RELEASE_LOCK.
  const double lock_statements = static_cast<double>(op.db_selects - floor.db_selects + op.db_do);
  char text[192];
  std::snprintf(text, sizeof text, "db %.1f [lock %.1f stmt] redis %.1f, conn %.2f+%.2f; floor db %.1f redis %.1f",
                op.db_round_trips() / items, lock_statements / items, op.redis_round_trips / items,
                op.db_connects / items, op.redis_connects / items, floor.db_round_trips() / items,
                floor.redis_round_trips / items);
  return text;
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives this figure in KiB.
  return usage.ru_maxrss;
}

long current_rss_kb() {
  std::ifstream statm("/proc/self/statm");
  // The second number in statm is the resident size in pages: 1000 pages of 4096 bytes give 4000
  // KiB. If the file can't be read, the result is 0.
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Nothing is escaped, so a tab in a name, size, unit, traffic text or note would shift the fields
// after it, and a newline would break the line in two.
std::string result_line(const CaseResult& r) {
  std::string notes;
  for (std::size_t i = 0; i < r.notes.size(); ++i) notes += (i ? kNoteSeparator : "") + r.notes[i];
  std::ostringstream out;
  out << std::setprecision(9) << kResultPrefix << r.name << '\t' << r.size << '\t' << r.items << '\t' << r.unit << '\t'
      << number_list(r.runs) << '\t' << number_list(r.floor_runs) << '\t' << r.floor_formula << '\t' << r.traffic
      << '\t' << r.peak_rss_kb << '\t' << notes;
  return out.str();
}

CaseResult parse_result_line(const std::string& line) {
  if (!line.starts_with(kResultPrefix)) throw BenchError("not a result line: " + line);
  const std::vector<std::string> f = split(line.substr(kResultPrefix.size()), "\t");
  if (f.size() != 10) throw BenchError("a result line has " + std::to_string(f.size()) + " fields, not 10");
  CaseResult r;
  r.name = f[0];
  r.size = f[1];
  r.items = std::stod(f[2]);
  r.unit = f[3];
  r.runs = parse_number_list(f[4]);
  r.floor_runs = parse_number_list(f[5]);
  r.floor_formula = std::stod(f[6]);
  r.traffic = f[7];
  r.peak_rss_kb = std::stol(f[8]);
  // Splitting empty text would give one empty note, so a result without notes has to skip it.
  if (!f[9].empty()) r.notes = split(f[9], kNoteSeparator);
  return r;
}

void print_table(const std::vector<CaseResult>& results, std::ostream& out) {
  const std::vector<std::string> header = {"case", "size", "median", "per item", "floor", "ratio", "runs", "spread",
                                           "round trips per item", "peak RSS", "notes"};
  std::vector<std::vector<std::string>> rows;
  for (const CaseResult& r : results) {
    char ratio[16];
    std::snprintf(ratio, sizeof ratio, "%.2f", r.ratio());
    char rss[16] = "-";
    if (r.peak_rss_kb > 0) std::snprintf(rss, sizeof rss, "%.1f MiB", r.peak_rss_kb / 1024.0);
    std::string notes;
    for (std::size_t i = 0; i < r.notes.size(); ++i) notes += (i ? "; " : "") + r.notes[i];
    char spread[16];
    const auto [fastest, slowest] = std::minmax_element(r.runs.begin(), r.runs.end());
    // Runs of 0.9, 1.0 and 1.2 s have a spread of 0.3 over a median of 1.0, shown as 30%. Without
    // runs the iterators point at the end and must not be read.
    std::snprintf(spread, sizeof spread, "%.0f%%", r.runs.empty() ? 0.0 : (*slowest - *fastest) / r.median() * 100);
    // Each row needs as many cells as `header`, in the same order, since `widths` is sized by the
    // header and indexed by cell.
    rows.push_back({r.name, r.size, duration_text(r.median()), duration_text(r.median() / r.items) + "/" + r.unit,
                    duration_text(r.floor()), ratio, std::to_string(r.runs.size()), spread,
                    r.traffic.empty() ? "-" : r.traffic, rss, notes});
  }
  std::vector<std::size_t> widths;
  for (const std::string& h : header) widths.push_back(width(h));
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], width(row[c]));
  }
  const auto print_row = [&](const std::vector<std::string>& row) {
    std::string line = "|";
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Pads by display width, not bytes, so cells with "µ" line up. `widths` holds the column's
      // maximum, so the unsigned subtraction cannot wrap.
      line += " " + row[c] + std::string(widths[c] - width(row[c]), ' ') + " |";
    }
    out << line << '\n';
  };
  print_row(header);
  // A row of dashes under the header makes the output a Markdown table.
  std::vector<std::string> rule;
  for (std::size_t w : widths) rule.push_back(std::string(w, '-'));
  print_row(rule);
  for (const auto& row : rows) print_row(row);
}

ErrorTally::ErrorTally() : appender_(new TallyAppender) { murvo::main_logger().addAppender(appender_); }
ErrorTally::~ErrorTally() { murvo::main_logger().removeAppender(appender_); }
std::vector<std::string> ErrorTally::messages() const { return tally(appender_).messages(); }
std::vector<std::chrono::steady_clock::time_point> ErrorTally::times() const { return tally(appender_).times(); }
std::int64_t ErrorTally::count() const { return static_cast<std::int64_t>(messages().size()); }
std::string ErrorTally::first() const {
  const std::vector<std::string> all = messages();
  return all.empty() ? std::string() : all.front();
}

std::int64_t LineCounter::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Counts newlines and drops the text. Returning `n` reports it all as written; a smaller number
// would put the stream into a failed state.
std::streamsize LineCounter::xsputn(const char* s, std::streamsize n) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_ += std::count(s, s + n, '\n');
  return n;
}

LineCounter::int_type LineCounter::overflow(int_type c) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_ += c == '\n';
  // Returning eof would signal failure, so not_eof() swaps it for another value and passes other
  // characters through.
  return traits_type::not_eof(c);
}

// The previous level is put back by the destructor, so nested objects have to end in reverse
// order.
DebugRecordsOff::DebugRecordsOff() : saved_(murvo::main_logger().getLogLevel()) {
  murvo::main_logger().setLogLevel(log4cplus::INFO_LOG_LEVEL);
}
DebugRecordsOff::~DebugRecordsOff() { murvo::main_logger().setLogLevel(saved_); }

// The relative path puts the configuration in the working directory. A setup error is rethrown as
// BenchError, the type the other checks here throw.
void log_to_file() {
  const std::string path = "bench-logging.conf";
  write_file(path, file_logging_text());
  try {
    murvo::configure_logging(path);
  } catch (const murvo::LoggingSetupError& e) {
    throw BenchError(e.what());
  }
}

}  // namespace murvo::bench
