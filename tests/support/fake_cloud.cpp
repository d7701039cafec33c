// The fake cloud server: one io_context on one thread, so every socket and every piece of
// per-connection state below is touched only there; the recorded state the tests read is
// under `mu` and announced through `cv`.
#include "support/fake_cloud.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace edge::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Both paths are compared with ends_with, so a client set up with a base path still matches:
// "/x/api/edge_agent/channel" reaches the same handler.
constexpr std::string_view kChannelPath = "/api/edge_agent/channel";
constexpr std::string_view kActivatePath = "/api/edge_agent/activate";
// Completion handlers return their error_code as the first tuple element instead of throwing.
// Calls that use this token therefore have to look at that element themselves, as a failed read or
// accept raises nothing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// std::tolower is defined for unsigned char values and EOF, so a plain negative char has to be
// cast first. The size check comes first because std::equal reads b for the full length of a.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// find gives npos when there is no '?', and the min turns that into the full length: "/a?x=1"
// yields "/a" and "/a" stays as it is. The result is a view into the target, so the request must
// outlive it.
std::string_view PathOf(std::string_view target) {
  return target.substr(0, std::min(target.find('?'), target.size()));
}

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Type of an envelope text, or "" when it is not one.
std::string EnvelopeType(std::string_view text) {
  // The error_code overload keeps malformed text from throwing. A text that is not JSON, not an
  // object, or has a type that is not a string ends up as "".
  error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return "";
  auto* t = v.as_object().if_contains("type");
  return t && t->is_string() ? std::string(t->as_string()) : "";
}

// An HTTP answer written by hand, so that its framing is exactly what the test asked for.
std::string RenderReply(const HttpReply& r) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(r.status)));
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  switch (r.framing) {
    case Framing::kContentLength:
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      break;
    case Framing::kContentLengthClose:
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
      break;
    case Framing::kNoLengthClose:
      // Without a length the client has to take the end of the connection as the end of the body.
      // Reply shuts down the sending side for this case, which delivers that end.
      out += "Connection: close\r\n";
      break;
    case Framing::kNoLengthKeepOpen:
    case Framing::kNoAnswer:
      break;
    case Framing::kBodyNeverArrives:
      // Promises 1000 bytes more than are sent: a 20-byte body is announced as 1020. The client
      // keeps waiting for the rest while Reply holds the connection open.
      out += "Content-Length: " + std::to_string(r.body.size() + 1000) + "\r\n";
      break;
  }
  out += "\r\n";
  out += r.body;
  return out;
}

}  // namespace

// ---- small helpers of the public records ------------------------------------------------

std::string HttpExchange::Header(std::string_view name) const {
  // The first match wins when a header is repeated. A missing header and one with an empty value
  // both give "", so use HasHeader to tell them apart.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpExchange::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

// The scheme is matched without regard to case, and the 7 compared characters include the space.
// "bearer abc" gives "abc", while another scheme or a missing header gives "".
std::string UpgradeAttempt::Token() const {
  std::string a = Authorization();
  constexpr std::string_view kBearer = "Bearer ";
  if (a.size() >= kBearer.size() && EqualFold(std::string_view(a).substr(0, 7), kBearer)) {
    return a.substr(kBearer.size());
  }
  return "";
}

// Yields JSON null both when the frame had no data and when the stored text does not parse. The
// latter can happen for a recorded frame whose data was cut to record_text_max.
boost::json::value Frame::Data() const {
  if (data.empty()) return nullptr;
  error_code ec;
  auto v = boost::json::parse(data, ec);
  if (ec) return nullptr;
  return v;
}

namespace {
// The returned pointer refers into v, so the value must outlive its use. That is why the accessors
// below keep the result of Data() in a local variable before calling this.
const boost::json::value* Member(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(key);
}
}  // namespace

// The parser stores an integer as int64 when it fits and as uint64 above that, so both kinds are
// tried. A missing key, a string or a fraction such as 1.5 gives 0, which looks the same as a real
// 0.
int64_t Frame::DataInt(std::string_view key) const {
  auto v = Data();
  auto* m = Member(v, key);
  if (!m) return 0;
  if (m->is_int64()) return m->as_int64();
  if (m->is_uint64()) return static_cast<int64_t>(m->as_uint64());
  return 0;
}

std::string Frame::DataString(std::string_view key) const {
  auto v = Data();
  auto* m = Member(v, key);
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

bool Frame::DataBool(std::string_view key) const {
  auto v = Data();
  auto* m = Member(v, key);
  return m && m->is_bool() && m->as_bool();
}

// Envelope("ping", "{}") first serializes {"type":"ping"}, drops the last brace, then appends the
// data and a new brace to give {"type":"ping","data":{}}. The type is escaped by the serializer,
// but data_json goes in unchecked, so a caller can send broken JSON on purpose.
std::string Envelope(std::string_view type, std::string_view data_json) {
  boost::json::object o;
  o["type"] = type;
  std::string out = boost::json::serialize(o);
  out.pop_back();  // reopen the object to embed the data text unchanged
  out += ",\"data\":";
  out += data_json;
  out += "}";
  return out;
}

// The lists are moved into the closure, so the policy stands on its own after this call. An empty
// agent_key turns the key check off, whereas an empty token list refuses all attempts with 401.
UpgradePolicy AcceptTokens(std::vector<std::string> tokens, std::string agent_key) {
  return [tokens = std::move(tokens), agent_key = std::move(agent_key)](const UpgradeAttempt& a) {
    bool token_ok = std::find(tokens.begin(), tokens.end(), a.Token()) != tokens.end();
    bool key_ok = agent_key.empty() || a.AgentKey() == agent_key;
    if (token_ok && key_ok) return UpgradeDecision::Accept();
    return UpgradeDecision::Refuse(401, "unauthorized");
  };
}

// Frames of other types get an empty list, which sends nothing. The event_id is copied from the
// event so that the agent can pair the answer with what it sent, and reason is left out entirely
// when empty.
AutoReply AckEvents(std::string status, std::string reason) {
  return [status = std::move(status), reason = std::move(reason)](const Frame& f) {
    std::vector<std::string> out;
    if (f.type != "event") return out;
    boost::json::object ack;
    ack["event_id"] = f.DataString("event_id");
    ack["status"] = status;
    if (!reason.empty()) ack["reason"] = reason;
    out.push_back(Envelope("event_ack", boost::json::serialize(ack)));
    return out;
  };
}

// Like AckEvents, but the script decides for each event. Returning nullopt leaves the event
// unanswered, which lets a test provoke the agent's handling of a missing ack. The script runs on
// the server thread, from OnFrame.
AutoReply ScriptedEventAcks(EventAckScript script) {
  return [script = std::move(script)](const Frame& f) {
    std::vector<std::string> out;
    if (f.type != "event") return out;
    std::optional<EventAckDecision> d = script(f);
    if (!d) return out;
    boost::json::object ack;
    ack["event_id"] = f.DataString("event_id");
    ack["status"] = d->status;
    if (!d->reason.empty()) ack["reason"] = d->reason;
    out.push_back(Envelope("event_ack", boost::json::serialize(ack)));
    return out;
  };
}

// ---- the implementation -------------------------------------------------------------------

namespace {

// One queued write on a WebSocket connection.
struct Outgoing {
  // Control actions share the queue with messages, so they take effect in order: a kStopReading
  // queued after a text happens once that text has been written.
  enum Kind { kText, kBinary, kFragmented, kPing, kClose, kRawClose, kStopReading } kind = kText;
  std::string payload;
  size_t fragment = 0;  // kText/kFragmented: frame size limit (0: one frame)
  uint16_t code = 1000;
  // Reports the outcome to a waiting Send: WriteLoop calls it after the write, while Enqueue and
  // FailQueued call it with false for items that will not be written. It must run at most once,
  // because it fulfils a promise.
  std::function<void(bool)> done;
};

// One accepted TCP connection: HTTP first, then perhaps a WebSocket.
struct Peer {
  explicit Peer(tcp::socket s) : http(std::move(s)) {}
  // A peer starts with http set. Upgrade moves the stream into ws and then clears http, so code
  // that runs on both sides of the upgrade should go through socket().
  std::optional<beast::tcp_stream> http;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  int conn_id = 0;
  std::deque<Outgoing> out;
  // True while a WriteLoop owns the queue. A Beast WebSocket stream allows one outstanding write
  // of a kind at a time, so a second loop on the same peer would break that rule.
  bool writing = false;
  bool ready = false;  // the upgrade completed: writes may start
  // Set by Finish. From then on Enqueue rejects new items and WriteLoop stops taking them from the
  // queue.
  bool finished = false;
  // Set when the test took the connection away from the WebSocket reader.
  enum class Hold { kNone, kRawClose, kStopped } hold = Hold::kNone;
  // The timers this connection is waiting on. Closing the socket does not wake a timer wait, so
  // Cut needs this set to cancel them.
  std::set<std::shared_ptr<asio::steady_timer>> timers;

  tcp::socket& socket() { return ws ? beast::get_lowest_layer(*ws).socket() : http->socket(); }
  // Closing makes pending socket operations complete with an error, and the coroutines waiting on
  // them then unwind by themselves. Linger with a zero timeout makes the close send a TCP reset
  // instead of an orderly end. Repeated calls are harmless, as errors go into ec and are ignored.
  void Cut(bool reset) {
    error_code ec;
    if (reset) socket().set_option(asio::socket_base::linger(true, 0), ec);
    socket().close(ec);
    for (auto& t : timers) t->cancel();
  }
};

}  // namespace

struct FakeCloud::Impl {
  explicit Impl(Options o) : options(o), port(o.port) {}

  Options options;
  asio::io_context ioc{1};
  // Keeps run() from returning while nothing is pending, for example between Stop and a later
  // Start. The destructor releases it so that the thread can end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;

  // ---- server thread only ----
  std::optional<tcp::acceptor> acceptor;
  std::set<std::shared_ptr<Peer>> peers;
  // Holds a WebSocket connection from Register until Finish, keyed by its id. Sending to an id
  // that is no longer here fails at once.
  std::map<int, std::shared_ptr<Peer>> ws_peers;
  bool accepting = false;

  // ---- under mu ----
  mutable std::mutex mu;
  std::condition_variable cv;
  // Starts as the requested port, where 0 lets the system choose. Listen writes the real one back,
  // so a Start after Stop comes up on the same port.
  uint16_t port;
  bool running = false;
  // Goes up before a counted coroutine is spawned and down in Done as it ends. Stop waits for 0,
  // so a path that skips Done would make Stop run into its timeout. WriteLoop and Later are not
  // counted.
  size_t live = 0;  // accept loop and peer coroutines still running
  bool io_done = false;
  // One-shot answers, used front first and ahead of the policy, which applies again once the queue
  // is empty.
  std::deque<UpgradeDecision> decisions;
  UpgradePolicy policy;
  WelcomeOptions welcome;
  HeartbeatOptions heartbeat;
  AutoReply auto_reply;
  HttpReply activate_reply = HttpReply::Status(
      200, R"({"agent_key":"agent-1","token":"t1","cred_version":1,"not_after":0})");
  HttpHandler activate_handler;
  std::vector<UpgradeAttempt> attempts;
  std::vector<ConnectionInfo> conns;  // conns[id - 1]
  std::vector<Frame> frames;
  std::vector<SentFrame> sent;
  std::vector<HttpExchange> activates;

  // Runs `fn` on the server thread and waits for its result.
  template <class R, class Fn>
  R OnServer(Fn fn) {
    // Must not be called from the server thread, for instance inside a policy, handler or auto
    // reply: the thread would wait for a task that only it can run. The caller must not hold mu
    // either, since the posted functions may lock it.
    auto p = std::make_shared<std::promise<R>>();
    auto f = p->get_future();
    asio::post(ioc, [p, fn = std::move(fn)]() mutable { p->set_value(fn()); });
    return f.get();
  }

  void Done() {
    std::lock_guard lk(mu);
    --live;
    cv.notify_all();
  }

  // ---- listening ----

  static std::optional<tcp::acceptor> Bind(asio::io_context& ioc, uint16_t on) {
    // After the first failure the remaining steps are skipped and ec still holds the original
    // cause for the message. reuse_address lets a restarted server take its old port again while
    // earlier connections linger in TIME_WAIT.
    error_code ec;
    tcp::acceptor a(ioc);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), on);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "fake cloud: cannot listen on 127.0.0.1:%u: %s\n", on,
                   ec.message().c_str());
      return std::nullopt;
    }
    return a;
  }

  bool tls() const { return !options.tls_cert_pem.empty() && !options.tls_key_pem.empty(); }

  bool Listen() {
    // Starting a server that already listens succeeds without changing anything.
    if (acceptor) return true;
    // With TLS the plain server listens on a port of its own and the TLS front takes
    // the public port.
    auto a = Bind(ioc, tls() ? 0 : port);
    if (!a) return false;
    if (tls()) {
      // The context survives CloseAll, so the certificate and key are parsed for the first start
      // and reused on a restart.
      if (!tls_ctx && !MakeTlsContext()) return false;
      auto front = Bind(ioc, port);
      if (!front) return false;
      tls_acceptor.emplace(std::move(*front));
      inner_port = a->local_endpoint().port();
    }
    // Assigned after both binds have succeeded. On an earlier return the local acceptor closes
    // itself and a later Start can try again from the beginning.
    acceptor.emplace(std::move(*a));
    accepting = true;
    {
      std::lock_guard lk(mu);
      // Publishes the port clients should use: the TLS front's if there is one, otherwise the
      // plain server's. A requested 0 becomes the real number here.
      port = (tls_acceptor ? *tls_acceptor : *acceptor).local_endpoint().port();
      running = true;
      // Counts the accept loops before they are spawned: two with TLS, one without. Each of them
      // gives its count back through Done.
      live += tls_acceptor ? 2 : 1;
    }
    asio::co_spawn(ioc, AcceptLoop(), asio::detached);
    if (tls_acceptor) asio::co_spawn(ioc, AcceptTls(), asio::detached);
    return true;
  }

  // ---- the TLS front: decrypts each connection and relays it to the plain server ----

  std::optional<asio::ssl::context> tls_ctx;
  std::optional<tcp::acceptor> tls_acceptor;
  uint16_t inner_port = 0;
  // One TLS connection and its plain counterpart. outer faces the client, inner is a loopback
  // connection to this same server, which then appears there as an ordinary Peer.
  struct Relay {
    explicit Relay(tcp::socket s, asio::ssl::context& ctx) : outer(std::move(s), ctx) {}
    beast::ssl_stream<beast::tcp_stream> outer;
    std::optional<tcp::socket> inner;
    // Number of Pump coroutines still running. The one that brings it to 0 removes the relay and
    // calls Done.
    int pumps = 0;
    void Cut() {
      error_code ec;
      beast::get_lowest_layer(outer).socket().close(ec);
      if (inner) inner->close(ec);
    }
  };
  std::set<std::shared_ptr<Relay>> relays;

  bool MakeTlsContext() {
    error_code ec;
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    // Later steps run only while ec is clear, and the finished context is moved into tls_ctx at
    // the end, so a bad certificate or key leaves tls_ctx empty.
    ctx.use_certificate_chain(asio::buffer(options.tls_cert_pem), ec);
    if (!ec) ctx.use_private_key(asio::buffer(options.tls_key_pem), asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "fake cloud: bad TLS certificate or key: %s\n", ec.message().c_str());
      return false;
    }
    tls_ctx.emplace(std::move(ctx));
    return true;
  }

  asio::awaitable<void> AcceptTls() {
    for (;;) {
      if (!tls_acceptor) break;
      // CloseAll closes the acceptor and resets it while this wait is pending. The wait then
      // completes with an error and the loop breaks without touching the acceptor again.
      auto [ec, sock] = co_await tls_acceptor->async_accept(kAwait);
      if (ec || !accepting) break;
      auto relay = std::make_shared<Relay>(std::move(sock), *tls_ctx);
      relays.insert(relay);
      {
        std::lock_guard lk(mu);
        ++live;
      }
      asio::co_spawn(ioc, RunRelay(relay), asio::detached);
    }
    Done();
  }

  asio::awaitable<void> RunRelay(std::shared_ptr<Relay> r) {
    auto& lowest = beast::get_lowest_layer(r->outer);
    // A client that connects but does not complete the TLS handshake is dropped after 10 seconds.
    // The limit is lifted afterwards, because a relayed channel may stay quiet for much longer.
    lowest.expires_after(std::chrono::seconds(10));
    auto [hec] = co_await r->outer.async_handshake(asio::ssl::stream_base::server, kAwait);
    lowest.expires_never();
    // accepting is checked again after each wait, since CloseAll may have run meanwhile. Without
    // this a new inner connection could be opened to a server that is shutting down.
    if (!hec && accepting) {
      r->inner.emplace(ioc);
      auto [cec] = co_await r->inner->async_connect(
          tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), inner_port), kAwait);
      if (!cec && accepting) {
        // Each direction ends the relay when it ends; the other one then fails at once.
        r->pumps = 2;
        asio::co_spawn(ioc, Pump(r, true), asio::detached);
        asio::co_spawn(ioc, Pump(r, false), asio::detached);
        // Leaves without Done on purpose: the relay's share of live passes to the two pumps, and
        // the last of them gives it back.
        co_return;
      }
    }
    r->Cut();
    relays.erase(r);
    Done();
  }

  // Copies one direction: upstream is client to plain server. The next read starts after the
  // previous chunk is fully written, so a slow receiver holds back the sender and a test of a
  // stalled connection behaves the same through TLS.
  asio::awaitable<void> Pump(std::shared_ptr<Relay> r, bool upstream) {
    std::vector<char> buf(16384);
    for (;;) {
      error_code ec;
      size_t n = 0;
      if (upstream) {
        std::tie(ec, n) = co_await r->outer.async_read_some(asio::buffer(buf), kAwait);
      } else {
        std::tie(ec, n) = co_await r->inner->async_read_some(asio::buffer(buf), kAwait);
      }
      if (ec) break;
      if (upstream) {
        std::tie(ec, n) =
            co_await asio::async_write(*r->inner, asio::buffer(buf.data(), n), kAwait);
      } else {
        std::tie(ec, n) = co_await asio::async_write(r->outer, asio::buffer(buf.data(), n), kAwait);
      }
      if (ec) break;
    }
    r->Cut();
    // Both pumps get here, because Cut closes both sockets and the other pump's pending operation
    // fails. The plain decrement is enough as both run on the server thread.
    if (--r->pumps == 0) {
      relays.erase(r);
      Done();
    }
  }

  void CloseAll() {
    // Cleared first, so that coroutines woken by the closes below see that the server is stopping
    // and do not start new work.
    accepting = false;
    error_code ec;
    if (acceptor) {
      acceptor->close(ec);
      acceptor.reset();
    }
    if (tls_acceptor) {
      tls_acceptor->close(ec);
      tls_acceptor.reset();
    }
    // Cut does not remove anything from the set. The peers erase themselves later in Serve, once
    // their pending operations have failed, so the set does not change during this loop.
    for (auto& p : peers) p->Cut(false);
    for (auto& r : relays) r->Cut();
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      if (!acceptor) break;
      auto [ec, sock] = co_await acceptor->async_accept(kAwait);
      if (ec || !accepting) break;
      auto peer = std::make_shared<Peer>(std::move(sock));
      peers.insert(peer);
      {
        std::lock_guard lk(mu);
        ++live;
      }
      asio::co_spawn(ioc, Serve(peer), asio::detached);
    }
    Done();
  }

  // ---- HTTP ----

  asio::awaitable<void> Serve(std::shared_ptr<Peer> peer) {
    try {
      // An exception is caught here so that the cleanup below still runs. If it escaped, the peer
      // would stay in the set and live would not return to 0.
      co_await ServeHttp(peer);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake cloud: connection failed: %s\n", e.what());
    }
    // By now the peer may be plain HTTP or a WebSocket that Finish has already closed; Cut handles
    // both.
    peer->Cut(false);
    peers.erase(peer);
    Done();
  }

  // Copies everything into owned strings, because the header names and values are views into the
  // request. Repeated headers are kept as separate entries.
  static HttpExchange Record(const http::request<http::string_body>& req) {
    HttpExchange ex;
    ex.at = Clock::now();
    ex.method = std::string(req.method_string());
    ex.target = std::string(req.target());
    for (const auto& f : req) {
      ex.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    ex.body = req.body();
    return ex;
  }

  // Writes a scripted answer; returns whether the connection may carry another request.
  asio::awaitable<bool> Reply(std::shared_ptr<Peer> peer, const HttpReply& r) {
    // The timer is registered with the peer so that Abort or Stop can end a long delay early; the
    // answer is then dropped. r is a reference, so the caller has to keep the reply alive across
    // these waits.
    if (r.delay.count() > 0) {
      auto t = std::make_shared<asio::steady_timer>(ioc, r.delay);
      peer->timers.insert(t);
      auto [ec] = co_await t->async_wait(kAwait);
      peer->timers.erase(t);
      if (ec || !accepting) co_return false;
    }
    if (r.framing != Framing::kNoAnswer) {
      std::string bytes = RenderReply(r);
      auto [ec, n] = co_await asio::async_write(peer->socket(), asio::buffer(bytes), kAwait);
      if (ec) co_return false;
    }
    switch (r.framing) {
      case Framing::kContentLength:
        co_return true;
      case Framing::kContentLengthClose:
      case Framing::kNoLengthClose: {
        error_code ec;
        // Shutting down the sending side lets the client read the whole answer and then see the
        // end. Serve closes the socket right after the false is returned.
        peer->socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return false;
      }
      case Framing::kNoLengthKeepOpen:
      case Framing::kBodyNeverArrives:
      case Framing::kNoAnswer: {
        // Hold the connection until the client gives up (or the server stops).
        char sink[512];
        for (;;) {
          auto [ec, n] = co_await peer->socket().async_read_some(asio::buffer(sink), kAwait);
          if (ec) co_return false;
        }
      }
    }
    co_return false;
  }

  asio::awaitable<void> ServeHttp(std::shared_ptr<Peer> peer) {
    if (!accepting) co_return;
    // Lives across requests, because one read may already contain the beginning of the next
    // request on a kept-alive connection.
    beast::flat_buffer buf;
    for (;;) {
      // A Beast parser handles a single message, so a new one is made for each request.
      http::request_parser<http::string_body> parser;
      // 64u << 20 is 67,108,864 bytes, or 64 MiB. A larger body makes the read fail and ends the
      // connection without an answer.
      parser.body_limit(64u << 20);
      auto [ec, n] = co_await http::async_read(*peer->http, buf, parser, kAwait);
      if (ec) co_return;
      auto req = parser.release();
      std::string_view path = PathOf(req.target());
      bool more = false;
      // The method is not checked here, so a plain request to the channel path also goes through
      // Upgrade, is recorded as an attempt and can be answered with 426. The activate path accepts
      // POST; other methods on it get the 404.
      if (path.ends_with(kChannelPath)) {
        more = co_await Upgrade(peer, std::move(req));
      } else if (path.ends_with(kActivatePath) && req.method() == http::verb::post) {
        more = co_await Activate(peer, req);
      } else {
        HttpReply r = HttpReply::Status(404, "not found");
        r.content_type = "text/plain; charset=utf-8";
        more = co_await Reply(peer, r);
      }
      // After an upgrade http is empty, so looping again would read from a stream that no longer
      // exists.
      if (!more || peer->ws) co_return;
    }
  }

  asio::awaitable<bool> Activate(std::shared_ptr<Peer> peer,
                                 const http::request<http::string_body>& req) {
    HttpExchange ex = Record(req);
    HttpHandler handler;
    HttpReply reply;
    {
      std::lock_guard lk(mu);
      // Both are copied so that the handler runs without mu held. It may therefore call the
      // getters of FakeCloud, which lock mu. A handler, if set, takes precedence over the fixed
      // reply.
      handler = activate_handler;
      reply = activate_reply;
    }
    if (handler) reply = handler(ex);
    {
      std::lock_guard lk(mu);
      // Recorded before the answer is written, so a client that already has its reply finds the
      // request in ActivateRequests(). A delayed or withheld answer does not hold the record back
      // either.
      activates.push_back(ex);
      cv.notify_all();
    }
    co_return co_await Reply(peer, reply);
  }

  asio::awaitable<bool> Upgrade(std::shared_ptr<Peer> peer, http::request<http::string_body> req) {
    UpgradeAttempt at;
    static_cast<HttpExchange&>(at) = Record(req);
    at.is_upgrade = websocket::is_upgrade(req);
    UpgradeDecision d;
    UpgradePolicy pol;
    bool queued = false;
    {
      std::lock_guard lk(mu);
      at.index = attempts.size();
      // A queued decision is taken and the policy is then not asked for this attempt. With neither
      // present, the default-built UpgradeDecision stands.
      if (!decisions.empty()) {
        d = std::move(decisions.front());
        decisions.pop_front();
        queued = true;
      } else {
        pol = policy;
      }
    }
    // Called outside mu, so the policy can read the recorded state. The attempt it receives
    // already has its index but no status yet.
    if (!queued && pol) d = pol(at);
    // A request without the WebSocket upgrade headers cannot be accepted, whatever the policy
    // said. A refusal is left as it is, so a scripted 401 is still sent to a plain request.
    if (!at.is_upgrade && d.accept) {
      d = UpgradeDecision::Refuse(426, "websocket upgrade required");
    }
    // 101 when accepted, 0 when the refusal sends no answer at all, otherwise the status of the
    // scripted reply.
    at.status = d.accept ? 101 : (d.reply.framing == Framing::kNoAnswer ? 0 : d.reply.status);
    size_t index;
    {
      std::lock_guard lk(mu);
      index = at.index = attempts.size();
      // Stored before the refusal or the upgrade is carried out, so WaitForAttempts wakes even if
      // the reply is delayed.
      attempts.push_back(at);
      cv.notify_all();
    }
    if (!d.accept) co_return co_await Reply(peer, d.reply);

    peer->ws.emplace(std::move(*peer->http));
    peer->http.reset();
    auto& ws = *peer->ws;
    // The WebSocket stream has timeouts of its own, and the timer of the TCP layer must be off so
    // that the two do not interfere.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    // Silence from the agent does not end the connection, and no pings are sent automatically. A
    // ping the agent receives thus comes from SendPing, and the test controls how long a quiet
    // channel lasts.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.read_message_max(options.read_message_max);
    // A text message then leaves as a single frame whatever its size, and the fragmented write can
    // set the frame borders itself.
    ws.auto_fragment(false);
    // The connection is on record before the 101 goes out, so a client that has its
    // upgrade finds it in Connections().
    WelcomeOptions wo = Register(peer, index);
    auto [ec] = co_await ws.async_accept(req, kAwait);
    if (ec) {
      // The connection is already registered, so a failed handshake has to close its record too.
      // Finish also fails messages a test has queued in the meantime, instead of leaving their
      // senders waiting.
      Finish(peer, "handshake: " + ec.message(), false);
      co_return false;
    }
    peer->ready = true;
    // Put at the front because a test may have queued messages between Register and this point.
    // The agent still gets the welcome first.
    if (wo.auto_send) peer->out.push_front(Text(WelcomeText(wo, peer->conn_id)));
    if (!peer->out.empty()) Kick(peer);
    co_await RunChannel(peer);
    co_return false;
  }

  // ---- WebSocket ----

  WelcomeOptions Register(const std::shared_ptr<Peer>& peer, size_t attempt) {
    WelcomeOptions wo;
    {
      std::lock_guard lk(mu);
      ConnectionInfo ci;
      // Ids start at 1 and conns does not shrink, so conns[id - 1] stays valid for the lifetime of
      // the server, also for closed connections. 0 is free to mean the latest one.
      ci.id = static_cast<int>(conns.size()) + 1;
      ci.attempt = attempt;
      ci.opened_at = Clock::now();
      ci.open = true;
      peer->conn_id = ci.id;
      wo = welcome;
      // Stored only if the welcome is sent automatically. Otherwise the session id stays unset
      // until SendWelcome fills it in.
      if (wo.auto_send) ci.session_id = SessionID(wo, ci.id);
      conns.push_back(ci);
      attempts[attempt].accepted = true;
      attempts[attempt].connection = ci.id;
      cv.notify_all();
    }
    ws_peers[peer->conn_id] = peer;
    return wo;
  }

  void Finish(const std::shared_ptr<Peer>& peer, std::string read_error, bool agent_close) {
    // Comes first so that whatever runs after the close sees a finished peer and queues nothing
    // more.
    peer->finished = true;
    peer->Cut(false);
    ws_peers.erase(peer->conn_id);
    {
      std::lock_guard lk(mu);
      auto& ci = conns[peer->conn_id - 1];
      ci.open = false;
      ci.closed_at = Clock::now();
      ci.read_error = std::move(read_error);
      ci.agent_sent_close = agent_close;
      ci.agent_close_code = agent_close ? static_cast<int>(peer->ws->reason().code) : 0;
      cv.notify_all();
    }
    // Whatever is still queued will never be written.
    if (!peer->writing) FailQueued(peer);
  }

  asio::awaitable<void> RunChannel(std::shared_ptr<Peer> peer) {
    auto& ws = *peer->ws;
    std::string read_error;
    bool agent_close = false;
    for (;;) {
      // The test may have taken the connection away before the first read started.
      if (peer->hold != Peer::Hold::kNone) break;
      beast::flat_buffer b;
      auto [ec, n] = co_await ws.async_read(b, kAwait);
      // Also taken when Write cancels the socket to hand the connection over. In that case hold is
      // set, and the error noted here is replaced by the result of Hold below.
      if (ec) {
        read_error = ec.message();
        // A close frame that arrived while a write was in progress and then failed is
        // still remembered in reason(), though the read reports the write's failure.
        agent_close =
            ec == websocket::error::closed || ws.reason().code != websocket::close_code::none;
        break;
      }
      Frame f;
      f.connection = peer->conn_id;
      f.at = Clock::now();
      f.binary = ws.got_binary();
      f.text = beast::buffers_to_string(b.data());
      Parse(f);
      OnFrame(peer, std::move(f));
    }

    if (peer->hold != Peer::Hold::kNone && !peer->finished) {
      auto [held_error, held_close] = co_await Hold(peer);
      read_error = std::move(held_error);
      agent_close = held_close;
    }
    Finish(peer, std::move(read_error), agent_close);
  }

  // The connection after SendCloseKeepOpen or StopReading: why it ended, and whether the
  // agent sent a close frame meanwhile.
  asio::awaitable<std::pair<std::string, bool>> Hold(std::shared_ptr<Peer> peer) {
    if (peer->hold == Peer::Hold::kStopped) {
      // A timer that does not expire by itself: the wait ends when Cut cancels it through Abort or
      // Stop. The socket is not read meanwhile, so a disconnect by the agent goes unnoticed.
      auto t = std::make_shared<asio::steady_timer>(ioc, asio::steady_timer::time_point::max());
      peer->timers.insert(t);
      co_await t->async_wait(kAwait);
      peer->timers.erase(t);
      co_return std::pair<std::string, bool>{"stopped reading", false};
    }
    // Raw frames from the agent (masked, client to server): note a close frame among them.
    std::string buf;
    bool agent_close = false;
    char chunk[16384];
    for (;;) {
      auto [ec, n] = co_await peer->socket().async_read_some(asio::buffer(chunk), kAwait);
      if (ec) co_return std::pair<std::string, bool>{ec.message(), agent_close};
      buf.append(chunk, n);
      for (;;) {
        // A frame header has at least two bytes: flags and opcode, then the mask bit with a 7-bit
        // length. With less than that, more data has to arrive first.
        if (buf.size() < 2) break;
        const auto b0 = static_cast<unsigned char>(buf[0]);
        const auto b1 = static_cast<unsigned char>(buf[1]);
        // Example: b1 = 0x85 means masked with length 5. head starts at 2 and grows by the 4 mask
        // bytes to 6, so the whole frame takes 11 bytes.
        size_t len = b1 & 0x7f, head = 2;
        // 126 means the real length follows in two bytes, high byte first: 0x01 0x00 is 256. 127
        // means it follows in eight.
        if (len == 126) {
          if (buf.size() < 4) break;
          len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
          head = 4;
        } else if (len == 127) {
          if (buf.size() < 10) break;
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
          head = 10;
        }
        if (b1 & 0x80) head += 4;
        if (buf.size() < head + len) break;
        // The low four bits are the opcode, and 8 is a close frame. It is put on record at once,
        // so a test can see it while the connection is still open.
        if ((b0 & 0x0f) == 0x8) {
          agent_close = true;
          std::lock_guard lk(mu);
          conns[peer->conn_id - 1].agent_sent_close = true;
          cv.notify_all();
        }
        // Removes the complete frame and looks again, since one read can bring several. An
        // incomplete one stays in buf until the next chunk is appended.
        buf.erase(0, head + len);
      }
    }
  }

  static std::string SessionID(const WelcomeOptions& wo, int id) {
    return wo.session_id.empty() ? "s" + std::to_string(id) : wo.session_id;
  }

  static int64_t ServerTime(const WelcomeOptions& wo) {
    // A fixed server_time wins and the offset is then ignored. Otherwise the wall clock is
    // shifted, so an offset of -60000 reports a server one minute behind.
    return wo.server_time ? *wo.server_time : UnixMillis() + wo.server_time_offset_ms;
  }

  static std::string WelcomeText(const WelcomeOptions& wo, int id) {
    boost::json::object o;
    o["session_id"] = SessionID(wo, id);
    o["protocol_version"] = wo.protocol_version;
    o["server_time"] = ServerTime(wo);
    o["lease_sec"] = wo.lease_sec;
    o["heartbeat_sec"] = wo.heartbeat_sec;
    o["max_frame"] = wo.max_frame;
    return Envelope("welcome", boost::json::serialize(o));
  }

  // Text that is not a JSON object leaves type and data empty, yet OnFrame still records the
  // frame. data is serialized again from the parsed value, so its whitespace may differ from what
  // the agent sent.
  static void Parse(Frame& f) {
    error_code ec;
    auto v = boost::json::parse(f.text, ec);
    if (ec || !v.is_object()) return;
    const auto& o = v.as_object();
    if (auto* t = o.if_contains("type"); t && t->is_string()) f.type = t->as_string();
    if (auto* d = o.if_contains("data")) f.data = boost::json::serialize(*d);
  }

  void OnFrame(const std::shared_ptr<Peer>& peer, Frame f) {
    HeartbeatOptions hb;
    AutoReply reply;
    WelcomeOptions wo;
    {
      std::lock_guard lk(mu);
      f.index = frames.size();
      // Shortens the recorded copy alone. The replies below work on the full f, so acks to a large
      // event still find its event_id even though the stored data may no longer parse.
      if (f.text.size() > options.record_text_max) {
        Frame kept = f;
        kept.text.resize(options.record_text_max);
        if (kept.data.size() > options.record_text_max) kept.data.resize(options.record_text_max);
        frames.push_back(std::move(kept));
      } else {
        frames.push_back(f);
      }
      conns[peer->conn_id - 1].frames++;
      // The settings are copied under the same lock, so drop and the auto reply run without mu and
      // one frame sees a consistent set.
      hb = heartbeat;
      reply = auto_reply;
      wo = welcome;
      cv.notify_all();
    }
    if (f.type == "heartbeat" && hb.auto_ack) {
      int64_t seq = f.DataInt("seq");
      // A dropped heartbeat gets no ack but has already been recorded above, so tests can count
      // it.
      if (!hb.drop || !hb.drop(peer->conn_id, seq)) {
        boost::json::object ack;
        ack["seq"] = seq;
        ack["server_time"] = ServerTime(wo);
        ack["lease_sec"] = hb.lease_sec;
        std::string text = Envelope("heartbeat_ack", boost::json::serialize(ack));
        // The wait happens in a coroutine of its own, so the reader goes on taking frames while
        // the ack is pending.
        if (hb.delay.count() > 0) {
          asio::co_spawn(ioc, Later(peer, hb.delay, std::move(text)), asio::detached);
        } else {
          Enqueue(peer, Text(std::move(text)));
        }
      }
    }
    // Runs for heartbeats too, in addition to the ack above. It gets the complete frame, and its
    // texts are queued in the order returned.
    if (reply) {
      for (auto& text : reply(f)) Enqueue(peer, Text(std::move(text)));
    }
  }

  asio::awaitable<void> Later(std::shared_ptr<Peer> peer, Duration delay, std::string text) {
    // finished is tested before the timer is registered and again after it fires, because the
    // connection can end in either gap. A timer added after Cut would not be cancelled by it.
    if (peer->finished) co_return;
    auto t = std::make_shared<asio::steady_timer>(ioc, delay);
    peer->timers.insert(t);
    auto [ec] = co_await t->async_wait(kAwait);
    peer->timers.erase(t);
    if (!ec && !peer->finished) Enqueue(peer, Text(std::move(text)));
  }

  static Outgoing Text(std::string text) {
    Outgoing o;
    o.payload = std::move(text);
    return o;
  }

  void Enqueue(const std::shared_ptr<Peer>& peer, Outgoing o) {
    if (peer->finished) {
      if (o.done) o.done(false);
      return;
    }
    peer->out.push_back(std::move(o));
    // Before the upgrade completes the item just waits in the queue; Upgrade starts the writer
    // when the peer becomes ready.
    if (peer->ready) Kick(peer);
  }

  void Kick(const std::shared_ptr<Peer>& peer) {
    // A running WriteLoop picks up new items by itself, as it checks the queue again after each
    // write.
    if (peer->writing) return;
    peer->writing = true;
    asio::co_spawn(ioc, WriteLoop(peer), asio::detached);
  }

  void FailQueued(const std::shared_ptr<Peer>& peer) {
    while (!peer->out.empty()) {
      auto o = std::move(peer->out.front());
      peer->out.pop_front();
      if (o.done) o.done(false);
    }
  }

  asio::awaitable<void> WriteLoop(std::shared_ptr<Peer> peer) {
    while (!peer->out.empty() && !peer->finished) {
      Outgoing o = std::move(peer->out.front());
      peer->out.pop_front();
      // The item stays in this coroutine's frame until the write has completed. Write takes it by
      // reference and the socket reads from its payload.
      bool ok = co_await Write(*peer, o);
      SentFrame s;
      s.connection = peer->conn_id;
      s.at = Clock::now();
      s.size = o.payload.size();
      s.ok = ok;
      if (o.kind == Outgoing::kText || o.kind == Outgoing::kFragmented) {
        // 1u << 20 is 1,048,576 bytes. A larger text is not parsed for its type and only its first
        // 256 bytes are kept, while size still tells the full length.
        s.type = o.payload.size() <= (1u << 20) ? EnvelopeType(o.payload) : "";
        s.text = o.payload.size() <= (1u << 20) ? o.payload : o.payload.substr(0, 256);
      }
      {
        std::lock_guard lk(mu);
        sent.push_back(std::move(s));
        cv.notify_all();
      }
      // Called after the record is stored, so when a Send returns true its frame is already in
      // SentFrames().
      if (o.done) o.done(ok);
    }
    // There is no wait between the loop's last test of the queue and this line, so nothing can be
    // queued unnoticed in between.
    peer->writing = false;
    if (peer->finished) FailQueued(peer);
  }

  asio::awaitable<bool> Write(Peer& peer, const Outgoing& o) {
    auto& ws = *peer.ws;
    switch (o.kind) {
      case Outgoing::kText:
      case Outgoing::kBinary: {
        // The stream remembers this setting between messages, so it is set for each one.
        ws.binary(o.kind == Outgoing::kBinary);
        auto [ec, n] = co_await ws.async_write(asio::buffer(o.payload), kAwait);
        co_return !ec;
      }
      case Outgoing::kFragmented: {
        // With auto_fragment off, each write_some is exactly one frame.
        ws.text(true);
        size_t step = std::max<size_t>(o.fragment, 1);
        size_t pos = 0;
        // 10 bytes with a step of 4 go out as frames of 4, 4 and 2, with fin on the last. The body
        // runs at least once, so an empty payload still sends one final frame.
        do {
          size_t len = std::min(step, o.payload.size() - pos);
          bool fin = pos + len == o.payload.size();
          auto [ec, n] =
              co_await ws.async_write_some(fin, asio::buffer(o.payload.data() + pos, len), kAwait);
          if (ec) co_return false;
          pos += len;
        } while (pos < o.payload.size());
        co_return true;
      }
      case Outgoing::kPing: {
        // The payload of a control frame is limited to 125 bytes; anything longer is cut off here.
        websocket::ping_data data(o.payload.substr(0, websocket::ping_data::static_capacity));
        auto [ec] = co_await ws.async_ping(data, kAwait);
        co_return !ec;
      }
      case Outgoing::kRawClose: {
        {
          std::lock_guard lk(mu);
          conns[peer.conn_id - 1].server_sent_close = true;
        }
        // The WebSocket reader lets go of the connection; the frame goes out as bytes.
        peer.hold = Peer::Hold::kRawClose;
        error_code ec;
        // Ends the read pending in RunChannel. hold has to be set before this, because RunChannel
        // looks at it when the read fails to choose between Hold and Finish.
        peer.socket().cancel(ec);
        std::string frame;
        // 0x88 is the fin bit plus the close opcode 8. The length byte has no mask bit, because
        // server frames are not masked.
        frame += static_cast<char>(0x88);
        // A control frame carries up to 125 bytes, and the code takes two of them, which leaves
        // 123 for the reason.
        const std::string reason = o.payload.substr(0, 123);
        frame += static_cast<char>(2 + reason.size());
        // The code goes out high byte first: 1008 is 0x03F0 and becomes 0x03, 0xF0.
        frame += static_cast<char>(o.code >> 8);
        frame += static_cast<char>(o.code & 0xff);
        frame += reason;
        auto [wec, n] = co_await asio::async_write(peer.socket(), asio::buffer(frame), kAwait);
        co_return !wec;
      }
      case Outgoing::kStopReading: {
        peer.hold = Peer::Hold::kStopped;
        error_code ec;
        // A small receive buffer fills quickly once nobody reads, so the agent's own writes stall
        // sooner.
        peer.socket().set_option(asio::socket_base::receive_buffer_size(4096), ec);
        peer.socket().cancel(ec);
        co_return true;
      }
      case Outgoing::kClose: {
        {
          std::lock_guard lk(mu);
          conns[peer.conn_id - 1].server_sent_close = true;
        }
        // Performs the WebSocket closing handshake, unlike kRawClose, which writes the frame and
        // leaves the connection open.
        auto [ec] = co_await ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(o.code), o.payload), kAwait);
        co_return !ec;
      }
    }
    co_return false;
  }

  // Queues `o` on connection `id` (0: the latest) and waits for its write.
  bool Send(int id, Outgoing o) {
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    // The promise is shared with the callback, because the write may finish after the wait below
    // has given up and this function has returned.
    o.done = [p](bool ok) { p->set_value(ok); };
    asio::post(ioc, [this, id, o = std::move(o)]() mutable {
      // The id is resolved on the server thread, when the task runs. With no connection yet, 0
      // resolves to 0, which is not in the map, and the send fails.
      auto it = ws_peers.find(Resolve(id));
      if (it == ws_peers.end()) {
        o.done(false);
        return;
      }
      Enqueue(it->second, std::move(o));
    });
    // A timeout gives false but does not withdraw the item, which may still be written later.
    if (f.wait_for(kSendTimeout) != std::future_status::ready) return false;
    return f.get();
  }

  // Locks mu, which is not recursive, so callers must not hold it. 0 becomes the newest connection
  // even if that one is already closed.
  int Resolve(int id) {
    if (id != 0) return id;
    std::lock_guard lk(mu);
    return static_cast<int>(conns.size());
  }
};

// ---- FakeCloud ----------------------------------------------------------------------------

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options options) : impl_(std::make_shared<Impl>(options)) {
  Impl* im = impl_.get();
  // Needed before the thread starts, or run() could find no work and return at once.
  im->guard.emplace(im->ioc.get_executor());
  im->thread = std::thread([im] {
    im->ioc.run();
    std::lock_guard lk(im->mu);
    // Lets the destructor wait with a time limit, which std::thread::join does not offer.
    im->io_done = true;
    im->cv.notify_all();
  });
  // A failed start does not throw; a test can recognise it by running() being false.
  if (options.start && !Start()) {
    std::fprintf(stderr, "fake cloud: could not start\n");
  }
}

FakeCloud::~FakeCloud() {
  Stop();
  Impl* im = impl_.get();
  // Has to come after Stop, which needs the loop alive to carry out its task. Without the guard,
  // run() returns when the last handler is done.
  im->guard.reset();
  {
    // Every socket is closed; let the remaining handlers (timers, writes) drain, but do
    // not hang a test binary on a stray one.
    std::unique_lock lk(im->mu);
    if (!im->cv.wait_for(lk, std::chrono::seconds(5), [im] { return im->io_done; })) {
      im->ioc.stop();
    }
  }
  im->thread.join();
}

// May be called again after Stop. Policies, settings and recorded attempts, frames and connections
// carry over, so counts continue from the previous run.
bool FakeCloud::Start() {
  return impl_->OnServer<bool>([im = impl_.get()] { return im->Listen(); });
}

void FakeCloud::Stop() {
  Impl* im = impl_.get();
  {
    std::lock_guard lk(im->mu);
    // Makes a second Stop, or the one in the destructor, return at once.
    if (!im->running) return;
    im->running = false;
  }
  im->OnServer<bool>([im] {
    im->CloseAll();
    return true;
  });
  std::unique_lock lk(im->mu);
  // Serve calls Done after the connection's record is closed, so once the count reaches 0 the
  // connections all show as closed.
  if (!im->cv.wait_for(lk, std::chrono::seconds(10), [im] { return im->live == 0; })) {
    std::fprintf(stderr, "fake cloud: %zu connections did not finish after Stop\n", im->live);
  }
}

bool FakeCloud::running() const {
  std::lock_guard lk(impl_->mu);
  return impl_->running;
}

uint16_t FakeCloud::port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

std::string FakeCloud::url() const {
  return (impl_->tls() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

std::string FakeCloud::channel_url() const {
  return (impl_->tls() ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port()) +
         std::string(kChannelPath);
}

void FakeCloud::SetUpgradePolicy(UpgradePolicy policy) {
  std::lock_guard lk(impl_->mu);
  impl_->policy = std::move(policy);
}

void FakeCloud::QueueUpgradeDecision(UpgradeDecision decision) {
  std::lock_guard lk(impl_->mu);
  impl_->decisions.push_back(std::move(decision));
}

std::vector<UpgradeAttempt> FakeCloud::Attempts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->attempts;
}

bool FakeCloud::WaitForAttempts(size_t n, Duration timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->attempts.size() >= n; });
}

// Used for the welcome of later connections, and its server time settings also for later heartbeat
// acks on existing ones. A welcome already sent is not repeated.
void FakeCloud::SetWelcome(WelcomeOptions options) {
  std::lock_guard lk(impl_->mu);
  impl_->welcome = std::move(options);
}

void FakeCloud::SetHeartbeat(HeartbeatOptions options) {
  std::lock_guard lk(impl_->mu);
  impl_->heartbeat = std::move(options);
}

void FakeCloud::SetAutoReply(AutoReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->auto_reply = std::move(reply);
}

std::vector<ConnectionInfo> FakeCloud::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns;
}

std::optional<ConnectionInfo> FakeCloud::Connection(int id) const {
  std::lock_guard lk(impl_->mu);
  if (id == 0) id = static_cast<int>(impl_->conns.size());
  if (id < 1 || id > static_cast<int>(impl_->conns.size())) return std::nullopt;
  return impl_->conns[id - 1];
}

int FakeCloud::latest_connection() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

// Counts connections since the server was created, including closed ones. To wait for a reconnect,
// ask for one more than the current number.
bool FakeCloud::WaitForConnection(size_t n, Duration timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->conns.size() >= n; });
}

bool FakeCloud::WaitForDisconnect(int id, Duration timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    // An id of 0 is worked out anew at each wake-up, so it follows a connection that opens during
    // the wait. Pass the actual id to watch a particular one.
    int i = id == 0 ? static_cast<int>(impl_->conns.size()) : id;
    return i >= 1 && i <= static_cast<int>(impl_->conns.size()) && !impl_->conns[i - 1].open;
  });
}

std::vector<Frame> FakeCloud::Frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames;
}

// Here 0 does not mean the latest connection: ids start at 1, so it matches no frame.
std::vector<Frame> FakeCloud::Frames(int id) const {
  std::lock_guard lk(impl_->mu);
  std::vector<Frame> out;
  for (const auto& f : impl_->frames) {
    if (f.connection == id) out.push_back(f);
  }
  return out;
}

size_t FakeCloud::frame_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames.size();
}

// Earlier frames count as well. To wait for a new one, take frame_count() before the action and
// pass it as from.
std::optional<Frame> FakeCloud::WaitForFrame(std::string_view type, Duration timeout, size_t from) {
  std::unique_lock lk(impl_->mu);
  std::optional<Frame> found;
  impl_->cv.wait_for(lk, timeout, [&] {
    for (size_t i = from; i < impl_->frames.size(); ++i) {
      if (impl_->frames[i].type == type) {
        found = impl_->frames[i];
        return true;
      }
    }
    // Moves the start past the frames already checked, so a wake-up looks at the new ones alone.
    // The max keeps a from that lies beyond the current end.
    from = std::max(from, impl_->frames.size());
    return false;
  });
  return found;
}

// pred runs with mu held, so it must not call methods of this object. On a timeout the result
// holds the matches so far, and it may hold more than count if several arrived together.
std::vector<Frame> FakeCloud::WaitForFrames(const std::function<bool(const Frame&)>& pred,
                                            size_t count, Duration timeout) {
  std::unique_lock lk(impl_->mu);
  std::vector<Frame> out;
  size_t seen = 0;
  impl_->cv.wait_for(lk, timeout, [&] {
    for (; seen < impl_->frames.size(); ++seen) {
      if (pred(impl_->frames[seen])) out.push_back(impl_->frames[seen]);
    }
    return out.size() >= count;
  });
  return out;
}

std::vector<SentFrame> FakeCloud::SentFrames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sent;
}

bool FakeCloud::SendText(std::string text, int id) {
  Outgoing o;
  o.payload = std::move(text);
  return impl_->Send(id, std::move(o));
}

bool FakeCloud::SendBinary(std::string bytes, int id) {
  Outgoing o;
  o.kind = Outgoing::kBinary;
  o.payload = std::move(bytes);
  return impl_->Send(id, std::move(o));
}

bool FakeCloud::SendFrame(std::string_view type, std::string_view data_json, int id) {
  return SendText(Envelope(type, data_json), id);
}

bool FakeCloud::SendWelcome(int id) {
  WelcomeOptions wo;
  {
    std::lock_guard lk(impl_->mu);
    // Copied in a scope of its own, because the overload called below locks mu again.
    wo = impl_->welcome;
  }
  return SendWelcome(wo, id);
}

bool FakeCloud::SendWelcome(const WelcomeOptions& options, int id) {
  // Resolved once, so the recorded session id, the text and the send all refer to the same
  // connection even if another one opens in between.
  int conn = impl_->Resolve(id);
  {
    std::lock_guard lk(impl_->mu);
    if (conn >= 1 && conn <= static_cast<int>(impl_->conns.size())) {
      impl_->conns[conn - 1].session_id = Impl::SessionID(options, conn);
    }
  }
  return SendText(Impl::WelcomeText(options, conn), conn);
}

bool FakeCloud::SendFragmented(std::string text, size_t fragment_size, int id) {
  Outgoing o;
  o.kind = Outgoing::kFragmented;
  o.payload = std::move(text);
  o.fragment = std::max<size_t>(fragment_size, 1);
  return impl_->Send(id, std::move(o));
}

bool FakeCloud::SendOversized(size_t bytes, size_t fragment_size, int id) {
  const std::string head = R"({"type":"oversized","data":{"pad":")";
  const std::string tail = R"("}})";
  std::string text = head;
  // The fixed parts take 35 and 3 bytes, so bytes = 100 gives a pad of 62 and a text of exactly
  // 100. A request below 38 gives the 38-byte text with an empty pad.
  size_t pad = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
  text.append(pad, 'x');
  text += tail;
  Outgoing o;
  // A fragment size of 0 sends the whole text as one frame, so the agent's limit can be tried both
  // on a single frame and on a message put together from many.
  o.kind = fragment_size == 0 ? Outgoing::kText : Outgoing::kFragmented;
  o.payload = std::move(text);
  o.fragment = fragment_size;
  return impl_->Send(id, std::move(o));
}

bool FakeCloud::SendPing(std::string payload, int id) {
  Outgoing o;
  o.kind = Outgoing::kPing;
  o.payload = std::move(payload);
  return impl_->Send(id, std::move(o));
}

bool FakeCloud::SendClose(uint16_t code, std::string reason, int id) {
  Outgoing o;
  o.kind = Outgoing::kClose;
  o.code = code;
  o.payload = std::move(reason);
  return impl_->Send(id, std::move(o));
}

bool FakeCloud::SendCloseKeepOpen(uint16_t code, std::string reason, int id) {
  Outgoing o;
  o.kind = Outgoing::kRawClose;
  o.code = code;
  o.payload = std::move(reason);
  return impl_->Send(id, std::move(o));
}

bool FakeCloud::StopReading(int id) {
  Outgoing o;
  o.kind = Outgoing::kStopReading;
  return impl_->Send(id, std::move(o));
}

// Skips the write queue and cuts the socket directly; messages still queued then fail. It returns
// before the record is closed, so follow it with WaitForDisconnect. False means there was no such
// open connection.
bool FakeCloud::Abort(int id, bool reset) {
  Impl* im = impl_.get();
  return im->OnServer<bool>([im, id, reset] {
    auto it = im->ws_peers.find(im->Resolve(id));
    if (it == im->ws_peers.end()) return false;
    it->second->Cut(reset);
    return true;
  });
}

void FakeCloud::SetActivateReply(HttpReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->activate_reply = std::move(reply);
}

// An empty handler brings back the fixed reply from SetActivateReply, as Activate tests the
// handler before calling it.
void FakeCloud::SetActivateHandler(HttpHandler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->activate_handler = std::move(handler);
}

std::vector<HttpExchange> FakeCloud::ActivateRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->activates;
}

bool FakeCloud::WaitForActivateRequests(size_t n, Duration timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->activates.size() >= n; });
}

}  // namespace edge::fake
