// Metrics in the Prometheus text format (version 0.0.4) for a service's GET /metrics.
//
// A Registry holds the series of one service in the order they were added. Counters and
// histograms are owned by the registry and updated by the service; gauges are read from
// their owners when the page is rendered, so that a gauge never goes stale. Label values
// are fixed when a family is added, so no outside text can grow the page: a value that was
// not declared is counted under "other".
//
// Adding a counter is one line where the service keeps its registry:
//   metrics::Counter& reconciled = registry.counter("korvo_x_total", "What it counts.");
// and reconciled.inc() where it happens. All members are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::metrics {

// The Content-Type of a rendered page.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  void inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Counters that share a name and one label whose values are declared up front; each value
// is rendered, at 0 too, in the order declared.
class CounterFamily {
 public:
  CounterFamily(std::string label, const std::vector<std::string>& values);
  // The counter of a declared value; any other value gives the "other" counter, rendered
  // only once it is not 0.
  Counter& at(std::string_view value);
  const std::string& label() const { return label_; }
  // (value, count) in the declared order, "other" last when not 0.
  std::vector<std::pair<std::string, uint64_t>> values() const;

 private:
  const std::string label_;
  std::vector<std::pair<std::string, std::unique_ptr<Counter>>> counters_;
  Counter other_;
};

// A cumulative histogram over fixed upper bounds (ascending; +Inf is implied).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double value);

  struct Counts {
    std::vector<uint64_t> buckets;  // cumulative, one per bound
    uint64_t count = 0;
    double sum = 0;
  };
  Counts counts() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> perBucket_;  // guarded by mu_; not cumulative, one per bound
  uint64_t count_ = 0;               // guarded by mu_
  double sum_ = 0;                   // guarded by mu_
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The returned references live as long as the registry.
  Counter& counter(std::string name, std::string help);
  CounterFamily& counters(std::string name, std::string help, std::string label,
                          const std::vector<std::string>& values);
  Histogram& histogram(std::string name, std::string help, std::vector<double> bounds);
  // A gauge read when the page is rendered; read must be thread-safe and must not block.
  void gauge(std::string name, std::string help, std::function<double()> read);
  // Gauges that share a name and one label: read gives (value of the label, gauge) pairs,
  // from a bounded set of label values.
  void gauges(std::string name, std::string help, std::string label,
              std::function<std::vector<std::pair<std::string, double>>()> read);

  // The whole page: for each series "# HELP", "# TYPE" and its samples, one per line.
  std::string render() const;

 private:
  struct family;
  family& add(std::string name, std::string help, std::string type);

  mutable std::mutex mu_;
  std::deque<std::unique_ptr<family>> families_;  // guarded by mu_ (the list, not the values)
};

// Appends the samples of the histogram named name: its "_bucket" lines, "_sum" and
// "_count", one per line.
void appendHistogram(std::string& out, std::string_view name, const Histogram& h);

// A label value as the text format writes it: backslash, double quote and line feed
// escaped.
std::string escapeLabelValue(std::string_view value);
// A sample value: integers without a fraction, "+Inf", "-Inf" and "NaN" as the format
// spells them, other numbers in their shortest form.
std::string formatValue(double value);

}  // namespace korvo::metrics
