// Log lines that outside peers can shape or cause. Text from outside is escaped and
// capped before it goes into a line, so that it can neither start a line of its own nor
// make one line large; and the lines a remote peer can cause at will are rate-limited per
// source, so that no peer can fill the disk through the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"
#include "base/mutex.h"

namespace edge {

// Bytes of one outside text quoted in a log line at most.
inline constexpr size_t kLogQuoteMax = 256;

// Text from outside for a log line: control characters are written as \xNN, so that a
// path or a reason cannot start a line of its own; of a longer text only the first `max`
// bytes are kept (never half a UTF-8 character), followed by "…(截断,共 N 字节)" with
// the text's whole length.
std::string loggable(std::string_view s, size_t max = kLogQuoteMax);

// Rate-limits lines per source (a peer's address, "server" for the cloud): a source gets
// at most `lines` lines per `window`; further lines of that window are held back and
// counted. When the source's next line comes in a later window, or at the next Sweep
// after its window ended, one line reports the count held back:
//   "<tag> 来源 <source> 另有 N 行日志未写出(每 1m0s 至多 5 行)"
// where <tag> is the bracketed topic tag the held lines began with. At most `sources`
// sources are tracked at once; beyond them the lines of new sources share one budget
// (one entry more) under the source "其他来源". Safe to call from many threads.
struct LogLimitSettings {
  int lines = 5;
  Duration window = std::chrono::minutes(1);
  size_t sources = 1024;
};

class LogLimiter {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Clock = std::function<SteadyTime()>;
  using Settings = LogLimitSettings;
  inline static const std::string kOverflowSource = "其他来源";

  // `log` may be null (lines are counted, nothing is written). An empty clock is the
  // steady clock.
  explicit LogLimiter(Logger* log, Settings s = {}, Clock clock = {});
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Prints the line unless the source has used its lines of the current window.
  // True when it was printed.
  bool Print(std::string_view source, std::string_view line);
  template <class... A>
  bool Printf(std::string_view source, std::string_view fmt, const A&... args) {
    return Print(source, Sprintf(fmt, args...));
  }

  // Reports the sources whose window has ended with lines held back, and forgets those
  // whose window has ended. A periodic loop calls it, so that the count of a flood that
  // stopped is still written.
  void Sweep();

  // Lines held back since the start, and the sources tracked now (tests, figures).
  uint64_t heldBack() const;
  size_t tracked() const;

 private:
  struct Entry {
    SteadyTime start;
    int printed = 0;
    uint64_t held = 0;
    std::string tag;
  };
  SteadyTime now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  void reportLocked(const std::string& source, const Entry& e) REQUIRES(mu_);
  void sweepLocked(SteadyTime t) REQUIRES(mu_);

  Logger* log_;
  Settings s_;
  Clock clock_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  SteadyTime lastSweep_ GUARDED_BY(mu_){};
  uint64_t heldTotal_ GUARDED_BY(mu_) = 0;
};

}  // namespace edge
