// The line logger. One line per message: local time as "2006/01/02 15:04:05", a space,
// the message, and a newline when the message lacks one. Each line goes to every
// destination in order (console first, then file).
//
// Lines are written off the calling thread: Print stamps the line and puts it on a
// bounded queue, and one writer thread per logger hands the lines to the destinations in
// order, never interleaved. A destination that blocks (a paused console, a full pipe)
// therefore never stops the threads that log; when the queue is full, lines are dropped
// and counted, and the count is logged once writing goes on. Safe to call from many
// threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"

namespace edge {

class Logger {
 public:
  // A destination receives whole lines, newline included, on the writer thread.
  using Sink = std::function<void(std::string_view line)>;
  // Lines held for the writer at most; more are dropped and counted.
  static constexpr std::size_t kMaxQueued = 4096;

  // A logger with no destinations discards everything.
  Logger() = default;
  explicit Logger(std::vector<Sink> sinks, std::size_t maxQueued = kMaxQueued);
  // Writes what is queued, then stops the writer.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes to a stdio stream and flushes it after each line. After a failed write the
  // next line begins with a line break, so a fragment left in the file stays on its own.
  static Sink StreamSink(std::FILE* f);

  void Print(std::string_view message);
  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    Print(Sprintf(fmt, args...));
  }

  // Waits until every line printed before the call has been written; false when that
  // took longer than `timeout` (a destination is blocked).
  bool Flush(std::chrono::nanoseconds timeout);
  // Writes what is queued and stops the writer; later lines are discarded. Call it before
  // closing what the destinations write to. Idempotent.
  void Close();

  // Lines dropped because the queue was full, since the start.
  uint64_t dropped() const;

 private:
  void writerLoop();

  std::vector<Sink> sinks_;
  std::size_t max_ = kMaxQueued;
  mutable Mutex mu_;
  CondVar cv_;      // the writer: lines or stop
  CondVar doneCv_;  // Flush: lines written
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  uint64_t queued_ GUARDED_BY(mu_) = 0;   // lines accepted so far
  uint64_t written_ GUARDED_BY(mu_) = 0;  // of those, lines handed to the destinations
  uint64_t droppedTotal_ GUARDED_BY(mu_) = 0;
  uint64_t droppedUnreported_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread writer_;
};

// "2006/01/02 15:04:05 " for the current local time.
std::string LogTimestamp();

}  // namespace edge
