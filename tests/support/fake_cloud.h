// A scriptable, in-process stand-in for the cloud server, for integration tests.
//
// It listens on 127.0.0.1 (an ephemeral port unless one is given) with plain HTTP/ws, or
// with HTTPS/wss when given a certificate, and runs its own io_context on its own thread.
// It serves:
//   - the channel: a WebSocket upgrade at any path ending in "/api/edge_agent/channel".
//     Every attempt is recorded with its headers and a timestamp, then accepted or refused
//     as the test scripted it (a queue of per-attempt decisions first, then a policy).
//     An accepted connection gets a "welcome" (unless turned off), has its heartbeats
//     answered with "heartbeat_ack" (unless turned off), and records every frame the agent
//     sends. The test can send any text, fragmented or oversized messages, pings, a close
//     frame, or cut the TCP connection.
//   - enrollment: POST at any path ending in "/api/edge_agent/activate", recorded and
//     answered with a scripted reply.
//   - anything else: 404 with a length.
//
// Typical use:
//
//   edge::fake::FakeCloud cloud;                       // listening once constructed
//   cfg.server_url = cloud.url();                      // "http://127.0.0.1:PORT"
//   cloud.SetUpgradePolicy(edge::fake::AcceptTokens({"t2"}));   // others get 401
//   ... start the agent ...
//   ASSERT_TRUE(cloud.WaitForConnection(1, 5s));
//   auto hello = cloud.WaitForFrame("hello", 5s);      // std::optional<Frame>
//   ASSERT_TRUE(hello);
//   EXPECT_EQ(hello->DataString("agent_version"), "0.3.1");
//   cloud.SendFrame("config", R"({"config_version":3,"state":"active","devices":[]})");
//   auto ack = cloud.WaitForFrame("config_ack", 5s, hello->index + 1);
//
// Threading: every public method is thread-safe and may be called from any test thread.
// Callbacks (policies, handlers, auto replies) run on the server's own thread; they may
// read recorded state (Attempts(), Frames(), ...) but must not call the blocking methods
// (Send*, Abort, Stop, Start, Wait*), which would deadlock.
//
// Recorded state (attempts, connections, frames, enrollment requests) survives Stop() and
// Start(); connection numbers and frame indexes keep counting across restarts.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace edge::fake {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// ---- HTTP side ---------------------------------------------------------------------------

// How a scripted HTTP answer is framed on the wire.
enum class Framing {
  kContentLength,       // Content-Length set; the connection stays open for further requests
  kContentLengthClose,  // Content-Length and "Connection: close"; the server closes after it
  kNoLengthClose,       // no length; the body ends when the server closes the connection
  kNoLengthKeepOpen,    // no length and the connection kept open: a naive client waits forever
  kNoAnswer,            // read the request and never answer; the connection stays open
  kBodyNeverArrives,    // Content-Length 1000 more than the body sent; the connection stays open
};

// A scripted HTTP answer (a refused upgrade, an enrollment reply).
struct HttpReply {
  int status = 200;
  std::string body{};
  Framing framing = Framing::kContentLength;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};  // extra response headers
  Duration delay{0};                                           // wait this long before answering

  static HttpReply Status(int status, std::string body, Framing framing = Framing::kContentLength) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.framing = framing;
    return r;
  }
};

// One HTTP request as the server read it.
struct HttpExchange {
  Clock::time_point at;  // when the request (header and body) had been read
  std::string method;    // "GET", "POST", ...
  std::string target;    // request target as sent, e.g. "/api/edge_agent/channel"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;

  // First value of the named header (matched without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One upgrade attempt at the channel path, with what the server did about it.
struct UpgradeAttempt : HttpExchange {
  size_t index = 0;         // 0-based, in arrival order, across restarts
  bool is_upgrade = false;  // a WebSocket upgrade request (a plain request gets 426)
  bool accepted = false;    // answered 101
  int status = 0;           // status answered (101 when accepted, 0 if none was sent)
  int connection = 0;       // connection number when accepted, else 0

  // Convenience views of the authentication headers.
  std::string Authorization() const { return Header("Authorization"); }
  // The bearer token: Authorization with its "Bearer " prefix removed ("" if absent).
  std::string Token() const;
  std::string AgentKey() const { return Header("X-Edge-Agent-Key"); }
  std::string Protocol() const { return Header("X-Edge-Protocol"); }
  std::string AgentVersion() const { return Header("X-Edge-Agent-Version"); }
};

// What to do with one upgrade attempt.
struct UpgradeDecision {
  bool accept = true;
  HttpReply reply;  // the refusal when !accept

  static UpgradeDecision Accept() { return {}; }
  static UpgradeDecision Refuse(int status, std::string body = "",
                                Framing framing = Framing::kContentLength) {
    UpgradeDecision d;
    d.accept = false;
    d.reply = HttpReply::Status(status, std::move(body), framing);
    d.reply.content_type = "text/plain; charset=utf-8";
    return d;
  }
  static UpgradeDecision Refuse(HttpReply reply) {
    UpgradeDecision d;
    d.accept = false;
    d.reply = std::move(reply);
    return d;
  }
};

using UpgradePolicy = std::function<UpgradeDecision(const UpgradeAttempt&)>;
using HttpHandler = std::function<HttpReply(const HttpExchange&)>;

// Accepts attempts whose bearer token is one of `tokens` (and, when `agent_key` is not
// empty, whose X-Edge-Agent-Key equals it); refuses the others with 401.
UpgradePolicy AcceptTokens(std::vector<std::string> tokens, std::string agent_key = "");

// ---- channel side ------------------------------------------------------------------------

// One WebSocket message received from the agent.
struct Frame {
  size_t index = 0;    // 0-based arrival index over all connections, across restarts
  int connection = 0;  // connection number (1-based)
  Clock::time_point at;
  bool binary = false;  // arrived as a binary message (the agent should send text)
  std::string text;     // the message as received
  std::string type;     // the envelope's "type"; "" when the message is not an envelope
  std::string data;     // the envelope's "data" serialised compactly; "" when absent

  // The parsed "data" (null when absent or when the message is not JSON).
  boost::json::value Data() const;
  // Members of "data": a missing or mistyped member gives 0 / "" / false.
  int64_t DataInt(std::string_view key) const;
  std::string DataString(std::string_view key) const;
  bool DataBool(std::string_view key) const;
};

// One message the server wrote to the agent (auto replies included).
struct SentFrame {
  int connection = 0;
  Clock::time_point at;
  std::string type;  // envelope type when the text is one, else ""
  std::string text;  // the text (for oversized messages only their first 256 bytes)
  size_t size = 0;   // full size in bytes
  bool ok = false;   // the write completed
};

// What is known about one accepted connection.
struct ConnectionInfo {
  int id = 0;                   // 1-based, in acceptance order, across restarts
  size_t attempt = 0;           // index of the upgrade attempt that opened it
  std::string session_id;       // session_id of the last welcome sent by the server ("" if none)
  Clock::time_point opened_at;  // when the upgrade was accepted (just before the 101)
  bool open = false;            // false once the connection is finished on the server side
  std::optional<Clock::time_point> closed_at;
  bool agent_sent_close = false;   // the agent sent a WebSocket close frame
  int agent_close_code = 0;        // its status code (0 when none)
  bool server_sent_close = false;  // the test sent a close frame
  std::string read_error;          // why the server's read loop ended ("" while open)
  size_t frames = 0;               // frames received on it
};

// The automatic "welcome" sent right after an upgrade is accepted.
struct WelcomeOptions {
  bool auto_send = true;
  // session_id: this text when not empty, else "s" followed by the connection number.
  std::string session_id{};
  int64_t protocol_version = 1;
  // server_time: this value when set, else the system clock in Unix ms plus the offset.
  std::optional<int64_t> server_time{};
  int64_t server_time_offset_ms = 0;
  int64_t lease_sec = 30;
  int64_t heartbeat_sec = 10;
  int64_t max_frame = 8388608;
};

// The automatic answer to "heartbeat": {"seq":N,"server_time":ms,"lease_sec":L}.
struct HeartbeatOptions {
  bool auto_ack = true;
  int64_t lease_sec = 30;
  Duration delay{0};  // send each ack this long after its heartbeat arrived
  // When set and returning true for (connection, seq), that heartbeat gets no ack.
  std::function<bool(int connection, int64_t seq)> drop{};
};

// Extra automatic replies: called on the server thread for every frame received (after
// it is recorded and after the heartbeat rule); each returned text is sent back on the
// same connection as one text message, in order.
using AutoReply = std::function<std::vector<std::string>(const Frame&)>;

// An AutoReply answering every "event" with an "event_ack" of this status (and reason).
AutoReply AckEvents(std::string status = "accepted", std::string reason = "");

// Event acknowledgement modes, each an AutoReply for SetAutoReply:
//   automatic: AckEvents() answers every event "accepted";
//   unknown:   AckEvents("ACCEPTED") (any status but the three) leaves events queued;
//   none:      no auto reply; events stay in flight until the agent sends them again;
//   scripted:  ScriptedEventAcks(script) asks the script for every event received.
struct EventAckDecision {
  std::string status;
  std::string reason;
};
// Called on the server thread with each "event" frame; nothing means no acknowledgement.
using EventAckScript = std::function<std::optional<EventAckDecision>(const Frame& event)>;
AutoReply ScriptedEventAcks(EventAckScript script);

// Builds {"type":TYPE,"data":DATA}; `data_json` must be a JSON text (an object usually).
std::string Envelope(std::string_view type, std::string_view data_json);

// ---- the server --------------------------------------------------------------------------

class FakeCloud {
 public:
  struct Options {
    uint16_t port = 0;                    // 0: an ephemeral port, chosen at the first Start()
    bool start = true;                    // start listening in the constructor
    size_t read_message_max = 64u << 20;  // largest message accepted from the agent
    // Frames are recorded with at most this much of their text (their type and data are
    // parsed from the whole text first, and automatic replies see the whole frame), so a
    // long run does not keep every event body it received.
    size_t record_text_max = SIZE_MAX;
    // When both are set (PEM texts), the server speaks TLS on its port: url() is https and
    // channel_url() wss. TLS ends in front of the plain server, so everything recorded is
    // the same as without it; an Abort() with `reset` reaches the client as a plain close.
    std::string tls_cert_pem;
    std::string tls_key_pem;
  };

  FakeCloud();
  explicit FakeCloud(Options options);
  ~FakeCloud();  // Stop() and join the server thread
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Listening. Start() binds 127.0.0.1 on the port chosen first (so a restart keeps the
  // URL); it returns false when the port cannot be bound. Stop() stops listening and cuts
  // every connection (TCP close, no WebSocket close frame), and returns once they are gone.
  bool Start();
  void Stop();
  bool running() const;
  uint16_t port() const;
  std::string url() const;          // "http://127.0.0.1:PORT" (https with TLS)
  std::string channel_url() const;  // "ws://127.0.0.1:PORT/api/edge_agent/channel" (wss)

  // ---- upgrade attempts -----------------------------------------------------------------
  // Each attempt takes the oldest queued decision if there is one, else asks the policy
  // (default: accept everything).
  void SetUpgradePolicy(UpgradePolicy policy);
  void QueueUpgradeDecision(UpgradeDecision decision);
  void QueueRefusal(int status, std::string body = "", Framing framing = Framing::kContentLength) {
    QueueUpgradeDecision(UpgradeDecision::Refuse(status, std::move(body), framing));
  }
  std::vector<UpgradeAttempt> Attempts() const;
  // Waits until at least n attempts have been recorded (in total). False on time-out.
  bool WaitForAttempts(size_t n, Duration timeout);

  // ---- session behaviour ----------------------------------------------------------------
  void SetWelcome(WelcomeOptions options);
  void SetHeartbeat(HeartbeatOptions options);
  void SetAutoReply(AutoReply reply);  // nullptr removes it

  // ---- connections ----------------------------------------------------------------------
  std::vector<ConnectionInfo> Connections() const;
  std::optional<ConnectionInfo> Connection(int id) const;
  int latest_connection() const;  // the last accepted connection's number, 0 if none
  // Waits until at least n connections have been accepted (in total). False on time-out.
  bool WaitForConnection(size_t n, Duration timeout);
  // Waits until connection `id` (0: the latest) has ended on the server side.
  bool WaitForDisconnect(int id, Duration timeout);

  // ---- frames from the agent ------------------------------------------------------------
  std::vector<Frame> Frames() const;        // all, in arrival order
  std::vector<Frame> Frames(int id) const;  // of one connection
  size_t frame_count() const;               // total received so far (the next frame's index)
  // The first frame of `type` whose index is >= from. nullopt on time-out.
  std::optional<Frame> WaitForFrame(std::string_view type, Duration timeout, size_t from = 0);
  // Waits until at least `count` frames satisfy `pred`; returns every matching frame
  // (fewer than `count` on time-out).
  std::vector<Frame> WaitForFrames(const std::function<bool(const Frame&)>& pred, size_t count,
                                   Duration timeout);
  std::vector<SentFrame> SentFrames() const;  // what the server wrote, in order

  // ---- sending to the agent -------------------------------------------------------------
  // Each call targets connection `id` (0: the latest), waits until the write has completed
  // (at most `kSendTimeout`) and returns whether it did. Writes on one connection go out in
  // call order; an automatic reply may slip in between two calls.
  static constexpr Duration kSendTimeout{10000};
  bool SendText(std::string text, int id = 0);
  bool SendBinary(std::string bytes, int id = 0);
  bool SendFrame(std::string_view type, std::string_view data_json, int id = 0);
  // The welcome as configured by SetWelcome (auto_send ignored).
  bool SendWelcome(int id = 0);
  bool SendWelcome(const WelcomeOptions& options, int id = 0);
  // One text message split into WebSocket frames of at most `fragment_size` bytes
  // (a continuation sequence), so the agent must reassemble it.
  bool SendFragmented(std::string text, size_t fragment_size, int id = 0);
  // One text message of exactly `bytes` bytes: a valid envelope of type "oversized"
  // padded with a long string member. Sent as a single frame, or in fragments of at most
  // `fragment_size` bytes when that is not 0.
  bool SendOversized(size_t bytes, size_t fragment_size = 0, int id = 0);
  bool SendPing(std::string payload = "", int id = 0);
  // A WebSocket close frame with this status code and reason. Waits for the close
  // handshake: true when the agent answered with its own close frame, false when it cut
  // the connection instead (or did not answer within kSendTimeout).
  bool SendClose(uint16_t code = 1000, std::string reason = "", int id = 0);
  // A close frame with this code and reason, after which the server keeps the TCP
  // connection open for good: it reads and discards what the agent sends (noting in
  // ConnectionInfo whether that held a close frame) and never closes its side, like a
  // server that never finishes the close handshake. The connection counts as finished
  // when the agent closes it. True when the close frame was written.
  bool SendCloseKeepOpen(uint16_t code = 1000, std::string reason = "", int id = 0);
  // The server stops reading connection `id` (and shrinks its receive buffer): the
  // agent's writes fill the socket buffers and then block. The connection stays open until
  // the server stops or cuts it. True when the connection was found.
  bool StopReading(int id = 0);
  // Cuts the TCP connection: a plain close (FIN), or a reset (RST) when `reset`.
  // Returns false when there is no such open connection.
  bool Abort(int id = 0, bool reset = false);

  // ---- enrollment -----------------------------------------------------------------------
  // Default reply: 200 {"agent_key":"agent-1","token":"t1","cred_version":1,"not_after":0}.
  void SetActivateReply(HttpReply reply);
  void SetActivateHandler(HttpHandler handler);  // overrides the fixed reply when set
  std::vector<HttpExchange> ActivateRequests() const;
  bool WaitForActivateRequests(size_t n, Duration timeout);

  // Opaque implementation (server thread, sockets, recorded state).
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace edge::fake
