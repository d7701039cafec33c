#include "base/log.h"

#include <chrono>
#include <ctime>

namespace edge {

Logger::Sink Logger::StreamSink(std::FILE* f) {
  return [f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  };
}

void Logger::Print(std::string_view message) {
  std::string line = LogTimestamp();
  line.reserve(line.size() + message.size() + 1);
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& sink : sinks_) sink(line);
}

std::string LogTimestamp() {
  const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace edge
