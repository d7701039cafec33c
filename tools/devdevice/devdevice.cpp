// The development device: one io_context on one thread serves HTTP and makes the pushes,
// so the counters and the push sequence need no lock beyond the one that lets other
// threads read them.
#include "devdevice/devdevice.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/cancel.h"
#include "base/format.h"
#include "common/local_http.h"
#include "devdevice/jpeg.h"
#include "net/http_client.h"

namespace edge::devdevice {

namespace asio = boost::asio;
using devtools::HttpIn;
using devtools::HttpOut;

namespace {

// Simulates a door device: it answers HTTP requests and posts events and heartbeats to a listener.
// Start opens the server and runs the io_context on one thread; Handle, Isapi, Push and Heartbeats
// all run there, so push_seq needs no lock, while the counters are guarded by mu for readers on
// other threads. Every push, whether asked for over HTTP, by the timer or by a caller in the
// process, goes through Push; in-process callers reach it through PushFromOutside, which blocks on
// a future. Stop hands the closing work to that same thread and then joins it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDoorPrefix = "/ISAPI/AccessControl/RemoteControl/door/";
constexpr std::string_view kBoundary = "edge-devdevice-boundary";

// Local time with its offset. strftime's %z gives no colon, so one goes in before the last two
// digits: "2024-05-01T10:00:00+0800" has 24 characters, the insert lands at 22 and the end becomes
// "+08:00".
std::string Rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  if (s.size() > 5) s.insert(s.size() - 2, ":");  // +0800 -> +08:00
  return s;
}

std::string Json(const boost::json::object& o) { return boost::json::serialize(o); }

}  // namespace

struct DevDevice::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  // http, beat and guard are built on this context. Members are destroyed in reverse order, so it
  // must stay declared above them.
  asio::io_context ioc{1};
  // Keeps run() from returning while nothing is pending, until Stop releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  std::unique_ptr<devtools::LocalHttpServer> http;
  std::optional<asio::steady_timer> beat;
  // Handed to each Exchange, so that Stop can cut short a push still waiting for the listener.
  Cancellation stop;
  bool started = false;
  int push_seq = 0;  // device thread only

  mutable std::mutex mu;
  Counters counters;

  // Runs on the device thread, and so does options.log. A sink that called PushEvent or
  // PushHeartbeat would block the very thread that has to do the push.
  void Log(const std::string& line) {
    if (options.log) {
      options.log(line);
      return;
    }
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
    // Static, so several devices in one process share it and their lines do not mix.
    static std::mutex out_mu;
    std::lock_guard lk(out_mu);
    std::fprintf(stdout, "%s devdevice: %s\n", ts, line.c_str());
    std::fflush(stdout);
  }

  // Runs f with mu held. The mutex is not recursive, so f must not call Count or CountersJson;
  // keep it to plain arithmetic.
  template <class F>
  void Count(F f) {
    std::lock_guard lk(mu);
    f(counters);
  }

  // ---- serving ----

  asio::awaitable<HttpOut> Handle(HttpIn in) {
    if (in.path.starts_with("/ISAPI/")) {
      HttpOut out = Isapi(in);
      // Counted from the finished answer, so a 401 is caught whichever check produced it. A
      // refused userCheck adds one to both counters, a 405 only to requests, and /dev/ paths to
      // neither.
      Count([&](Counters& c) {
        ++c.requests;
        if (out.status == 401) ++c.challenges;
      });
      Log(Sprintf("%s %s%s -> %d", in.method, in.path, in.query.empty() ? "" : "?" + in.query,
                  out.status));
      co_return out;
    }
    if (in.path == "/dev/counters" && in.method == "GET")
      co_return HttpOut::Json(200, CountersJson());
    if (in.path == "/dev/push-event" && in.method == "POST") {
      // Only the exact value 0 leaves the picture out. The reply waits for the listener's answer,
      // but the thread stays free for other requests while Push is suspended.
      co_return PushJson(co_await Push(false, in.Param("picture") != "0"));
    }
    if (in.path == "/dev/push-heartbeat" && in.method == "POST") {
      co_return PushJson(co_await Push(true, false));
    }
    if (in.path == "/" && in.method == "GET") co_return HttpOut::Text(200, Help());
    co_return HttpOut::Error(404, "not found");
  }

  std::string Help() const {
    std::string h = "edge-devdevice: a simulated device\n\n";
    h += "  GET  /ISAPI/System/deviceInfo                    device information\n";
    h += "  PUT  /ISAPI/AccessControl/RemoteControl/door/1   {\"cmd\":\"open\"} opens door 1\n";
    h += "  GET  /ISAPI/Security/userCheck                   answers 401 with a challenge\n";
    h += "  GET  /dev/counters                               what it has done so far\n";
    h += "  POST /dev/push-event[?picture=0]                 push one event to the agent now\n";
    h += "  POST /dev/push-heartbeat                         push one heartbeat now\n";
    return h;
  }

  bool Authorized(const HttpIn& in) const {
    // With no credentials configured nothing can match, which is why userCheck then challenges
    // every time.
    if (options.auth.empty()) return false;
    return in.Header("Authorization") == "Basic " + Base64Encode(options.auth);
  }

  HttpOut Challenge() const {
    HttpOut out = HttpOut::Error(401, "authentication required");
    out.headers.emplace_back("WWW-Authenticate", "Basic realm=\"edge-devdevice\"");
    return out;
  }

  HttpOut Isapi(const HttpIn& in) {
    const bool challenge_path = in.path == "/ISAPI/Security/userCheck";
    // Checked before the path is looked up: with auth set, even an unknown /ISAPI/ path gets 401
    // rather than 404 until the credentials match.
    if ((challenge_path || !options.auth.empty()) && !Authorized(in)) return Challenge();
    if (challenge_path) {
      boost::json::object o;
      o["user_check"] = "ok";
      return HttpOut::Json(200, Json(o));
    }
    if (in.path == "/ISAPI/System/deviceInfo") {
      if (in.method != "GET") return HttpOut::Error(405, "method not allowed");
      boost::json::object o;
      o["device_name"] = options.name;
      o["model"] = "edge-devdevice";
      o["serial_number"] = "DEV-" + std::to_string(options.device_id);
      o["firmware_version"] = "1.0.0-dev";
      o["doors"] = 1;
      o["time"] = Rfc3339Now();
      return HttpOut::Json(200, Json(o));
    }
    if (in.path.starts_with(kDoorPrefix)) {
      std::string door = in.path.substr(kDoorPrefix.size());
      // The whole rest of the path must be "1", and the door is judged before the method: GET on
      // door 2 is 404, GET on door 1 is 405.
      if (door != "1") return HttpOut::Error(404, "no such door");
      if (in.method != "PUT") return HttpOut::Error(405, "method not allowed");
      // {"cmd":"open"} in JSON, or <cmd>open</cmd>: a tolerant look for the word.
      const bool open = in.body.find("\"open\"") != std::string::npos ||
                        in.body.find(">open<") != std::string::npos;
      if (!open) return HttpOut::Error(400, "unknown command; send {\"cmd\":\"open\"}");
      int64_t n = 0;
      // The new total is copied out under the lock, so logging and building the reply happen
      // without holding it.
      Count([&](Counters& c) { n = ++c.door_open; });
      Log(Sprintf("door 1 opened (%d times so far)", n));
      boost::json::object o;
      o["door"] = 1;
      o["result"] = "opened";
      o["times_opened"] = n;
      return HttpOut::Json(200, Json(o));
    }
    return HttpOut::Error(404, "not supported by this device");
  }

  std::string CountersJson() const {
    // One lock over all five reads makes the reply a consistent snapshot.
    std::lock_guard lk(mu);
    boost::json::object o;
    o["requests"] = counters.requests;
    o["door_open"] = counters.door_open;
    o["challenges"] = counters.challenges;
    o["events_pushed"] = counters.events_pushed;
    o["heartbeats_pushed"] = counters.heartbeats_pushed;
    return Json(o);
  }

  static HttpOut PushJson(const PushResult& r) {
    boost::json::object o;
    o["status"] = r.status;
    o["marker"] = r.marker;
    o["bytes"] = r.bytes;
    if (!r.error.empty()) o["error"] = r.error;
    // The HTTP status tells a script whether the push was accepted: a listener that answers 404
    // gives 502 here with 404 in the body, and an unreachable one gives 502 with status 0.
    return HttpOut::Json(r.status == 200 ? 200 : 502, Json(o));
  }

  // ---- pushing ----

  std::string PushURL() const {
    std::string base = options.push_to;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += "/edge/isapi/event";
    if (options.device_id != 0) base += "/" + std::to_string(options.device_id);
    return base;
  }

  asio::awaitable<PushResult> Push(bool heartbeat, bool picture) {
    PushResult r;
    if (options.push_to.empty()) {
      r.error = "no listener to push to (start with --push-to)";
      co_return r;
    }
    // Kept in a local because another push may start and advance push_seq while this one is
    // suspended. Heartbeats take numbers too, so event markers can skip some.
    const int seq = ++push_seq;
    net::HttpRequest req;
    req.method = "POST";
    req.url = PushURL();
    boost::json::object desc;
    desc["dateTime"] = Rfc3339Now();
    desc["deviceName"] = options.name;
    if (heartbeat) {
      desc["eventType"] = "heartBeat";
      req.headers = {{"Content-Type", "application/json"}};
      req.body = Json(desc);
    } else {
      // The sequence number separates events within the same second; the time separates runs,
      // since the sequence starts again at 1 with each new device.
      r.marker = Sprintf("devdevice-%d-%d", std::time(nullptr), seq);
      desc["eventType"] = "doorEvent";
      desc["eventDescription"] = "door 1 opened with a card";
      desc["door"] = 1;
      desc["cardNo"] = "00112233";
      desc["serialNo"] = r.marker;
      const std::string json = Json(desc);
      // Multipart framing: each part opens with "--" and the boundary, an empty line ends its
      // headers, and the last boundary carries a further "--". The CRLF after a part's data
      // belongs to the next delimiter, so the picture's bytes arrive unchanged.
      std::string body;
      body += "--" + std::string(kBoundary) + "\r\n";
      body += "Content-Disposition: form-data; name=\"event\"\r\n";
      body += "Content-Type: application/json\r\n\r\n";
      body += json + "\r\n";
      if (picture) {
        body += "--" + std::string(kBoundary) + "\r\n";
        body += "Content-Disposition: form-data; name=\"picture\"; filename=\"door1.jpg\"\r\n";
        body += "Content-Type: image/jpeg\r\n\r\n";
        body += EventPicture(seq) + "\r\n";
      }
      body += "--" + std::string(kBoundary) + "--\r\n";
      req.headers = {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};
      req.body = std::move(body);
    }
    // Must be read before req is moved into Exchange.
    r.bytes = req.body.size();
    net::HttpClientOptions opts;
    // Shorter than the 30 seconds PushFromOutside waits, so a silent listener normally shows up as
    // an Exchange error there.
    opts.timeout = std::chrono::seconds(10);
    opts.max_body = 4096;
    auto res = co_await net::Exchange(stop, std::move(req), opts);
    // No answer at all: status stays 0 and error says why. An answer other than 200 is the
    // reverse, with status set and error empty.
    if (!res) {
      r.error = res.error().message();
      Log(Sprintf("%s push failed: %s", heartbeat ? "heartbeat" : "event", r.error));
      co_return r;
    }
    r.status = res->status;
    if (r.status == 200) {
      Count([&](Counters& c) { ++(heartbeat ? c.heartbeats_pushed : c.events_pushed); });
    }
    std::string answer = res->body;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    if (heartbeat) {
      // Accepted heartbeats stay out of the log, where a short interval would bury the events;
      // those are logged whatever the answer.
      if (r.status != 200) Log(Sprintf("heartbeat push -> %d %s", r.status, answer));
    } else {
      Log(Sprintf("event %s pushed (%d bytes%s) -> %d%s", r.marker, r.bytes,
                  picture ? ", with a picture" : "", r.status, answer.empty() ? "" : " " + answer));
    }
    co_return r;
  }

  asio::awaitable<void> Heartbeats() {
    for (;;) {
      // The wait restarts only after the previous push has finished, so heartbeats never overlap
      // each other: with an interval of 10 and a push taking 2 seconds, they start 12 seconds
      // apart. The first comes after one full interval.
      beat->expires_after(std::chrono::seconds(options.heartbeat_sec));
      auto [ec] = co_await beat->async_wait(kAwait);
      // kAwait delivers a cancelled wait as an error code instead of an exception, and the loop
      // ends here.
      if (ec) co_return;
      co_await Push(true, false);
    }
  }

  PushResult PushFromOutside(bool heartbeat, bool picture) {
    if (!started) {
      PushResult r;
      r.error = "the device is not running";
      return r;
    }
    // Moves the push onto the device thread and blocks the caller. Called from that thread, it
    // would wait for work that cannot run until the wait gives up.
    auto f = asio::co_spawn(ioc, Push(heartbeat, picture), asio::use_future);
    // Giving up does not cancel the push; it may still reach the listener and be counted later.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      PushResult r;
      r.error = "push did not finish";
      return r;
    }
    return f.get();
  }
};

DevDevice::DevDevice(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The thread uses Impl through a reference, so it has to be joined before impl_ is freed.
DevDevice::~DevDevice() { Stop(); }

Result<void> DevDevice::Start() {
  Impl& im = *impl_;
  if (im.started) return {};
  im.http = std::make_unique<devtools::LocalHttpServer>(
      im.ioc, [&im](HttpIn in) { return im.Handle(std::move(in)); });
  devtools::LocalHttpServer::Options o;
  o.port = im.options.port;
  o.body_limit = 1u << 20;
  // A failed Listen returns before the thread exists and with started still false, so a following
  // Stop has nothing to undo.
  if (auto r = im.http->Listen(o); !r) return r;
  // Made even when no heartbeats are wanted, because Stop cancels it without checking.
  im.beat.emplace(im.ioc);
  if (im.options.heartbeat_sec > 0 && !im.options.push_to.empty()) {
    // Only queued here; it first runs once the thread below enters run().
    asio::co_spawn(im.ioc, im.Heartbeats(), asio::detached);
  }
  im.guard.emplace(im.ioc.get_executor());
  im.thread = std::thread([&im] { im.ioc.run(); });
  im.started = true;
  return {};
}

void DevDevice::Stop() {
  Impl& im = *impl_;
  if (!im.started) return;
  // Cleared first, so the destructor's Stop after an explicit one returns at once.
  im.started = false;
  im.stop.Cancel();
  // The server and the timer are in use on the device thread, so they are closed there instead of
  // from the caller's. The post comes before the guard is released, while run() is sure to be
  // alive to execute it.
  asio::post(im.ioc, [&im] {
    im.http->Close();
    im.beat->cancel();
  });
  im.guard.reset();
  // Blocks until run() has no work left. Calling Stop from the device thread would make it join
  // itself.
  im.thread.join();
}

// Gives 0 until Start has created the server; with port 0 in the options, this is how the
// ephemeral port is learned.
uint16_t DevDevice::port() const { return impl_->http ? impl_->http->port() : 0; }
std::string DevDevice::url() const { return Sprintf("http://127.0.0.1:%d", port()); }

Counters DevDevice::counters() const {
  std::lock_guard lk(impl_->mu);
  return impl_->counters;
}

PushResult DevDevice::PushEvent(bool picture) { return impl_->PushFromOutside(false, picture); }
PushResult DevDevice::PushHeartbeat() { return impl_->PushFromOutside(true, false); }

}  // namespace edge::devdevice
