/*
 * Checks the rendered page as a whole and the formatting helpers one by one. The first test
 * registers each kind of metric, changes the values afterwards and compares the full text, which
 * pins down order, headers and samples together. The second runs formatValue over a table and
 * escapeLabelValue on one string.
 */
#include "platform/metrics.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace korvo::metrics {
namespace {

TEST(Metrics, RendersEveryKindInTheOrderAdded) {
  Registry r;
  Counter& acks = r.counter("svc_acks_failed_total", "Acknowledgements that failed.");
  CounterFamily& requests =
      r.counters("svc_requests_total", "Requests by outcome.", "outcome", {"queued", "assigned"});
  Histogram& wait = r.histogram("svc_wait_seconds", "Waits.", {0.5, 1, 10});
  double depth = 3;
  // Captures depth by reference; the later change to 4 must appear on the page, which shows that
  // the gauge is read at render time and not when added.
  r.gauge("svc_depth", "Depth.", [&] { return depth; });
  r.gauges("svc_slots", "Slots by state.", "state", [] {
    return std::vector<std::pair<std::string, double>>{{"busy", 2}, {"free", 0}};
  });

  acks.inc();
  requests.at("assigned").inc(2);
  // The quote and line feed in this value never reach the page, because at() falls back to the
  // shared counter and drops the text.
  requests.at("who\"knows\n").inc();  // undeclared: counted as other
  // Equal to the first bound, so it belongs in le="0.5". Next, 7 lands in le="10" and 60 only in
  // +Inf, giving cumulative 1, 1, 2, 3 and the sum 67.5.
  wait.observe(0.5);
  wait.observe(7);
  wait.observe(60);
  depth = 4;

  EXPECT_EQ(r.render(),
            "# HELP svc_acks_failed_total Acknowledgements that failed.\n"
            "# TYPE svc_acks_failed_total counter\n"
            "svc_acks_failed_total 1\n"
            "# HELP svc_requests_total Requests by outcome.\n"
            "# TYPE svc_requests_total counter\n"
            "svc_requests_total{outcome=\"queued\"} 0\n"
            "svc_requests_total{outcome=\"assigned\"} 2\n"
            "svc_requests_total{outcome=\"other\"} 1\n"
            "# HELP svc_wait_seconds Waits.\n"
            "# TYPE svc_wait_seconds histogram\n"
            "svc_wait_seconds_bucket{le=\"0.5\"} 1\n"
            "svc_wait_seconds_bucket{le=\"1\"} 1\n"
            "svc_wait_seconds_bucket{le=\"10\"} 2\n"
            "svc_wait_seconds_bucket{le=\"+Inf\"} 3\n"
            "svc_wait_seconds_sum 67.5\n"
            "svc_wait_seconds_count 3\n"
            "# HELP svc_depth Depth.\n"
            "# TYPE svc_depth gauge\n"
            "svc_depth 4\n"
            "# HELP svc_slots Slots by state.\n"
            "# TYPE svc_slots gauge\n"
            "svc_slots{state=\"busy\"} 2\n"
            "svc_slots{state=\"free\"} 0\n");
}

TEST(Metrics, ValuesAndLabelsInTheTextFormat) {
  struct Case {
    double value;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {12, "12"},
      {-3, "-3"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing the text rather than the numbers lets NaN sit in the table, as NaN is not equal to
  // itself.
  for (const Case& c : cases) EXPECT_EQ(formatValue(c.value), c.want) << c.value;
  // Seven characters become ten: the backslash, the quote and the line feed each turn into two.
  EXPECT_EQ(escapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

}  // namespace
}  // namespace korvo::metrics
