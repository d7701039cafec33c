// The pieces of the event intake that need no agent: the heartbeat filter, removal of
// pictures from a multipart body, event ids, the single-frame size check, the answers
// given to a device, and the event made of an attributed push.
#pragma once

#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/events/source.h"
#include "base/clock.h"
#include "base/log_limit.h"
#include "net/http_server.h"
#include "proto/messages.h"

namespace edge::agent {

// A device's request as the event listener hands it over, and the answer it gets.
using DeviceRequest = net::ServerRequest;
using HttpHandler = net::ServerHandler;
using HttpResponse = net::ServerResponse;
using HttpHeader = net::RequestHeader;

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
// part is kept with all its headers and content (a quoted-printable part decoded, unless
// its decoded content would hold the boundary's delimiter: then as it was sent). Nothing when the
// content type is not multipart with a usable boundary or the body does not follow it: such a body
// is never changed.
std::optional<std::string> stripImages(std::string_view contentType, std::string_view body);

// "<Unix nanoseconds in lower-case hex>-<12 hex digits from 6 random bytes>".
std::string newEventID(SystemTime t);

// Whether the event, as a complete "event" frame, is at most kEventFrameLimit bytes. The
// size is computed without encoding the body.
bool fitsFrame(const proto::Event& ev);

// A refusal: the reason and a line feed as plain text.
HttpResponse textAnswer(boost::beast::http::status status, std::string_view text);
// 200 with an empty body.
HttpResponse okAnswer();

// The two event paths: kEventPath itself and everything under kEventPathPrefix.
bool isEventPath(std::string_view path);
// The answer for every other path: 404 "404 page not found".
HttpResponse notFoundAnswer();

// Where an attributed push came from.
struct PushOrigin {
  uint64_t deviceID = 0;
  int64_t configVersion = 0;  // of the configuration used for the attribution
  std::string senderIP;
  std::string contentType;  // the request's Content-Type, as sent
};

// What the intake needs from the agent while it builds the event, asked in this order
// and only when needed: whether the queue is at its byte budget, the event's id, its
// receive time on the server's clock.
struct PushStamp {
  std::function<bool()> overBudget;
  std::function<std::string()> eventID;
  std::function<int64_t()> receivedAt;
};

// The event made of a push's body: a heartbeat (answered 200, not queued), one too large
// for a frame even without pictures (413 "event too large"), or one to queue. Pictures
// are removed when the queue is at its byte budget (budgetStripped) and when the frame
// would be too large otherwise (frameStripped).
struct PushedEvent {
  enum Verdict { kHeartbeat, kTooLarge, kQueue };
  Verdict verdict = kHeartbeat;
  proto::Event ev;  // set for kQueue
  bool budgetStripped = false;
  bool frameStripped = false;
};
PushedEvent prepareEvent(const PushOrigin& origin, std::string body, const PushStamp& stamp);

}  // namespace edge::agent
