/*
 * Holds named metrics and renders them as Prometheus text. The Add methods of Registry pass
 * through add, which checks the name and appends a Family; each then puts its own source of values
 * into that family. Registry::Write walks the families in order of registration under mu_ and
 * reads the values at that moment. Histogram updates are atomic and take no lock, while CounterVec
 * guards its list of children with a lock of its own.
 */
#include "base/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <variant>

namespace edge::metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {
  std::sort(bounds_.begin(), bounds_.end());
  // The bucket array was sized from the list as passed in, and dropping entries only shortens the
  // list, so index bounds_.size() stays inside the array.
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  // Infinity must not remain as a bound, because writeHistogram adds the "+Inf" line itself.
  std::erase_if(bounds_, [](double b) { return !std::isfinite(b); });
}

void Histogram::Observe(double v) noexcept {
  // Bucket i counts values in (bounds[i-1], bounds[i]]; the last one everything above.
  const size_t i =
      static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // With bounds 1 and 5, a value of 5 goes to index 1 and 5.1 to index 2, the bucket past the last
  // bound.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A single NaN would turn the sum into NaN for good, so it is counted in a bucket only.
  if (!std::isnan(v)) sum_.fetch_add(v, std::memory_order_relaxed);
}

// Buckets holding 2, 0 and 3 read as cumulative 2, 2 and 5. The count is that last total, so it
// agrees with the buckets even while Observe runs; the sum is loaded separately and may differ by
// observations still in progress.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.count = total;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// A start of 1, a factor of 2 and an n of 4 give 1, 2, 4, 8; an n of zero or less gives an empty
// list.
std::vector<double> ExponentialBounds(double start, double factor, int n) {
  std::vector<double> out;
  double b = start;
  for (int i = 0; i < n; ++i, b *= factor) out.push_back(b);
  return out;
}

// With a max_ of 3, "a" and "b" get counters of their own; "c" then finds 2 + 1 >= 3 and shares
// the "other" counter with every later new value.
Counter& CounterVec::With(std::string_view value) {
  std::lock_guard l(mu_);
  auto find = [&](std::string_view v) -> Counter* {
    for (auto& [name, c] : children_) {
      if (name == v) return &c;
    }
    return nullptr;
  };
  if (Counter* c = find(value)) return *c;
  // The last slot is kept for "other", which takes every value beyond the cap.
  if (value != kOtherLabel && children_.size() + 1 >= max_) {
    value = kOtherLabel;
    if (Counter* c = find(value)) return *c;
  }
  children_.emplace_back(std::piecewise_construct, std::forward_as_tuple(value),
                         std::forward_as_tuple());
  return children_.back().second;
}

// The counters are returned by pointer and read after the lock is released, so a child must keep
// its address when With appends another.
std::vector<std::pair<std::string, const Counter*>> CounterVec::Children() const {
  std::lock_guard l(mu_);
  std::vector<std::pair<std::string, const Counter*>> out;
  out.reserve(children_.size());
  for (const auto& [v, c] : children_) out.emplace_back(v, &c);
  return out;
}

// The alternative held in value decides how Write prints the family; type only supplies the word
// in the TYPE line, so a CounterVec is registered as a plain counter.
struct Registry::Family {
  std::string name, help;
  Type type;
  std::variant<std::monostate, std::unique_ptr<Counter>, std::unique_ptr<Gauge>,
               std::unique_ptr<Histogram>, std::unique_ptr<CounterVec>, Collect>
      value;
};

namespace {

bool nameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

bool validName(std::string_view n, bool colon) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    if (!nameChar(n[i], i == 0, colon)) return false;
  }
  return true;
}

std::string_view typeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// The labels come first, then the extra pair; an empty extraName means there is none. Name "x",
// suffix "_bucket", extra pair "le" and "0.5" and value 3 give x_bucket{le="0.5"} 3.
void writeSample(std::string& out, std::string_view name, std::string_view suffix,
                 const std::vector<std::pair<std::string, std::string>>& labels,
                 std::string_view extraName, std::string_view extraValue, double value) {
  out.append(name);
  out.append(suffix);
  if (!labels.empty() || !extraName.empty()) {
    out.push_back('{');
    bool first = true;
    auto one = [&](std::string_view k, std::string_view v) {
      if (!first) out.push_back(',');
      first = false;
      out.append(k);
      out.append("=\"");
      out.append(EscapeLabelValue(v));
      out.push_back('"');
    };
    for (const auto& [k, v] : labels) one(k, v);
    if (!extraName.empty()) one(extraName, extraValue);
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(FormatValue(value));
  out.push_back('\n');
}

void writeHistogram(std::string& out, std::string_view name, const Histogram& h) {
  static const std::vector<std::pair<std::string, std::string>> kNone;
  // Every line below comes from this one snapshot, so the "+Inf" bucket equals _count.
  const Histogram::Snapshot s = h.Read();
  const auto& b = h.bounds();
  for (size_t i = 0; i < b.size(); ++i) {
    writeSample(out, name, "_bucket", kNone, "le", FormatValue(b[i]),
                static_cast<double>(s.cumulative[i]));
  }
  writeSample(out, name, "_bucket", kNone, "le", "+Inf", static_cast<double>(s.count));
  writeSample(out, name, "_sum", kNone, "", "", s.sum);
  writeSample(out, name, "_count", kNone, "", "", static_cast<double>(s.count));
}

}  // namespace

Registry::Registry() = default;
Registry::~Registry() = default;

bool ValidMetricName(std::string_view name) { return validName(name, true); }

bool ValidLabelName(std::string_view name) {
  // Prometheus reserves the leading double underscore for internal labels: "_x" passes and "__x"
  // fails.
  return validName(name, false) && !name.starts_with("__");
}

namespace {

// Backslash and line feed escaped, and the double quote too in a label value.
std::string escape(std::string_view v, bool quote) {
  std::string out;
  out.reserve(v.size());
  // A single pass over the input, so a backslash added here is not escaped a second time.
  for (char c : v) {
    if (c == '\\' || (quote && c == '"')) {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) { return escape(v, true); }

std::string EscapeHelp(std::string_view v) { return escape(v, false); }

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole values below this bound convert to int64_t exactly and without overflow, and print as
  // plain digits: 1e15 becomes 1000000000000000. The rest, such as 0.25, take the shortest form
  // that reads back as the same double.
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    return std::string(buf, p);
  }
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  return std::string(buf, p);
}

// A failure leaves families_ unchanged. Each Family is allocated on its own, so the returned
// pointer stays valid when families_ grows.
Result<Registry::Family*> Registry::add(std::string name, std::string help, Type type) {
  if (!ValidMetricName(name)) return Fail(Error("metrics: invalid name " + name));
  std::lock_guard l(mu_);
  for (const auto& f : families_) {
    if (f->name == name) return Fail(Error("metrics: duplicate family " + name));
  }
  auto f = std::make_unique<Family>();
  f->name = std::move(name);
  f->help = std::move(help);
  f->type = type;
  families_.push_back(std::move(f));
  return families_.back().get();
}

Result<Counter*> Registry::AddCounter(std::string name, std::string help) {
  auto f = add(std::move(name), std::move(help), Type::kCounter);
  if (!f) return Fail(f.error());
  auto& p = (*f)->value.emplace<std::unique_ptr<Counter>>(std::make_unique<Counter>());
  return p.get();
}

Result<Gauge*> Registry::AddGauge(std::string name, std::string help) {
  auto f = add(std::move(name), std::move(help), Type::kGauge);
  if (!f) return Fail(f.error());
  auto& p = (*f)->value.emplace<std::unique_ptr<Gauge>>(std::make_unique<Gauge>());
  return p.get();
}

Result<Histogram*> Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<double> bounds) {
  auto f = add(std::move(name), std::move(help), Type::kHistogram);
  if (!f) return Fail(f.error());
  auto& p = (*f)->value.emplace<std::unique_ptr<Histogram>>(
      std::make_unique<Histogram>(std::move(bounds)));
  return p.get();
}

Result<CounterVec*> Registry::AddCounterVec(std::string name, std::string help, std::string label,
                                            size_t maxChildren) {
  // Checked before add, which registers the name at once: failing afterwards would leave the name
  // taken with no counter behind it.
  if (!ValidLabelName(label)) return Fail(Error("metrics: invalid label " + label));
  auto f = add(std::move(name), std::move(help), Type::kCounter);
  if (!f) return Fail(f.error());
  // A cap of 0 becomes 1, at which With sends every value to "other".
  auto& p = (*f)->value.emplace<std::unique_ptr<CounterVec>>(
      std::make_unique<CounterVec>(std::move(label), std::max<size_t>(maxChildren, 1)));
  return p.get();
}

Result<void> Registry::AddCollector(std::string name, std::string help, Type type,
                                    Collect collect) {
  // Each Sample is written as one plain line, which cannot carry a histogram's buckets, sum and
  // count.
  if (type == Type::kHistogram) return Fail(Error("metrics: collected histograms unsupported"));
  auto f = add(std::move(name), std::move(help), type);
  if (!f) return Fail(f.error());
  (*f)->value = std::move(collect);
  return {};
}

void Registry::Write(std::string& out) const {
  std::lock_guard l(mu_);
  std::vector<Sample> samples;
  for (const auto& f : families_) {
    out.append("# HELP ").append(f->name).push_back(' ');
    out.append(EscapeHelp(f->help)).push_back('\n');
    out.append("# TYPE ").append(f->name).push_back(' ');
    out.append(typeName(f->type)).push_back('\n');
    static const std::vector<std::pair<std::string, std::string>> kNone;
    if (auto* c = std::get_if<std::unique_ptr<Counter>>(&f->value)) {
      writeSample(out, f->name, "", kNone, "", "", static_cast<double>((*c)->Value()));
    } else if (auto* g = std::get_if<std::unique_ptr<Gauge>>(&f->value)) {
      writeSample(out, f->name, "", kNone, "", "", static_cast<double>((*g)->Value()));
    } else if (auto* h = std::get_if<std::unique_ptr<Histogram>>(&f->value)) {
      writeHistogram(out, f->name, **h);
    } else if (auto* v = std::get_if<std::unique_ptr<CounterVec>>(&f->value)) {
      for (const auto& [value, child] : (*v)->Children()) {
        writeSample(out, f->name, "", kNone, (*v)->label(), value,
                    static_cast<double>(child->Value()));
      }
    } else if (auto* collect = std::get_if<Collect>(&f->value)) {
      // The vector is reused between collectors, so without this the samples of an earlier one
      // would appear again under this name. The collector runs with mu_ held, so a slow one delays
      // registration and other Writes.
      samples.clear();
      (*collect)(samples);
      for (const Sample& s : samples) {
        // A bad label name drops that sample alone. Label values need no check, since writeSample
        // escapes them.
        bool ok = true;
        for (const auto& [k, val] : s.labels) ok = ok && ValidLabelName(k);
        if (ok) writeSample(out, f->name, "", s.labels, "", "", s.value);
      }
    }
  }
}

}  // namespace edge::metrics
