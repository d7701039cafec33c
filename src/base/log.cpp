#include "base/log.h"

#include <ctime>
#include <memory>
#include <string>
#include <utility>

namespace edge {

Logger::Sink Logger::StreamSink(std::FILE* f) {
  // A write that fails (a full disk) may leave part of its line in the file. The next
  // line then begins with a line break, so that it starts a line of its own instead of
  // being glued to the fragment. Sinks run on the logger's one writer thread.
  auto cut = std::make_shared<bool>(false);
  return [f, cut](std::string_view line) {
    std::string joined;
    if (*cut) {
      joined.reserve(line.size() + 1);
      joined += '\n';
      joined += line;
      line = joined;
    }
    const bool written =
        std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fflush(f) == 0;
    *cut = !written;
    if (!written) std::clearerr(f);
  };
}

Logger::Logger(std::vector<Sink> sinks, std::size_t maxQueued)
    : sinks_(std::move(sinks)), max_(maxQueued > 0 ? maxQueued : 1) {
  if (!sinks_.empty()) writer_ = std::thread([this] { writerLoop(); });
}

Logger::~Logger() { Close(); }

void Logger::Close() {
  {
    MutexLock lk(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.NotifyAll();
  if (writer_.joinable()) writer_.join();
}

void Logger::Print(std::string_view message) {
  std::string line = LogTimestamp();
  line.reserve(line.size() + message.size() + 1);
  line += message;
  if (line.back() != '\n') line += '\n';
  {
    MutexLock lk(mu_);
    if (stop_ || sinks_.empty()) return;
    if (queue_.size() >= max_) {
      ++droppedTotal_;
      ++droppedUnreported_;
      return;
    }
    queue_.push_back(std::move(line));
    ++queued_;
  }
  cv_.NotifyOne();
}

bool Logger::Flush(std::chrono::nanoseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lk(mu_);
  const uint64_t target = queued_;
  while (written_ < target) {
    if (!doneCv_.WaitUntil(mu_, until)) return written_ >= target;
  }
  return true;
}

uint64_t Logger::dropped() const {
  MutexLock lk(mu_);
  return droppedTotal_;
}

void Logger::writerLoop() {
  for (;;) {
    std::deque<std::string> batch;
    uint64_t lost = 0;
    {
      MutexLock lk(mu_);
      while (!stop_ && queue_.empty() && droppedUnreported_ == 0) cv_.Wait(mu_);
      if (queue_.empty() && droppedUnreported_ == 0) return;  // stopped, all written
      batch.swap(queue_);
      lost = std::exchange(droppedUnreported_, 0);
    }
    for (const auto& line : batch) {
      for (const auto& sink : sinks_) sink(line);
    }
    if (lost > 0) {
      const std::string note = LogTimestamp() + Sprintf("日志输出受阻,丢弃了 %d 行\n", lost);
      for (const auto& sink : sinks_) sink(note);
    }
    MutexLock lk(mu_);
    written_ += batch.size();
    doneCv_.NotifyAll();
  }
}

std::string LogTimestamp() {
  const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  char buf[80];  // room for any int in each field, so that nothing is cut
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace edge
