// The development cloud: the fake cloud of the tests serves TLS, enrollment and the
// channel on its own thread; the local interface and a one-second watcher run on a
// second thread. The fake cloud's callbacks (enrollment, upgrade policy, the automatic
// replies) only touch the state under `mu` and never block; a request from the local
// interface waits on a timer that the reply's callback cancels.
#include "devcloud/devcloud.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/ip.h"
#include "base/json.h"
#include "common/cli.h"
#include "common/local_http.h"
#include "common/multipart_view.h"
#include "support/fake_cloud.h"
#include "support/test_cert.h"

namespace edge::devcloud {

namespace asio = boost::asio;
using devtools::HttpIn;
using devtools::HttpOut;

namespace {

// Awaited timer waits hand back their error code as a value, so a cancelled wait does not throw.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each byte gives two digits, high half first: 0xA7 becomes "a7", so 4 bytes make 8 characters.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Four groups of four from an alphabet without look-alikes (no 0/O, 1/I).
std::string RandomCode() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  std::string out;
  for (size_t i = 0; i < sizeof b; ++i) {
    // A dash goes in before characters 4, 8 and 12, which makes 19 characters in all.
    if (i > 0 && i % 4 == 0) out += '-';
    out += kAlphabet[b[i] % kAlphabet.size()];  // 256 is a multiple of 32: no bias
  }
  return out;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  // Finds a character whenever the first search did, so b >= a and the inclusive length b - a + 1
  // is at least 1.
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

// Compares without an early exit, so the time taken says nothing about the secret.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  // Differing bits accumulate in `d`: 'A' ^ 'C' is 2, and no later byte can clear it again.
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// The single decimal is cut off, not rounded: 1536 gives 512 * 10 / 1024 = 5, so "1.5 KiB", and
// 2047 gives "1.9 KiB".
std::string Size(size_t n) {
  if (n < 1024) return Sprintf("%d B", n);
  if (n < 1024 * 1024) return Sprintf("%d.%d KiB", n / 1024, (n % 1024) * 10 / 1024);
  return Sprintf("%d.%d MiB", n / (1024 * 1024), (n % (1024 * 1024)) * 10 / (1024 * 1024));
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte such as 0x80 in this place matches no case and gives 0, which is rejected.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::string Envelope(std::string_view type, std::string_view data) {
  return fake::Envelope(type, data);
}

template <class T>
std::string Encode(const T& record) {
  // A record that cannot be marshalled becomes an empty object, so callers always get JSON text.
  auto text = json::Marshal(record);
  return text ? *text : "{}";
}

// One event as received, for the log and GET /events.
struct EventSeen {
  std::string event_id;
  uint64_t device_id = 0;
  int64_t config_version = 0;
  int64_t received_at = 0;
  std::string source_ip;
  std::string content_type;
  size_t body_bytes = 0;
  struct Part {
    std::string content_type;
    size_t bytes = 0;
    bool jpeg = false;  // starts and ends like a JPEG picture
  };
  std::vector<Part> parts;  // empty when the body is not multipart
  std::string description;  // the first non-picture part, or the body, as text
  int times = 0;            // how often it arrived (re-sends count)
  std::string ack;          // the status of the first acknowledgement
};

// A request sent through the local interface, waiting for the agent's reply.
struct Pending {
  explicit Pending(asio::any_io_executor ex) : timer(ex) {}
  // Used only on the io_context's thread, which is why OnReply and Stop post their cancels there;
  // `reply` is written on the fake cloud's side and guarded by `mu`.
  asio::steady_timer timer;
  std::optional<std::string> reply;  // the http_response data, as received
};

}  // namespace

Result<proto::DeviceMapping> ParseDevice(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return Fail(Error(Sprintf("device %q: want ID=IP:PORT", text)));
  }
  proto::DeviceMapping d;
  std::string id(text.substr(0, eq));
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    return Fail(Error(Sprintf("device %q: the id must be a positive number", text)));
  }
  d.DeviceID = std::stoull(id);
  auto hp = SplitHostPort(text.substr(eq + 1));
  if (!hp) return Fail(Errorf("device %q: %w", text, hp.error()));
  if (!ParseIP(hp->host))
    return Fail(Error(Sprintf("device %q: %q is not an IP address", text, hp->host)));
  // At most five digits keeps the conversion below from overflowing; values such as 70000 still
  // get through here and are refused by the range check.
  if (hp->port.empty() || hp->port.size() > 5 ||
      hp->port.find_first_not_of("0123456789") != std::string::npos) {
    return Fail(Error(Sprintf("device %q: bad port", text)));
  }
  d.IP = hp->host;
  d.Port = std::stoll(hp->port);
  if (d.DeviceID == 0 || d.Port < 1 || d.Port > 65535) {
    return Fail(Error(Sprintf("device %q: id must not be 0, port 1-65535", text)));
  }
  return d;
}

struct DevCloud::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  std::unique_ptr<fake::FakeCloud> cloud;
  // Only `thread` runs this context, so the local interface's coroutines and the watcher never run
  // at the same moment and interleave only where they await.
  asio::io_context ioc{1};
  // Keeps run() from returning for lack of work until Stop releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  std::unique_ptr<devtools::LocalHttpServer> api;
  std::optional<asio::steady_timer> watcher;
  std::string ca;
  // Read and written by Start and Stop without a lock, so those two must not be called
  // concurrently.
  bool started = false;

  // ---- under mu ----
  mutable std::mutex mu;
  // Set in the constructor and not changed afterwards, which lets code() read it without the lock.
  std::string code;
  bool code_used = false;
  std::string agent_key;
  std::string token;
  proto::Config config;
  // The version the agent last confirmed, through a config_ack or by naming the current version in
  // its hello.
  int64_t acked = 0;
  std::map<int, bool> hello_on;  // connection -> hello received
  std::map<int, bool> logged_end;
  int64_t heartbeats = 0;
  // Starts as the JSON text null, so that StatusJson can parse it before any heartbeat has come.
  std::string last_heartbeat = "null";  // the data of the latest heartbeat
  std::string heartbeat_summary;
  std::vector<EventSeen> events;
  // Event id to position in `events`. The positions stay right because events are only appended;
  // removing one would require rebuilding this map.
  std::map<std::string, size_t> event_index;
  // Filled by Request before it sends; OnReply looks up the waiter here by request id.
  std::map<std::string, std::shared_ptr<Pending>> pending;
  std::map<std::string, int> sent;  // request id -> how often it was sent
  bool stopping = false;
  uint64_t request_seq = 0;

  // Many callers hold `mu` while logging, so the sink in `options.log` must not call back into
  // anything that locks it, such as summary(). It is called from both threads.
  void Log(const std::string& line) {
    if (options.log) {
      options.log(line);
      return;
    }
    devtools::PrintLogLine("devcloud", line);
  }

  std::string DevicesText(const std::vector<proto::DeviceMapping>& ds) const {
    if (ds.empty()) return "no devices";
    std::string s;
    for (const auto& d : ds) {
      if (!s.empty()) s += ", ";
      s += Sprintf("device %d at %s", d.DeviceID, JoinHostPort(d.IP, std::to_string(d.Port)));
    }
    return s;
  }

  // ---- enrollment ----

  fake::HttpReply Enroll(const fake::HttpExchange& ex) {
    // Turns the one-time code into credentials. The code is checked before its used state, so only
    // someone who knows it learns that it has been used.
    proto::ActivateRequest req;
    if (!json::Unmarshal(ex.body, req)) {
      Log("enrollment refused: the request body is not an activation request");
      return Refuse(400, "bad request body");
    }
    std::string given = Trim(req.Code);
    // Held from the check of `code_used` to setting it, so that two requests arriving together
    // cannot both enroll.
    std::lock_guard lk(mu);
    if (!SameSecret(given, code)) {
      Log(Sprintf("enrollment refused: wrong code %q (agent %s %s)", given, req.AgentVersion,
                  req.Platform));
      return Refuse(403, "invalid enrollment code");
    }
    if (code_used) {
      Log("enrollment refused: the code has been used already (restart devcloud for a new one)");
      return Refuse(403, "enrollment code already used");
    }
    code_used = true;
    agent_key = "dev-agent-" + RandomHex(4);
    token = RandomHex(32);
    proto::ActivateResponse res;
    res.AgentKey = agent_key;
    res.Token = token;
    res.CredVersion = 1;
    // In seconds, unlike the millisecond times elsewhere: now plus 365 * 24 * 3600 = 31536000.
    res.NotAfter = UnixMillis() / 1000 + 365LL * 24 * 3600;
    Log(
        Sprintf("enrollment accepted: agent %s %s, lan_ip %q -> agent_key %s (the code is now "
                "used up)",
                req.AgentVersion, req.Platform, req.LanIP, agent_key));
    return fake::HttpReply::Status(200, Encode(res));
  }

  static fake::HttpReply Refuse(int status, std::string_view message) {
    proto::ActivateError e;
    e.Error = std::string(message);
    return fake::HttpReply::Status(status, Encode(e));
  }

  // ---- channel ----

  fake::UpgradeDecision Upgrade(const fake::UpgradeAttempt& a) {
    std::lock_guard lk(mu);
    // Has to come before the comparison: until enrollment both `token` and `agent_key` are empty,
    // and an attempt with empty credentials would match them.
    if (token.empty()) {
      Log("channel refused (401): no agent has enrolled yet");
      return fake::UpgradeDecision::Refuse(401, "not enrolled");
    }
    // Key and token must both match; either one being wrong gets the same 401 and message.
    if (!SameSecret(a.Token(), token) || a.AgentKey() != agent_key) {
      Log(Sprintf("channel refused (401): unknown credentials for agent key %q", a.AgentKey()));
      return fake::UpgradeDecision::Refuse(401, "unknown credentials");
    }
    Log(Sprintf("channel: agent %s connected (protocol %s, version %s); sending welcome",
                a.AgentKey(), a.Protocol(), a.AgentVersion()));
    return fake::UpgradeDecision::Accept();
  }

  // Returns the frames to send back. Only a hello (the configuration, when versions differ) and a
  // readable event (its acknowledgement) add any here; the other types just update state or the
  // log.
  std::vector<std::string> OnFrame(const fake::Frame& f) {
    std::vector<std::string> out;
    if (f.type == proto::kTypeHello) {
      OnHello(f, out);
    } else if (f.type == proto::kTypeHeartbeat) {
      OnHeartbeat(f);
    } else if (f.type == proto::kTypeConfigAck) {
      proto::ConfigAck ack;
      // An unreadable acknowledgement leaves `acked` as it was.
      if (!json::Unmarshal(f.data, ack)) return out;
      std::lock_guard lk(mu);
      acked = ack.ConfigVersion;
      Log(Sprintf("configuration v%d acknowledged: the agent has stored it", ack.ConfigVersion));
    } else if (f.type == proto::kTypeHTTPResponse) {
      OnReply(f);
    } else if (f.type == proto::kTypeEvent) {
      OnEvent(f, out);
    } else if (f.type == proto::kTypeRotateAck) {
      Log("credential rotation acknowledged");
    } else {
      Log(Sprintf("ignoring a frame of type %q", f.type));
    }
    return out;
  }

  void OnHello(const fake::Frame& f, std::vector<std::string>& out) {
    proto::Hello h;
    if (!json::Unmarshal(f.data, h)) {
      Log("unreadable hello");
      return;
    }
    std::lock_guard lk(mu);
    // From here on Current reports this connection as a session, so Request and PushConfig can use
    // it.
    hello_on[f.connection] = true;
    Log(Sprintf(
        "session up: agent %s %s, lan_ip %q, event listener %q, holds configuration "
        "v%d, %d queued events",
        h.AgentVersion, h.Platform, h.LanIP, h.EventListen, h.ConfigVersion, h.QueuedEvents));
    // Tests for a different version, not an older one: an agent that still holds v5 from an
    // earlier run is sent v1 when that is the current one.
    if (h.ConfigVersion != config.ConfigVersion) {
      // An agent that has not stored the current version gets it (again).
      out.push_back(Envelope(proto::kTypeConfig, Encode(config)));
      Log(Sprintf("pushing configuration v%d (state %s): %s", config.ConfigVersion, config.State,
                  DevicesText(config.Devices)));
    } else {
      // No config_ack follows when nothing is pushed, so the hello itself counts as the
      // confirmation.
      acked = h.ConfigVersion;
      Log(Sprintf("the agent already holds configuration v%d", h.ConfigVersion));
    }
  }

  void OnHeartbeat(const fake::Frame& f) {
    proto::Heartbeat hb;
    if (!json::Unmarshal(f.data, hb)) return;
    // The text doubles as the key for detecting changes. The sequence number stays out of it,
    // because it would make each heartbeat look different.
    std::string summary;
    for (const auto& d : hb.Devices) {
      summary += Sprintf("device %d %s%s; ", d.DeviceID, d.Online ? "online" : "offline",
                         d.Error.empty() ? "" : " (" + d.Error + ")");
    }
    summary += Sprintf("%d queued events", hb.QueuedEvents);
    if (hb.Suspended) summary += "; SUSPENDED";
    std::lock_guard lk(mu);
    ++heartbeats;
    // StatusJson parses this text, so an empty payload is stored as null.
    last_heartbeat = f.data.empty() ? "null" : f.data;
    // Only changes are worth a line; every heartbeat is acknowledged all the same.
    if (summary != heartbeat_summary) {
      heartbeat_summary = summary;
      Log(Sprintf("heartbeat #%d acknowledged: %s", hb.Seq, summary));
    }
  }

  // Hands the reply to the coroutine waiting in Request. A reply nobody waits for any more, for
  // instance after the time limit, is only logged.
  void OnReply(const fake::Frame& f) {
    proto::HTTPResponse r;
    if (!json::Unmarshal(f.data, r)) {
      Log("unreadable http_response");
      return;
    }
    // An empty ErrorKind means the device answered, so status and body size are logged; otherwise
    // the agent's error is, with a note if the request was not sent.
    std::string what =
        r.ErrorKind.empty()
            ? Sprintf("status %d, %s body", r.Status, Size(r.Body.size()))
            : Sprintf("%s%s: %s", r.ErrorKind, r.NotSent ? " (not sent)" : "", r.ErrorMessage);
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lk(mu);
      auto it = pending.find(r.RequestID);
      if (it != pending.end()) {
        p = it->second;
        // Stored under `mu` before the cancel is posted, so that Request finds it when it wakes.
        p->reply = f.data;
        pending.erase(it);
      }
    }
    Log(Sprintf("reply to %s: %s", r.RequestID, what));
    // Posting makes the cancel run on the io_context's thread. If the reply comes just before
    // Request starts its wait, the cancel still runs after that wait has begun, because Request
    // does not give up the thread in between.
    if (p) asio::post(ioc, [p] { p->timer.cancel(); });
  }

  void OnEvent(const fake::Frame& f, std::vector<std::string>& out) {
    proto::Event ev;
    if (!json::Unmarshal(f.data, ev) || ev.EventID.empty()) {
      Log("unreadable event: not acknowledged");
      return;
    }
    proto::EventAck ack;
    ack.EventID = ev.EventID;
    {
      // Covers lookup and insertion together, so one id cannot get two records.
      std::lock_guard lk(mu);
      // Only the id decides; the content of a re-sent event is not compared with the first.
      auto it = event_index.find(ev.EventID);
      if (it != event_index.end()) {
        // Delivery is at least once: a re-sent event is known by its id.
        auto& seen = events[it->second];
        ++seen.times;
        ack.Status = std::string(proto::kAckDuplicate);
        Log(Sprintf("event %s again (%d times): acknowledged as duplicate", ev.EventID,
                    seen.times));
      } else {
        EventSeen seen = Describe(ev);
        ack.Status = std::string(proto::kAckAccepted);
        seen.ack = ack.Status;
        std::string parts;
        for (const auto& p : seen.parts) {
          if (!parts.empty()) parts += ", ";
          parts += Sprintf("%s %s%s", p.content_type.empty() ? "(untyped)" : p.content_type,
                           Size(p.bytes), p.jpeg ? " (a JPEG picture)" : "");
        }
        Log(Sprintf("event %s from device %d (%s), %s, %s%s: accepted", ev.EventID, ev.DeviceID,
                    ev.SourceIP, ev.ContentType.empty() ? "no content type" : ev.ContentType,
                    Size(ev.Body.size()), parts.empty() ? "" : " in parts: " + parts));
        // Taken before push_back, when size() is the position the new record will get: the third
        // event is filed under 2.
        event_index[ev.EventID] = events.size();
        events.push_back(std::move(seen));
      }
    }
    out.push_back(Envelope(proto::kTypeEventAck, Encode(ack)));
  }

  // Keeps sizes, types and a text excerpt of the event but not its whole body. The part views
  // point into ev.Body, so what is kept is copied out of them before returning.
  static EventSeen Describe(const proto::Event& ev) {
    EventSeen s;
    s.event_id = ev.EventID;
    s.device_id = ev.DeviceID;
    s.config_version = ev.ConfigVersion;
    s.received_at = ev.ReceivedAt;
    s.source_ip = ev.SourceIP;
    s.content_type = ev.ContentType;
    s.body_bytes = ev.Body.size();
    s.times = 1;
    std::string_view text = ev.Body;
    if (auto parts = devtools::SplitMultipart(ev.ContentType, ev.Body)) {
      // Clears the default of the whole body, so an event made of picture parts alone gets an
      // empty description.
      text = {};
      bool have_text = false;
      for (const auto& p : *parts) {
        s.parts.push_back({p.content_type, p.content.size(), devtools::LooksLikeJpeg(p.content)});
        // Goes by the declared type: an untyped part counts as text, application/octet-stream as a
        // picture.
        if (!have_text && !devtools::IsPicture(p.content_type)) {
          text = p.content;
          have_text = true;
        }
      }
    }
    constexpr size_t kMaxText = 4096;
    std::string t(text.substr(0, kMaxText));
    s.description = ValidUtf8(t) ? t : "(binary)";
    return s;
  }

  // ---- the local interface ----

  asio::awaitable<HttpOut> Handle(HttpIn in) {
    if (in.path == "/" && in.method == "GET") co_return HttpOut::Text(200, Help());
    if (in.path == "/status" && in.method == "GET") co_return HttpOut::Json(200, StatusJson());
    if (in.path == "/events" && in.method == "GET") co_return HttpOut::Json(200, EventsJson());
    // `in` lives in this coroutine's frame, which stays in place while Request, holding only a
    // reference to it, waits for the agent.
    if (in.path == "/request" && in.method == "POST") co_return co_await Request(in);
    if (in.path == "/config" && in.method == "POST") co_return PushConfig(in);
    // Reached when the path exists but the method does not fit, which separates a 405 from a 404.
    if (in.path == "/" || in.path == "/status" || in.path == "/events" || in.path == "/request" ||
        in.path == "/config") {
      co_return HttpOut::Error(405, "method not allowed");
    }
    co_return HttpOut::Error(404, "no such path; GET / lists what there is");
  }

  std::string Help() const {
    const std::string base = Sprintf("http://127.0.0.1:%d", api ? api->port() : 0);
    std::string h;
    h += "edge-devcloud local interface\n\n";
    h += "  GET  /status    enrollment, session, configuration and the last heartbeat\n";
    h += "  GET  /events    the events the agent has uploaded\n";
    h += "  POST /request   send one device request to the agent and wait for its reply\n";
    h += "                  "
         "{\"device_id\":1,\"method\":\"GET\",\"path\":\"/ISAPI/System/deviceInfo\",\n";
    h += "                   "
         "\"raw_query\":\"\",\"header\":{\"Name\":[\"value\"]},\"body\":\"text\",\n";
    h += "                   \"request_id\":\"(repeat one to see the journal answer)\",\n";
    h += "                   \"timeout_ms\":15000}\n";
    h += "  POST /config    push a new device list: "
         "{\"state\":\"active\",\"devices\":[{\"device_id\":1,\n";
    h += "                   \"ip\":\"127.0.0.1\",\"port\":8081}]}\n\n";
    // The -d option makes curl send a POST; fields left out of the body take the defaults in
    // Request.
    h += "  curl -s " + base + "/request -d '{\"path\":\"/ISAPI/System/deviceInfo\"}'\n";
    return h;
  }

  // The open connection and its session, if the agent has answered the welcome.
  struct Live {
    int connection = 0;
    std::string session_id;
  };
  // Nothing is returned until the hello has arrived, even if the connection is open and has a
  // session id. Locks `mu` itself, so callers must call it before taking the lock.
  std::optional<Live> Current() const {
    auto c = cloud->Connection(0);
    if (!c || !c->open || c->session_id.empty()) return std::nullopt;
    std::lock_guard lk(mu);
    auto it = hello_on.find(c->id);
    if (it == hello_on.end() || !it->second) return std::nullopt;
    return Live{c->id, c->session_id};
  }

  std::string StatusJson() const {
    // Before the lock below, since Current takes `mu` too.
    auto live = Current();
    auto c = cloud->Connection(0);
    boost::json::object o;
    std::lock_guard lk(mu);
    o["enrolled"] = !agent_key.empty();
    o["agent_key"] = agent_key;
    o["connected"] = c && c->open;
    o["session_id"] = live ? live->session_id : "";
    o["config_version"] = config.ConfigVersion;
    o["config_acked"] = acked;
    o["heartbeats"] = heartbeats;
    boost::system::error_code ec;
    // Parsed so that it nests as JSON instead of appearing as a quoted string; text that does not
    // parse shows as null.
    o["last_heartbeat"] = boost::json::parse(last_heartbeat, ec);
    if (ec) o["last_heartbeat"] = nullptr;
    o["events"] = events.size();
    return boost::json::serialize(o);
  }

  std::string EventsJson() const {
    boost::json::array a;
    // Held while the whole array is built, because OnEvent may append on the other thread and move
    // the records.
    std::lock_guard lk(mu);
    for (const auto& e : events) {
      boost::json::object o;
      o["event_id"] = e.event_id;
      o["device_id"] = e.device_id;
      o["config_version"] = e.config_version;
      o["received_at"] = e.received_at;
      o["source_ip"] = e.source_ip;
      o["content_type"] = e.content_type;
      o["body_bytes"] = e.body_bytes;
      boost::json::array parts;
      for (const auto& p : e.parts) {
        boost::json::object po;
        po["content_type"] = p.content_type;
        po["bytes"] = p.bytes;
        po["jpeg"] = p.jpeg;
        parts.push_back(std::move(po));
      }
      o["parts"] = std::move(parts);
      o["description"] = e.description;
      o["times_received"] = e.times;
      o["ack"] = e.ack;
      a.push_back(std::move(o));
    }
    return boost::json::serialize(a);
  }

  // POST /request: builds an http_request for the current session and configuration,
  // sends it and waits for the reply (or the time limit).
  asio::awaitable<HttpOut> Request(const HttpIn& in) {
    boost::system::error_code ec;
    // An empty body counts as {}, which means every field takes its default.
    auto v = boost::json::parse(in.body.empty() ? std::string_view("{}") : in.body, ec);
    if (ec || !v.is_object()) co_return HttpOut::Error(400, "the body must be a JSON object");
    const auto& o = v.as_object();
    // A field of the wrong type is treated like a missing one and gives the default, not an error.
    auto str = [&](std::string_view k, std::string def) {
      auto* m = o.if_contains(k);
      return m && m->is_string() ? std::string(m->as_string()) : def;
    };
    auto num = [&](std::string_view k, int64_t def) -> int64_t {
      auto* m = o.if_contains(k);
      if (m && m->is_int64()) return m->as_int64();
      // An id above the int64 range turns negative here and regains its value when Request casts
      // it back to uint64_t; fractional numbers give the default.
      if (m && m->is_uint64()) return static_cast<int64_t>(m->as_uint64());
      return def;
    };

    auto live = Current();
    if (!live) co_return HttpOut::Error(503, "no agent session: is edge-agent running?");

    proto::HTTPRequest req;
    {
      std::lock_guard lk(mu);
      // The default is built even when the caller supplies an id, so `request_seq` advances either
      // way.
      req.RequestID = str("request_id", Sprintf("req-%d-%s", ++request_seq, RandomHex(3)));
      req.ConfigVersion = config.ConfigVersion;
      // The first configured device is the default target; with no devices it is 0.
      req.DeviceID = config.Devices.empty() ? 0 : config.Devices.front().DeviceID;
      // `pending` holds one waiter per id, so a second one would displace the first. Repeating an
      // id is allowed once it is no longer waiting.
      if (pending.count(req.RequestID)) {
        co_return HttpOut::Error(409, "a request with this id is still waiting for its reply");
      }
    }
    req.OperationID = str("operation_id", "op-" + req.RequestID);
    req.SessionID = live->session_id;
    req.DeviceID = static_cast<uint64_t>(num("device_id", static_cast<int64_t>(req.DeviceID)));
    req.Method = str("method", "GET");
    req.Path = str("path", "/ISAPI/System/deviceInfo");
    req.RawQuery = str("raw_query", "");
    req.Body = Bytes(str("body", ""));
    if (auto* h = o.if_contains("header")) {
      // Goes through text again because json::Unmarshal reads text, not a parsed value.
      auto text = boost::json::serialize(*h);
      if (!json::Unmarshal(text, req.Header)) {
        co_return HttpOut::Error(400, "header must be an object of string arrays");
      }
    }
    if (auto* p = o.if_contains("probe"); p && p->is_object()) {
      proto::ProbeTarget t;
      if (!json::Unmarshal(boost::json::serialize(*p), t)) {
        co_return HttpOut::Error(400, "probe must be {\"ip\":...,\"port\":...}");
      }
      req.Probe = t;
      // A probe names its target itself, so the device id falls back to 0 instead of the first
      // configured device.
      req.DeviceID = static_cast<uint64_t>(num("device_id", 0));
    }
    // Out-of-range values are pulled in rather than refused: 0 becomes 1 ms and 600000 becomes
    // 300000, five minutes.
    const int64_t timeout_ms = std::clamp<int64_t>(num("timeout_ms", 15000), 1, 300000);
    req.DeadlineMs = UnixMillis() + timeout_ms;

    auto p = std::make_shared<Pending>(ioc.get_executor());
    // Waits 5 seconds beyond the deadline given to the agent, so a reply sent close to it can
    // still arrive: the default 15000 ms gives a 20 second wait.
    p->timer.expires_after(std::chrono::milliseconds(timeout_ms + 5000));
    int times = 0;
    {
      std::lock_guard lk(mu);
      // Stop cancels the waits it finds; a request that comes after that gets none.
      if (stopping) co_return HttpOut::Error(503, "the development cloud is stopping");
      // Registered before sending, because the reply can come in on the other thread before
      // SendFrame returns, and OnReply would find no waiter.
      pending[req.RequestID] = p;
      times = ++sent[req.RequestID];
    }
    Log(Sprintf(
        "request %s%s to device %d: %s %s%s", req.RequestID,
        times > 1
            ? Sprintf(" (a repeat, sent %d times: the agent answers it from its journal)", times)
            : "",
        req.DeviceID, req.Method, req.Path, req.RawQuery.empty() ? "" : "?" + req.RawQuery));
    const auto sentAt = std::chrono::steady_clock::now();
    // Sent with `mu` released, since the fake cloud's callbacks need it, and on the connection
    // whose session id the request carries.
    if (!cloud->SendFrame(proto::kTypeHTTPRequest, Encode(req), live->connection)) {
      std::lock_guard lk(mu);
      // Nothing will answer, and a leftover entry would make later uses of this id fail with 409.
      pending.erase(req.RequestID);
      co_return HttpOut::Error(503, "the request could not be sent to the agent");
    }
    bool have = false;
    {
      std::lock_guard lk(mu);
      have = p->reply.has_value();
    }
    // The result of the wait is ignored: a cancel may come from a reply or from Stop, so only the
    // stored reply tells the outcome.
    if (!have) co_await p->timer.async_wait(kAwait);
    std::optional<std::string> reply;
    {
      std::lock_guard lk(mu);
      reply = p->reply;
      pending.erase(req.RequestID);
    }
    if (!reply) {
      Log(Sprintf("no reply to %s in time", req.RequestID));
      co_return HttpOut::Error(504, "no reply from the agent in time");
    }
    // Measured on the steady clock, which changes to the system time do not affect.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - sentAt)
                             .count();
    boost::json::object res;
    // The 200 only says that a reply came; an error reported by the agent is found inside `reply`.
    res["request_id"] = req.RequestID;
    res["elapsed_ms"] = elapsed;
    res["reply"] = boost::json::parse(*reply, ec);
    if (ec) res["reply"] = nullptr;
    proto::HTTPResponse r;
    // Adds the body as readable text next to the raw reply, and only when there is one.
    if (json::Unmarshal(*reply, r) && !r.Body.empty()) {
      res["body_text"] = ValidUtf8(r.Body) ? std::string(r.Body) : "(binary)";
    }
    co_return HttpOut::Json(200, boost::json::serialize(res));
  }

  HttpOut PushConfig(const HttpIn& in) {
    proto::Config next;
    if (!json::Unmarshal(in.body, next)) {
      return HttpOut::Error(400,
                            "the body must be a configuration: {\"state\":..,\"devices\":[..]}");
    }
    if (next.State.empty()) next.State = "active";
    std::string text;
    {
      std::lock_guard lk(mu);
      // The version is assigned here, whatever the caller sent. Every push gets a new number,
      // because OnHello recognises an agent without the current configuration by a differing
      // version.
      next.ConfigVersion = config.ConfigVersion + 1;
      config = next;
      // Encoded under the lock, so the text sent matches the version just assigned.
      text = Encode(config);
      Log(Sprintf("new configuration v%d (state %s): %s", config.ConfigVersion, config.State,
                  DevicesText(config.Devices)));
    }
    bool pushed = false;
    // Outside the lock, as Current takes it. With no session `pushed` stays false, and the agent
    // gets the configuration after its next hello.
    if (auto live = Current())
      pushed = cloud->SendFrame(proto::kTypeConfig, text, live->connection);
    if (pushed) Log(Sprintf("pushed configuration v%d", next.ConfigVersion));
    boost::json::object o;
    o["config_version"] = next.ConfigVersion;
    o["pushed"] = pushed;
    return HttpOut::Json(200, boost::json::serialize(o));
  }

  // Once a second: log connections that ended.
  asio::awaitable<void> Watch() {
    for (;;) {
      watcher->expires_after(std::chrono::seconds(1));
      auto [ec] = co_await watcher->async_wait(kAwait);
      // Stop cancels the timer, which gives an error here and ends the loop.
      if (ec) co_return;
      for (const auto& c : cloud->Connections()) {
        std::lock_guard lk(mu);
        if (!c.open && !logged_end[c.id]) {
          // Marks the connection so that its end is logged once, although it may show up in the
          // list on later rounds too.
          logged_end[c.id] = true;
          hello_on.erase(c.id);
          Log(Sprintf("channel: connection %d (session %s) ended%s", c.id, c.session_id,
                      c.read_error.empty() ? "" : ": " + c.read_error));
        }
      }
    }
  }
};

DevCloud::DevCloud(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& im = *impl_;
  // Trimmed like the code an agent sends, so that stray blanks on either side do not cause a
  // mismatch.
  im.code = im.options.code.empty() ? RandomCode() : Trim(im.options.code);
  im.config.ConfigVersion = 1;
  im.config.State = "active";
  im.config.Devices = im.options.devices;
}

DevCloud::~DevCloud() { Stop(); }

// Brings up the fake cloud, then the local interface, then the thread that serves it. A second
// call while running does nothing.
Result<void> DevCloud::Start() {
  Impl& im = *impl_;
  if (im.started) return {};
  testing::TestCert cert;
  try {
    cert = testing::MakeTestCert({"localhost"}, {"127.0.0.1", "::1"});
  } catch (const std::exception& e) {
    return Fail(Error(Sprintf("making the TLS certificate: %s", e.what())));
  }
  // Handed out by ca_pem(), so that a client can verify the certificate made just above.
  im.ca = cert.ca_pem;
  fake::FakeCloud::Options fo;
  fo.port = im.options.port;
  // Starting is put off until the callbacks below are in place, so no early connection misses
  // them.
  fo.start = false;
  fo.read_message_max = 8u << 20;
  fo.tls_cert_pem = cert.cert_pem;
  fo.tls_key_pem = cert.key_pem;
  im.cloud = std::make_unique<fake::FakeCloud>(fo);
  fake::WelcomeOptions wo;
  wo.heartbeat_sec = im.options.heartbeat_sec;
  wo.lease_sec = im.options.lease_sec;
  im.cloud->SetWelcome(wo);
  fake::HeartbeatOptions ho;
  // The same lease as in the welcome, so that heartbeats do not change the length announced at the
  // start.
  ho.lease_sec = im.options.lease_sec;
  im.cloud->SetHeartbeat(ho);
  // The callbacks refer to Impl directly, so it has to outlive the running cloud; the destructor
  // sees to that by calling Stop first.
  im.cloud->SetActivateHandler([&im](const fake::HttpExchange& ex) { return im.Enroll(ex); });
  im.cloud->SetUpgradePolicy([&im](const fake::UpgradeAttempt& a) { return im.Upgrade(a); });
  im.cloud->SetAutoReply([&im](const fake::Frame& f) { return im.OnFrame(f); });
  if (!im.cloud->Start()) {
    return Fail(Error(Sprintf("cannot listen on 127.0.0.1:%d", im.options.port)));
  }

  im.api = std::make_unique<devtools::LocalHttpServer>(
      im.ioc, [&im](HttpIn in) { return im.Handle(std::move(in)); });
  devtools::LocalHttpServer::Options ao;
  ao.port = im.options.api_port;
  // 1 MiB instead of the server's default of 16 MiB.
  ao.body_limit = 1u << 20;
  if (auto r = im.api->Listen(ao); !r) {
    // `started` is still false, so Stop would return without doing anything; the cloud already
    // running is stopped here.
    im.cloud->Stop();
    return Fail(Errorf("local interface: %w", r.error()));
  }
  im.watcher.emplace(im.ioc);
  asio::co_spawn(im.ioc, im.Watch(), asio::detached);
  im.guard.emplace(im.ioc.get_executor());
  // Comes last, so everything set up on the context before this point needs no locking.
  im.thread = std::thread([&im] { im.ioc.run(); });
  im.started = true;
  return {};
}

// Does nothing when not started, so an explicit call followed by the destructor is fine. It joins
// the interface's thread and therefore must not be called from it, for example out of a log sink.
void DevCloud::Stop() {
  Impl& im = *impl_;
  if (!im.started) return;
  im.started = false;
  // Sockets and timers belong to the io_context's thread, so they are closed and cancelled there.
  asio::post(im.ioc, [&im] {
    im.api->Close();
    im.watcher->cancel();
    std::lock_guard lk(im.mu);
    // Set under the same lock as the cancels: a request has either registered its timer and is
    // cancelled here, or sees the flag and answers 503.
    im.stopping = true;
    for (auto& [id, p] : im.pending) p->timer.cancel();
  });
  // Lets run() return once the posted work and the remaining coroutines have finished, which the
  // join below waits for.
  im.guard.reset();
  // Waiting requests end at once (their timers are cancelled); the connections close.
  im.cloud->Stop();
  im.thread.join();
}

// Both URLs are empty until Start has created the servers behind them.
std::string DevCloud::server_url() const { return impl_->cloud ? impl_->cloud->url() : ""; }
std::string DevCloud::api_url() const {
  return impl_->api ? Sprintf("http://127.0.0.1:%d", impl_->api->port()) : "";
}
std::string DevCloud::code() const { return impl_->code; }
std::string DevCloud::ca_pem() const { return impl_->ca; }

Summary DevCloud::summary() const {
  Impl& im = *impl_;
  Summary s;
  // Both cloud lookups happen before the lock, since Current takes `mu`. The null checks allow a
  // call before Start.
  auto live = im.cloud ? im.Current() : std::nullopt;
  auto c = im.cloud ? im.cloud->Connection(0) : std::nullopt;
  std::lock_guard lk(im.mu);
  s.enrolled = !im.agent_key.empty();
  s.agent_key = im.agent_key;
  s.connected = c && c->open;
  s.session_id = live ? live->session_id : "";
  // Differs from `connected`: a connection can be open before its hello has arrived.
  s.hello = live.has_value();
  s.config_version = im.config.ConfigVersion;
  s.config_acked = im.acked;
  s.heartbeats = im.heartbeats;
  s.events = im.events.size();
  return s;
}

}  // namespace edge::devcloud
