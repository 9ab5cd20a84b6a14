/*
 * Collects counters, histograms and gauge callbacks in a list and turns them into one text page.
 * Adding a metric appends a family and then fills the one member that fits its kind; render walks
 * the list in order and picks the output by which member is set. Counter and histogram values are
 * updated through the references handed out, while gauges are called during rendering. The
 * registry's mutex covers the list, and each histogram has its own mutex for its numbers.
 */
#include "platform/metrics.h"

#include <cmath>

#include <fmt/format.h>

namespace korvo::metrics {

CounterFamily::CounterFamily(std::string label, const std::vector<std::string>& values)
    : label_(std::move(label)) {
  // Counter holds an atomic and so cannot be moved; the pointer lets the vector grow and keeps
  // references from at() valid.
  for (const std::string& v : values) counters_.emplace_back(v, std::make_unique<Counter>());
}

// The list does not change after construction, so the scan takes no lock.
Counter& CounterFamily::at(std::string_view value) {
  for (auto& [v, c] : counters_) {
    if (v == value) return *c;
  }
  return other_;
}

std::vector<std::pair<std::string, uint64_t>> CounterFamily::values() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [v, c] : counters_) out.emplace_back(v, c->value());
  // The count is read once, so the value tested is the value reported even if an increment comes
  // in between.
  if (uint64_t n = other_.value(); n != 0) out.emplace_back("other", n);
  return out;
}

// perBucket_ takes its size from the member bounds_, since the parameter has already been moved
// from; this relies on bounds_ being declared first.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), perBucket_(bounds_.size(), 0) {}

void Histogram::observe(double value) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // Bounds are inclusive, and only the first match is counted. A value above the last bound
    // matches none and shows up only in count_ and sum_.
    if (value <= bounds_[i]) {
      ++perBucket_[i];
      break;
    }
  }
  ++count_;
  sum_ += value;
}

Histogram::Counts Histogram::counts() const {
  Counts c;
  std::lock_guard lock(mu_);
  // Summing here keeps observe() to one bucket increment: per-bucket {1, 0, 1} becomes cumulative
  // {1, 1, 2}.
  uint64_t running = 0;
  for (uint64_t n : perBucket_) {
    running += n;
    c.buckets.push_back(running);
  }
  c.count = count_;
  c.sum = sum_;
  return c;
}

// One of counter, counters, histogram, gauge and gauges is set per family; type is only the word
// printed on the TYPE line.
struct Registry::family {
  std::string name, help, type;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<CounterFamily> counters;
  std::unique_ptr<Histogram> histogram;
  std::function<double()> gauge;
  std::string gaugeLabel;
  std::function<std::vector<std::pair<std::string, double>>()> gauges;
};

Registry::Registry() = default;
// Defined here because destroying families_ needs the complete family type, which the header only
// declares.
Registry::~Registry() = default;

Registry::family& Registry::add(std::string name, std::string help, std::string type) {
  auto f = std::make_unique<family>();
  f->name = std::move(name);
  f->help = std::move(help);
  f->type = std::move(type);
  std::lock_guard lock(mu_);
  families_.push_back(std::move(f));
  // The family lives on the heap, so the reference stays good when later ones are appended.
  return *families_.back();
}

Counter& Registry::counter(std::string name, std::string help) {
  family& f = add(std::move(name), std::move(help), "counter");
  f.counter = std::make_unique<Counter>();
  return *f.counter;
}

CounterFamily& Registry::counters(std::string name, std::string help, std::string label,
                                  const std::vector<std::string>& values) {
  family& f = add(std::move(name), std::move(help), "counter");
  f.counters = std::make_unique<CounterFamily>(std::move(label), values);
  return *f.counters;
}

Histogram& Registry::histogram(std::string name, std::string help, std::vector<double> bounds) {
  family& f = add(std::move(name), std::move(help), "histogram");
  f.histogram = std::make_unique<Histogram>(std::move(bounds));
  return *f.histogram;
}

void Registry::gauge(std::string name, std::string help, std::function<double()> read) {
  add(std::move(name), std::move(help), "gauge").gauge = std::move(read);
}

void Registry::gauges(std::string name, std::string help, std::string label,
                      std::function<std::vector<std::pair<std::string, double>>()> read) {
  family& f = add(std::move(name), std::move(help), "gauge");
  f.gaugeLabel = std::move(label);
  f.gauges = std::move(read);
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // A single pass over the input means that backslashes added by escaping are not escaped again.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // NaN and infinities are gone by now, and the 1e15 limit keeps the cast well inside int64_t,
  // where a double still holds whole numbers exactly.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

void appendHistogram(std::string& out, std::string_view name, const Histogram& h) {
  // One snapshot feeds all the lines, so the +Inf bucket and _count agree even while values are
  // being observed.
  const Histogram::Counts c = h.counts();
  for (size_t i = 0; i < c.buckets.size(); ++i) {
    out +=
        fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, formatValue(h.bounds()[i]), c.buckets[i]);
  }
  out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name, c.count);
  out += fmt::format("{}_sum {}\n{}_count {}\n", name, formatValue(c.sum), name, c.count);
}

std::string Registry::render() const {
  std::string out;
  auto sample = [&](std::string_view name, std::string_view labels, std::string_view value) {
    out += name;
    if (!labels.empty()) {
      out += '{';
      out += labels;
      out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
  };
  auto label = [](std::string_view name, std::string_view value) {
    return fmt::format("{}=\"{}\"", name, escapeLabelValue(value));
  };
  // Held while the gauge callbacks run, so a callback must not add to or render this same
  // registry: the mutex is not recursive.
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f->name, f->help, f->name, f->type);
    if (f->counter) {
      // Counts are printed as integers rather than through formatValue, which would round large
      // ones to a double.
      sample(f->name, "", std::to_string(f->counter->value()));
    } else if (f->counters) {
      for (const auto& [v, n] : f->counters->values()) {
        sample(f->name, label(f->counters->label(), v), std::to_string(n));
      }
    } else if (f->histogram) {
      appendHistogram(out, f->name, *f->histogram);
    } else if (f->gauge) {
      sample(f->name, "", formatValue(f->gauge()));
    } else if (f->gauges) {
      for (const auto& [v, x] : f->gauges()) {
        sample(f->name, label(f->gaugeLabel, v), formatValue(x));
      }
    }
  }
  return out;
}

}  // namespace korvo::metrics
