// In-memory metrics and their text exposition (the Prometheus text format 0.0.4).
// Counters, gauges and histograms are plain atomics: updating one is a relaxed atomic
// add, never a lock, so they can sit on any path. A Registry names them in families
// with HELP and TYPE lines; families whose values are read only when scraped (figures
// that live elsewhere) are registered as collectors. Labelled families hold at most a
// fixed number of children: label values beyond it are counted under "other", so no
// outside input can grow a family without bound.
#pragma once

#include <array>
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

#include "base/error.h"

namespace edge::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) noexcept { v_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// A histogram over fixed upper bounds (ascending, finite); the +Inf bucket is implied.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v) noexcept;

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  // Counts read bucket by bucket; the count is the +Inf bucket, so they always agree.
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// Bounds start, start*factor, ... (n of them).
std::vector<double> ExponentialBounds(double start, double factor, int n);

// The label value children beyond their cap are counted under.
inline constexpr std::string_view kOtherLabel = "other";

// A family of counters with one label. With() finds or makes the child for a value
// (a short lock); hot paths keep the reference it returns, which stays valid.
class CounterVec {
 public:
  CounterVec(std::string label, size_t maxChildren) : label_(std::move(label)), max_(maxChildren) {}
  Counter& With(std::string_view value);
  // The children in order of creation.
  std::vector<std::pair<std::string, const Counter*>> Children() const;
  const std::string& label() const { return label_; }

 private:
  std::string label_;
  size_t max_;
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, Counter>> children_;  // mu_; deque: stable addresses
};

// The samples a collector adds at scrape time: label pairs and a value.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

enum class Type { kCounter, kGauge, kHistogram };

// Names and writes families. Register everything first (families are not removed);
// Write may then run at any time, from any thread, beside the updates.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each fails with an error when the name is not a valid metric name or is taken.
  Result<Counter*> AddCounter(std::string name, std::string help);
  Result<Gauge*> AddGauge(std::string name, std::string help);
  Result<Histogram*> AddHistogram(std::string name, std::string help, std::vector<double> bounds);
  Result<CounterVec*> AddCounterVec(std::string name, std::string help, std::string label,
                                    size_t maxChildren);
  // A family whose samples come from collect() at every scrape.
  using Collect = std::function<void(std::vector<Sample>&)>;
  Result<void> AddCollector(std::string name, std::string help, Type type, Collect collect);

  // Appends the exposition of every family, in the order of registration.
  void Write(std::string& out) const;

 private:
  struct Family;
  Result<Family*> add(std::string name, std::string help, Type type);
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Family>> families_;  // mu_
};

// The content type of Write's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Pieces of the text format, exposed for tests.
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);
// A label value with \, " and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
// HELP text with \ and line feed escaped.
std::string EscapeHelp(std::string_view v);
// A sample value: integers without a fraction, others in shortest form, +Inf, -Inf, NaN.
std::string FormatValue(double v);

}  // namespace edge::metrics
