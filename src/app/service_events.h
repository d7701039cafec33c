// The service's notable moments, written twice: as a log line and, on Windows, as an
// event of the source QuorvaneEdgeAgent in the Application log.
#pragma once

#include <string>
#include <string_view>

#include "base/log.h"
#include "platform/os.h"

namespace edge::app {

// The log line of each event (the same text goes into the event).
inline constexpr std::string_view kStartedLine = "[服务] 已启动: ";
inline constexpr std::string_view kStoppedLine = "[服务] 已停止: ";
inline constexpr std::string_view kStartFailedLine = "[服务] 启动失败: ";
inline constexpr std::string_view kFatalLine = "[服务] 致命错误: ";

// The log line's prefix of an event.
std::string_view EventLinePrefix(platform::os::LogEvent event);

// Logs "<prefix><text>" (when log is not null) and reports the event.
void ServiceEvent(Logger* log, platform::os::LogEvent event, std::string_view text);

// A log destination that turns the agent's own suspension lines ("[暂停] ...") into
// events; it writes nothing itself.
Logger::Sink SuspensionEventSink();

// The text of the last start failure or fatal error that the log file at path holds
// after byte `from`, or "" when there is none.
std::string LastFailureInLog(const std::string& path, std::uintmax_t from);

}  // namespace edge::app
