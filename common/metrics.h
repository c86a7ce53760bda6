#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murvo {

// A series' labels, in the order they are written: name, then value.
using Labels = std::vector<std::pair<std::string, std::string>>;

// Counts up; safe from any thread without a lock.
class Counter {
 public:
  void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_ = 0;
};

// Holds the last value set; safe from any thread without a lock.
class Gauge {
 public:
  void set(double value) { value_.store(value, std::memory_order_relaxed); }
  void add(double delta) {
    double old = value_.load(std::memory_order_relaxed);
    while (!value_.compare_exchange_weak(old, old + delta, std::memory_order_relaxed)) {
    }
  }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_ = 0;
};

// The process's metrics, by name and labels. The code that counts holds a Counter& or Gauge&
// (or asks by name each time); only write_exposition() turns them into text.
//
// A family (a name with its HELP and type) is declared once, before any of its series is asked
// for; asking for a series of a family never declared, or of the other type, throws
// std::logic_error: that is a programming error, caught by the tests. A series asked for twice is
// the same object, and lives as long as the registry.
//
// A read series takes its value from a function at each exposition (the alert sender's own
// counters, the process's figures from /proc): the function must be cheap, must never wait for
// the daemon's loop, and must stay callable as long as the registry lives.
//
// All members are safe to call from any thread; `mutex_` guards the families, not the values.
class Metrics {
 public:
  enum class Type { kCounter, kGauge };

  void declare(std::string_view name, Type type, std::string_view help);

  Counter& counter(std::string_view name, const Labels& labels = {});
  Gauge& gauge(std::string_view name, const Labels& labels = {});
  void read(std::string_view name, const Labels& labels, std::function<double()> value);

  // One sample as the exposition writes it.
  struct Sample {
    Labels labels;
    double value = 0;
  };
  struct FamilySnapshot {
    std::string name;
    Type type = Type::kGauge;
    std::string help;
    std::vector<Sample> samples;
  };
  // Every family in declaration order, each series in the order first asked for.
  std::vector<FamilySnapshot> snapshot() const;

 private:
  struct Series {
    Labels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::function<double()> read;
  };
  struct Family {
    std::string name;
    Type type;
    std::string help;
    std::deque<Series> series;
  };
  Series& series_locked(std::string_view name, Type type, const Labels& labels);

  mutable std::mutex mutex_;
  std::deque<Family> families_;  // guarded by mutex_
};

// The Prometheus text exposition format (version 0.0.4) of `metrics`.
std::string write_exposition(const Metrics& metrics);

// No-ops without a registry, so code that counts needs no test of its own for one.
inline void count(Metrics* metrics, std::string_view name, const Labels& labels = {}, std::uint64_t n = 1) {
  if (metrics != nullptr) metrics->counter(name, labels).inc(n);
}
inline void set_gauge(Metrics* metrics, std::string_view name, double value, const Labels& labels = {}) {
  if (metrics != nullptr) metrics->gauge(name, labels).set(value);
}

// Seconds since the Unix epoch on the wall clock: for the timestamps the metrics expose, which a
// scraper compares with its own clock. Intervals are measured through TimeSource instead.
double unix_time_seconds();

}  // namespace murvo
