// The pieces of the event intake that need no agent: the heartbeat filter, removal of
// pictures from a multipart body, event ids, and the single-frame size check.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "proto/messages.h"

namespace edge::agent {

// Largest body taken from a device (one byte more is read to tell a longer one).
inline constexpr size_t kEventBodyLimit = 16777216;
// Largest encoded "event" frame.
inline constexpr size_t kEventFrameLimit = 8388608;
// The heartbeat filter: a JSON member eventType of value heartBeat, or an XML element
// eventType holding heartBeat, in any letter case and with white space around. Both
// forms begin with one quote or '<' followed by the name eventType, which isHeartbeat
// relies on to run the expression only where a match can begin.
inline constexpr std::string_view kHeartbeatPattern =
    "(?i)(\"eventType\"\\s*:\\s*\"heartBeat\"|<eventType>\\s*heartBeat\\s*</eventType>)";

// Whether the body (anywhere in it) matches the heartbeat filter.
bool isHeartbeat(std::string_view body);

// The body without its picture parts (a Content-Type beginning with "image/", or exactly
// "application/octet-stream"), written again with the received boundary; every other
// part is kept with all its headers and content. Nothing when the content type is not
// multipart with a usable boundary or the body does not follow it: such a body is
// never changed.
std::optional<std::string> stripImages(std::string_view contentType, std::string_view body);

// "<Unix nanoseconds in lower-case hex>-<12 hex digits from 6 random bytes>".
std::string newEventID(SystemTime t);

// Whether the event, as a complete "event" frame, is at most kEventFrameLimit bytes. The
// size is computed without encoding the body.
bool fitsFrame(const proto::Event& ev);

// Text from outside for a log line: control characters are written as \xNN, so that a
// path or a reason cannot start a line of its own.
std::string loggable(std::string_view s);

}  // namespace edge::agent
