// Time helpers: Unix milliseconds and the RFC 3339 texts the system writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace edge {

using SystemTime = std::chrono::system_clock::time_point;
// An injectable wall clock; tests substitute their own.
using NowFn = std::function<SystemTime()>;
inline SystemTime RealNow() { return std::chrono::system_clock::now(); }

int64_t UnixMillis(SystemTime t);
SystemTime FromUnixMillis(int64_t ms);
// RFC 3339 in local time with whole seconds: "2026-12-22T10:04:05+08:00" ("Z" for UTC).
std::string RFC3339(SystemTime t);
// RFC 3339 in local time with up to nine fractional digits, trailing zeros removed
// (Go's RFC3339Nano): "2026-12-22T10:04:05.12345+08:00".
std::string RFC3339Nano(SystemTime t);

}  // namespace edge
