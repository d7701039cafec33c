// The line logger. One line per message: local time as "2006/01/02 15:04:05", a space,
// the message, and a newline when the message lacks one. Each line goes to every
// destination in order (console first, then file). Safe to call from many threads; a
// line is never interleaved with another.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace edge {

class Logger {
 public:
  // A destination receives whole lines, newline included.
  using Sink = std::function<void(std::string_view line)>;

  // A logger with no destinations discards everything.
  Logger() = default;
  explicit Logger(std::vector<Sink> sinks) : sinks_(std::move(sinks)) {}

  // Writes to a stdio stream and flushes it after each line.
  static Sink StreamSink(std::FILE* f);

  void Print(std::string_view message);
  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    Print(Sprintf(fmt, args...));
  }

 private:
  std::mutex mu_;
  std::vector<Sink> sinks_;
};

// "2006/01/02 15:04:05 " for the current local time.
std::string LogTimestamp();

}  // namespace edge
