/*
 * Checks the metrics registry mainly through the exposition text it writes, comparing whole
 * outputs or scanning them line by line. Families are added to a registry, updated through the
 * pointers it hands back, and rendered by Write. The smaller parts, such as escaping, number
 * formatting, name rules, histogram bounds and the capped label family, are also tested on their
 * own. The last test updates shared metrics from several threads while the registry is being
 * rendered, then compares the totals.
 */
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

namespace edge::metrics {
namespace {

// The newline that ends the text adds no empty element, but a blank line inside it does, which
// lets a caller detect one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(MetricsText, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string in, label, help;
  };
  // The two escapes differ only in the double quote: label values sit between quotes and must
  // escape it, while help text runs to the end of the line and keeps it. Backslash and newline are
  // escaped in both.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      {"设备 7", "设备 7", "设备 7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(MetricsText, FormatsValues) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e-05, "1e-05"},
      {0.0005, "0.0005"},
      {2.5e-07, "2.5e-07"},
      {1.5e15, "1500000000000000"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text rather than numbers lets NaN be checked, as NaN does not compare equal to
  // itself.
  for (const auto& [v, text] : cases) EXPECT_EQ(FormatValue(v), text);
}

TEST(MetricsText, ChecksNames) {
  EXPECT_TRUE(ValidMetricName("edge_agent_up"));
  EXPECT_TRUE(ValidMetricName("a:b_c9"));
  EXPECT_FALSE(ValidMetricName(""));
  EXPECT_FALSE(ValidMetricName("9abc"));
  EXPECT_FALSE(ValidMetricName("a-b"));
  EXPECT_FALSE(ValidMetricName("a b"));
  EXPECT_TRUE(ValidLabelName("device_id"));
  // A colon is accepted in a metric name but not in a label name, and a leading double underscore
  // is refused for labels.
  EXPECT_FALSE(ValidLabelName("a:b"));
  EXPECT_FALSE(ValidLabelName("__reserved"));
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithInf) {
  Registry r;
  Histogram* h = *r.AddHistogram("x_seconds", "Time.", {0.1, 1, 10});
  // Bounds are inclusive, so 0.1 falls in the 0.1 bucket and 1.0 in the 1 bucket. Each bucket also
  // counts those below it: 2 values up to 0.1, 4 up to 1, 5 up to 10, and all 7 under +Inf.
  for (double v : {0.05, 0.1, 0.5, 1.0, 5.0, 100.0, 1000.0}) h->Observe(v);
  std::string out;
  r.Write(out);
  EXPECT_EQ(out,
            "# HELP x_seconds Time.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{le=\"0.1\"} 2\n"
            "x_seconds_bucket{le=\"1\"} 4\n"
            "x_seconds_bucket{le=\"10\"} 5\n"
            "x_seconds_bucket{le=\"+Inf\"} 7\n"
            "x_seconds_sum 1106.65\n"
            "x_seconds_count 7\n");
}

TEST(MetricsText, HistogramBoundsSortedAndFiniteOnly) {
  // The bounds arrive unsorted, with a repeat and an infinity; what remains is 1 and 10.
  Histogram h({10, 1, std::numeric_limits<double>::infinity(), 1});
  EXPECT_EQ(h.bounds(), (std::vector<double>{1, 10}));
  h.Observe(2);
  auto s = h.Read();
  // There is one more entry than there are bounds, the last being the +Inf bucket. The value 2
  // lies above 1 and within 10, hence 0, 1, 1.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{0, 1, 1}));
  EXPECT_EQ(ExponentialBounds(0.001, 2, 4), (std::vector<double>{0.001, 0.002, 0.004, 0.008}));
}

TEST(MetricsText, RefusesDuplicateAndInvalidFamilies) {
  Registry r;
  ASSERT_TRUE(r.AddCounter("a_total", "A."));
  // A name belongs to one family whatever its kind, so a counter blocks a second counter, a gauge
  // and a collector alike.
  EXPECT_FALSE(r.AddCounter("a_total", "again"));
  EXPECT_FALSE(r.AddGauge("a_total", "as gauge"));
  EXPECT_FALSE(r.AddCollector("a_total", "collected", Type::kGauge, [](auto&) {}));
  EXPECT_FALSE(r.AddGauge("bad-name", "x"));
  EXPECT_FALSE(r.AddCounterVec("b_total", "x", "bad:label", 4));
  std::string out;
  r.Write(out);
  // The refused families leave nothing behind in the output, and the first counter keeps its
  // original help text. A counter that was never raised is still written, as 0.
  EXPECT_EQ(out, "# HELP a_total A.\n# TYPE a_total counter\na_total 0\n");
}

TEST(MetricsText, EveryFamilyOnceWithHelpAndTypeBeforeItsSamples) {
  Registry r;
  (*r.AddCounter("c_total", "Counter\nwith a second line."))->Inc(3);
  (*r.AddGauge("g", "Gauge."))->Set(-2);
  CounterVec* v = *r.AddCounterVec("v_total", "By result.", "result", 8);
  v->With("ok").Inc();
  v->With("bad \"one\"").Inc(2);
  (*r.AddHistogram("h_seconds", "H.", {1}))->Observe(0.5);
  ASSERT_TRUE(r.AddCollector("info", "Info.", Type::kGauge, [](std::vector<Sample>& s) {
    s.push_back({{{"version", "1.2"}, {"platform", "x/y"}}, 1});
    // The space makes this label name invalid, so its value must not reach the output; the search
    // for "dropped" at the end checks that.
    s.push_back({{{"bad label", "dropped"}}, 1});
  }));
  std::string out;
  r.Write(out);
  std::set<std::string> helped, typed;
  std::string current;
  for (const std::string& l : lines(out)) {
    if (l.starts_with("# HELP ")) {
      // 7 is the length of "# HELP ", and of "# TYPE " below, so the name runs from there to the
      // next space.
      const std::string name = l.substr(7, l.find(' ', 7) - 7);
      EXPECT_TRUE(helped.insert(name).second) << "HELP twice: " << name;
      current = name;
      continue;
    }
    if (l.starts_with("# TYPE ")) {
      const std::string name = l.substr(7, l.find(' ', 7) - 7);
      EXPECT_EQ(name, current);
      EXPECT_TRUE(typed.insert(name).second) << "TYPE twice: " << name;
      continue;
    }
    ASSERT_FALSE(l.empty());
    ASSERT_FALSE(current.empty());
    // A prefix test is enough and is needed: under h_seconds the samples are named
    // h_seconds_bucket, h_seconds_sum and h_seconds_count.
    EXPECT_TRUE(l.starts_with(current)) << l;
  }
  EXPECT_EQ(helped, (std::set<std::string>{"c_total", "g", "v_total", "h_seconds", "info"}));
  EXPECT_NE(out.find("# HELP c_total Counter\\nwith a second line.\n"), std::string::npos);
  EXPECT_NE(out.find("c_total 3\n"), std::string::npos);
  EXPECT_NE(out.find("g -2\n"), std::string::npos);
  EXPECT_NE(out.find("v_total{result=\"ok\"} 1\n"), std::string::npos);
  EXPECT_NE(out.find("v_total{result=\"bad \\\"one\\\"\"} 2\n"), std::string::npos);
  EXPECT_NE(out.find("info{version=\"1.2\",platform=\"x/y\"} 1\n"), std::string::npos);
  EXPECT_EQ(out.find("dropped"), std::string::npos);
}

TEST(MetricsText, LabelledFamilyStopsGrowingAtItsCap) {
  CounterVec v("reason", 4);
  Counter& first = v.With("a");
  v.With("b");
  v.With("c");
  Counter& other = v.With("d");  // the fourth slot is kept for "other"
  EXPECT_EQ(&v.With("e"), &other);
  // Values that got a slot before the cap was reached keep it; only new ones are sent to the
  // shared counter.
  EXPECT_EQ(&v.With("a"), &first);
  // This value has never been seen, so its 5 must land on the shared counter, which Children lists
  // last.
  v.With("zzz").Inc(5);
  auto kids = v.Children();
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(kids.back().first, kOtherLabel);
  EXPECT_EQ(kids.back().second->Value(), 5u);
}

TEST(MetricsText, UpdatesBesideScrapesLoseNothing) {
  Registry r;
  Counter* c = *r.AddCounter("n_total", "N.");
  Histogram* h = *r.AddHistogram("d_seconds", "D.", ExponentialBounds(0.001, 2, 8));
  CounterVec* v = *r.AddCounterVec("r_total", "R.", "result", 8);
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // The labelled counter is looked up once and its reference kept through the loop. Threads 0
      // and 2 share "even", 1 and 3 share "odd", so increments contend within each pair too.
      Counter& mine = v->With(t % 2 ? "odd" : "even");
      for (int i = 0; i < kEach; ++i) {
        c->Inc();
        mine.Inc();
        // Values run from 0 to 0.299 while the highest bound is 0.001 * 2^7 = 0.128, so the +Inf
        // bucket is used as well.
        h->Observe(0.001 * (i % 300));
      }
    });
  }
  std::string out;
  // The text of these renderings is not examined; they are there to overlap with the updates.
  // Exact totals are checked only after the join, when 4 * 20000 = 80000 is due.
  for (int i = 0; i < 50; ++i) {
    out.clear();
    r.Write(out);
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c->Value(), uint64_t{kThreads * kEach});
  EXPECT_EQ(v->With("odd").Value() + v->With("even").Value(), uint64_t{kThreads * kEach});
  auto s = h->Read();
  EXPECT_EQ(s.count, uint64_t{kThreads * kEach});
  EXPECT_EQ(s.cumulative.back(), s.count);
}

}  // namespace
}  // namespace edge::metrics
