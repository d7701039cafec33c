/*
 * Records the service's notable moments in the log and the event log, and finds the last failure
 * in the log again. ServiceEvent writes both at once, while the suspension sink watches finished
 * log lines and only reports events. LastFailureInLog searches for the same prefix constants that
 * EventLinePrefix hands out, so writer and reader stay in step.
 */
#include "app/service_events.h"

#include <fstream>

#include "base/fs.h"

namespace edge::app {

namespace {

using platform::os::LogEvent;

}  // namespace

std::string_view EventLinePrefix(LogEvent e) {
  switch (e) {
    case LogEvent::kStarted:
      return kStartedLine;
    case LogEvent::kStopped:
      return kStoppedLine;
    case LogEvent::kStartFailed:
      return kStartFailedLine;
    case LogEvent::kFatal:
      return kFatalLine;
    case LogEvent::kSuspended:
      return "[暂停] ";
    case LogEvent::kResumed:
      return "[暂停] 解除: ";
    case LogEvent::kEnrolled:
      return "[激活] ";
  }
  return "";
}

namespace {

// A log line holds at most this much of a failure's text.
constexpr size_t kMaxText = 2000;

}  // namespace

void ServiceEvent(Logger* log, LogEvent event, std::string_view text) {
  if (text.size() > kMaxText) text = text.substr(0, kMaxText);
  if (log != nullptr) log->Print(std::string(EventLinePrefix(event)) + std::string(text));
  platform::os::ReportLogEvent(event, text);
}

Logger::Sink SuspensionEventSink() {
  return [](std::string_view line) {
    // "2006/01/02 15:04:05 [暂停] ...": the agent's own wording.
    const size_t at = line.find("[暂停] ");
    // The timestamp and its space take 20 bytes, so a real marker sits at 20; one found beyond 24
    // is merely quoted inside some other message.
    if (at == std::string_view::npos || at > 24) return;
    std::string_view rest = line.substr(at + std::string_view("[暂停] ").size());
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    if (rest.starts_with("解除")) {
      platform::os::ReportLogEvent(LogEvent::kResumed, rest);
    } else {
      platform::os::ReportLogEvent(LogEvent::kSuspended, rest);
    }
  };
}

std::string LastFailureInLog(const std::string& path, std::uintmax_t from) {
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) return "";
  in.seekg(static_cast<std::streamoff>(from));
  std::string line, found;
  // A bounded read: at most the last 4 MiB written since `from`.
  size_t read = 0;
  // The added 1 stands for the newline that getline removes.
  while (read < (4u << 20) && std::getline(in, line)) {
    read += line.size() + 1;
    for (std::string_view p : {kStartFailedLine, kFatalLine}) {
      // The prefix is searched for anywhere because a timestamp precedes it. Each later match
      // replaces found, so the last failure wins.
      if (const size_t at = line.find(p); at != std::string::npos) {
        found = line.substr(at + p.size());
        while (!found.empty() && found.back() == '\r') found.pop_back();
      }
    }
  }
  return found;
}

}  // namespace edge::app
