/*
 * Makes outside text fit for a log line and meters log lines per source. LogLimiter::Print finds
 * or makes the source's entry in entries_, starts a new window when the old one has run out, and
 * then either hands the line to the Logger or counts it. The Logger is called with mu_ held, so a
 * report of held lines is handed over ahead of the line that opens the next window.
 */
#include "base/log_limit.h"

#include <utility>

namespace edge {

namespace {

// The length of s's longest prefix of at most max bytes that does not end inside a UTF-8
// sequence.
size_t cutAt(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  // Trace with the 5 bytes of "ab€" and max 4: s[4] and s[3] are continuation bytes, k stops at
  // the lead byte s[2], and n becomes 2.
  size_t n = max;
  // Step back over continuation bytes, then over the lead byte whose sequence they belong
  // to when it does not fit whole.
  size_t k = n;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  if (k < n || (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n = k;
  return n;
}

// The bracketed tag a line begins with ("[事件]"), or "".
std::string tagOf(std::string_view line) {
  if (line.empty() || line.front() != '[') return "";
  const size_t end = line.find(']');
  if (end == std::string_view::npos || end > 32) return "";
  return std::string(line.substr(0, end + 1));
}

}  // namespace

std::string loggable(std::string_view s, size_t max) {
  const size_t keep = cutAt(s, max);
  std::string out;
  out.reserve(keep + 32);
  for (char c : s.substr(0, keep)) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would then compare below 0x20
    // and be escaped.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += Sprintf("\\x%02x", static_cast<unsigned>(u));
    } else {
      out.push_back(c);
    }
  }
  if (keep < s.size()) out += Sprintf("…(截断,共 %d 字节)", s.size());
  return out;
}

LogLimiter::LogLimiter(Logger* log, Settings s, Clock clock)
    : log_(log), s_(s), clock_(std::move(clock)) {
  if (s_.lines < 1) s_.lines = 1;
  if (s_.sources < 1) s_.sources = 1;
  lastSweep_ = now();
}

void LogLimiter::reportLocked(const std::string& source, const Entry& e) {
  if (e.held == 0 || !log_) return;
  std::string line = e.tag.empty() ? std::string() : e.tag + " ";
  line += Sprintf("来源 %s 另有 %d 行日志未写出(每 %v 至多 %d 行)", loggable(source), e.held,
                  s_.window, s_.lines);
  log_->Print(line);
}

void LogLimiter::sweepLocked(SteadyTime t) {
  lastSweep_ = t;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (t - it->second.start >= s_.window) {
      reportLocked(it->first, it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool LogLimiter::Print(std::string_view source, std::string_view line) {
  MutexLock l(mu_);
  const SteadyTime t = now();
  if (t - lastSweep_ >= s_.window) sweepLocked(t);
  std::string key(source);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= s_.sources) sweepLocked(t);
    if (entries_.size() >= s_.sources) {
      key = kOverflowSource;
      it = entries_.find(key);
    }
  }
  if (it == entries_.end()) {
    it = entries_.emplace(key, Entry{t, 0, 0, tagOf(line)}).first;
  } else if (t - it->second.start >= s_.window) {
    reportLocked(it->first, it->second);
    it->second = Entry{t, 0, 0, tagOf(line)};
  }
  Entry& e = it->second;
  if (e.printed >= s_.lines) {
    ++e.held;
    ++heldTotal_;
    return false;
  }
  ++e.printed;
  if (log_) log_->Print(line);
  return true;
}

void LogLimiter::Sweep() {
  MutexLock l(mu_);
  sweepLocked(now());
}

uint64_t LogLimiter::heldBack() const {
  MutexLock l(mu_);
  return heldTotal_;
}

size_t LogLimiter::tracked() const {
  MutexLock l(mu_);
  return entries_.size();
}

}  // namespace edge
