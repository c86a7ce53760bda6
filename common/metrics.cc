/*
 * Keeps named families of counters and gauges and writes them out in the Prometheus text format. A
 * family must be declared before counter, gauge or read can attach a series to it, and
 * series_locked finds or creates that series by its labels. The registry's methods take mutex_,
 * while write_exposition formats a snapshot after the lock is released. A series takes its value
 * from one source: a counter, a gauge or a function called at snapshot time.
 */
#include "common/metrics.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace murvo {
namespace {

const char* type_name(Metrics::Type type) { return type == Metrics::Type::kCounter ? "counter" : "gauge"; }

// HELP text escapes only backslash and newline; label values also the double quote.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  // Each character is handled once, so a backslash added here is never escaped again.
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void append_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // to_chars gives the shortest text that reads back as the same double, with no influence from
    // the locale. That takes at most 24 characters, so the buffer cannot run out.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
  }
}

}  // namespace

void Metrics::declare(std::string_view name, Type type, std::string_view help) {
  const std::lock_guard lock(mutex_);
  for (const Family& family : families_) {
    if (family.name == name) {
      // Declaring the same name and type again does nothing, and the first help text stays. A
      // different type is a programming error and throws.
      if (family.type != type) throw std::logic_error("metric " + std::string(name) + " declared with two types");
      return;
    }
  }
  families_.push_back(Family{std::string(name), type, std::string(help), {}});
}

// The caller must hold mutex_. A new series comes back with no source set, and the caller gives it
// one. An undeclared name or a type other than the family's throws std::logic_error.
Metrics::Series& Metrics::series_locked(std::string_view name, Type type, const Labels& labels) {
  for (Family& family : families_) {
    if (family.name != name) continue;
    if (family.type != type) throw std::logic_error("metric " + std::string(name) + " is not a " + type_name(type));
    for (Series& series : family.series) {
      if (series.labels == labels) return series;
    }
    Series& series = family.series.emplace_back();
    series.labels = labels;
    return series;
  }
  throw std::logic_error("metric " + std::string(name) + " was never declared");
}

Counter& Metrics::counter(std::string_view name, const Labels& labels) {
  const std::lock_guard lock(mutex_);
  Series& series = series_locked(name, Type::kCounter, labels);
  if (series.read) throw std::logic_error("metric " + std::string(name) + " is read, not counted");
  // Created on first use, so later calls with the same name and labels return the same counter.
  if (!series.counter) series.counter = std::make_unique<Counter>();
  return *series.counter;
}

Gauge& Metrics::gauge(std::string_view name, const Labels& labels) {
  const std::lock_guard lock(mutex_);
  Series& series = series_locked(name, Type::kGauge, labels);
  if (series.read) throw std::logic_error("metric " + std::string(name) + " is read, not set");
  if (!series.gauge) series.gauge = std::make_unique<Gauge>();
  return *series.gauge;
}

void Metrics::read(std::string_view name, const Labels& labels, std::function<double()> value) {
  const std::lock_guard lock(mutex_);
  for (Family& family : families_) {
    if (family.name != name) continue;
    // Passing the family's own type makes the type check succeed, so a function can supply either
    // a counter or a gauge. Calling read again for the same labels replaces the earlier function.
    Series& series = series_locked(name, family.type, labels);
    if (series.counter || series.gauge) throw std::logic_error("metric " + std::string(name) + " is already counted");
    series.read = std::move(value);
    return;
  }
  throw std::logic_error("metric " + std::string(name) + " was never declared");
}

std::vector<Metrics::FamilySnapshot> Metrics::snapshot() const {
  const std::lock_guard lock(mutex_);
  std::vector<FamilySnapshot> out;
  out.reserve(families_.size());
  for (const Family& family : families_) {
    FamilySnapshot& snap = out.emplace_back();
    snap.name = family.name;
    snap.type = family.type;
    snap.help = family.help;
    for (const Series& series : family.series) {
      // Stays 0 for a series without a source, such as one given an empty function.
      double value = 0;
      if (series.counter) {
        value = static_cast<double>(series.counter->value());
      } else if (series.gauge) {
        value = series.gauge->value();
      } else if (series.read) {
        // Runs with mutex_ held, so a slow function holds up other threads that declare metrics or
        // look them up.
        value = series.read();
      }
      snap.samples.push_back(Sample{series.labels, value});
    }
  }
  return out;
}

// A family with no series yet still gets its HELP and TYPE, so a scraper learns of it before its
// first event.
std::string write_exposition(const Metrics& metrics) {
  std::string out;
  for (const Metrics::FamilySnapshot& family : metrics.snapshot()) {
    out += "# HELP " + family.name + " ";
    append_escaped(out, family.help, false);
    out += "\n# TYPE " + family.name + " " + type_name(family.type) + "\n";
    for (const Metrics::Sample& sample : family.samples) {
      // Labels a and b with values x and y and a sample value of 3 give name{a="x",b="y"} 3.
      // Without labels the braces are left out. Names are written as they are; only label values
      // and help text are escaped.
      out += family.name;
      if (!sample.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < sample.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += sample.labels[i].first + "=\"";
          append_escaped(out, sample.labels[i].second, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      append_value(out, sample.value);
      out += '\n';
    }
  }
  return out;
}

// Reads the wall clock, with fractions of a second kept. That clock can be set back, so the
// difference of two results is no reliable duration.
double unix_time_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace murvo
