// The device HTTP client (newDeviceClient, its pool of idle connections) and doHTTP, which
// turns one admitted request into a device call and the call's outcome into a reply.
#include "agent/requests/device_client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "agent/agent.h"
#include "base/ip.h"
#include "net/connect.h"
#include "proto/rules.h"

namespace edge::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

const Error ErrDeadlineExceeded("context deadline exceeded");
const Error ErrHeaderTimeout("net/http: timeout awaiting response headers");

constexpr SteadyTime kNever = SteadyTime::max();

// Puts one call under its deadline and cancellation, plus a per-step time limit (the
// connect, the wait for the response header). When one fires, the current step's stop
// action (closing the socket) runs on the call's strand and the step fails; the flags
// then tell why. All state lives on the strand.
class CallGuard {
 public:
  CallGuard(asio::any_io_executor strand, const Cancellation& ctx, SteadyTime deadline)
      : st_(std::make_shared<State>()), callTimer_(strand), stepTimer_(strand) {
    if (deadline != kNever) {
      callTimer_.expires_at(deadline);
      callTimer_.async_wait([st = st_](boost::system::error_code ec) {
        if (ec || st->done) return;
        st->deadline = true;
        st->fire();
      });
      if (std::chrono::steady_clock::now() >= deadline) st_->deadline = true;
    }
    if (ctx.Cancelled()) st_->canceled = true;
    reg_ = ctx.OnCancel([strand, w = std::weak_ptr<State>(st_)] {
      asio::post(strand, [w] {
        auto st = w.lock();
        if (!st || st->done) return;
        st->canceled = true;
        st->fire();
      });
    });
  }
  ~CallGuard() {
    reg_.Reset();
    st_->done = true;
    st_->stop = nullptr;
    callTimer_.cancel();
    stepTimer_.cancel();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  void OnStop(std::function<void()> stop) { st_->stop = std::move(stop); }

  // Arms the step limit at t (kNever disarms it).
  void Step(SteadyTime t) {
    stepTimer_.cancel();
    st_->step = false;
    if (t == kNever) return;
    ++st_->stepGen;
    stepTimer_.expires_at(t);
    stepTimer_.async_wait([st = st_, gen = st_->stepGen](boost::system::error_code ec) {
      if (ec || st->done || gen != st->stepGen) return;
      st->step = true;
      st->fire();
    });
  }

  // The call's own time is up: deadline passed or context cancelled.
  bool interrupted() const { return st_->canceled || st_->deadline; }
  bool stepTimedOut() const { return st_->step; }
  Error reason() const {
    if (st_->canceled) return net::ErrCanceled;
    if (st_->deadline) return ErrDeadlineExceeded;
    return Error();
  }

 private:
  struct State {
    std::function<void()> stop;
    bool canceled = false, deadline = false, step = false, done = false;
    uint64_t stepGen = 0;
    void fire() {
      if (!done && stop) stop();
    }
  };
  std::shared_ptr<State> st_;
  asio::steady_timer callTimer_, stepTimer_;
  Cancellation::Registration reg_;
};

void setKeepAlive(tcp::socket& s, Duration every) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(every).count());
  if (secs < 1) secs = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<const char*>(&secs),
               sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, reinterpret_cast<const char*>(&secs),
               sizeof secs);
#else
  (void)every;
#endif
}

// Connects on the guard's strand; the socket itself belongs to ioEx.
asio::awaitable<Result<tcp::socket>> dialGuarded(asio::any_io_executor ioEx, CallGuard& g,
                                                 const std::string& ip, uint16_t port,
                                                 Duration timeout, Duration keepAlive) {
  const std::string addr = JoinHostPort(ip, std::to_string(port));
  std::optional<IP> parsed = ParseIP(ip);
  if (!parsed) co_return Fail(Error(Sprintf("dial tcp %s: address is not an IP literal", addr)));
  boost::system::error_code aec;
  const asio::ip::address a = asio::ip::make_address(parsed->String(), aec);
  if (aec) co_return Fail(Error(Sprintf("dial tcp %s: %s", addr, net::ErrorText(aec))));
  if (g.interrupted()) co_return Fail(Errorf("dial tcp %s: %w", addr, g.reason()));
  tcp::socket sock(ioEx);
  g.OnStop([&sock] {
    boost::system::error_code ec;
    sock.close(ec);
  });
  g.Step(std::chrono::steady_clock::now() + timeout);
  const tcp::endpoint ep(a, port);
  auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  const bool stepFired = g.stepTimedOut();
  g.Step(kNever);
  g.OnStop(nullptr);
  if (g.interrupted()) co_return Fail(Errorf("dial tcp %s: %w", addr, g.reason()));
  if (stepFired) co_return Fail(Errorf("dial tcp %s: %w", addr, net::ErrTimeout));
  if (ec) co_return Fail(Error(Sprintf("dial tcp %s: connect: %s", addr, net::ErrorText(ec))));
  setKeepAlive(sock, keepAlive);
  co_return std::move(sock);
}

// Whether an idle connection can take a request: nothing to read and not closed by the
// peer. Data arriving unasked on an idle connection makes it unusable as well.
bool stillOpen(tcp::socket& s) {
  if (!s.is_open()) return false;
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  if (ec) return false;
  char b;
  s.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
  const bool idle = ec == asio::error::would_block || ec == asio::error::try_again;
  boost::system::error_code ec2;
  s.non_blocking(false, ec2);
  return idle && !ec2;
}

bool hasHeader(const json::Header& h, std::string_view canonical) {
  for (const auto& [name, values] : h) {
    if (proto::CanonicalHeaderKey(name) == canonical) return true;
  }
  return false;
}

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
};

}  // namespace

struct DeviceClient::Impl : std::enable_shared_from_this<DeviceClient::Impl> {
  Impl(asio::any_io_executor e, DeviceClientSettings s)
      : ex(std::move(e)), settings(std::move(s)) {}

  struct Idle {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<asio::steady_timer> timer;
  };

  // The most recently returned usable connection for key, or null.
  std::shared_ptr<Conn> take(const std::string& key) {
    for (;;) {
      std::shared_ptr<Conn> c;
      {
        std::lock_guard l(mu);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        Idle e = std::move(it->second.back());
        it->second.pop_back();
        e.timer->cancel();
        c = std::move(e.conn);
      }
      if (stillOpen(c->sock)) return c;
      boost::system::error_code ec;
      c->sock.close(ec);
    }
  }

  void put(const std::string& key, std::shared_ptr<Conn> c) {
    std::lock_guard l(mu);
    auto& list = idle[key];
    if (closed || list.size() >= settings.maxIdlePerHost) {
      boost::system::error_code ec;
      c->sock.close(ec);
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_after(settings.idleTimeout);
    timer->async_wait([w = weak_from_this(), key, raw = c.get()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->expire(key, raw);
    });
    list.push_back(Idle{std::move(c), std::move(timer)});
  }

  void expire(const std::string& key, Conn* raw) {
    std::lock_guard l(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
      if (e->conn.get() != raw) continue;
      boost::system::error_code ec;
      e->conn->sock.close(ec);
      list.erase(e);
      return;
    }
  }

  void closeIdle() {
    std::lock_guard l(mu);
    closed = true;
    for (auto& [key, list] : idle) {
      for (auto& e : list) {
        e.timer->cancel();
        boost::system::error_code ec;
        e.conn->sock.close(ec);
      }
    }
    idle.clear();
  }

  asio::awaitable<DeviceResult> call(Cancellation ctx, SteadyTime deadline, DeviceCall c);

  asio::any_io_executor ex;
  const DeviceClientSettings settings;
  std::mutex mu;
  bool closed = false;
  std::map<std::string, std::deque<Idle>> idle;
};

asio::awaitable<DeviceResult> DeviceClient::Impl::call(Cancellation ctx, SteadyTime deadline,
                                                       DeviceCall c) {
  DeviceResult res;
  const std::string hostPort = JoinHostPort(c.host, std::to_string(c.port));
  std::string target = c.path;
  if (!c.rawQuery.empty()) target += "?" + c.rawQuery;
  const std::string url = "http://" + hostPort + target;
  const std::string op = callOperation(c.method);
  auto fail = [&](CallOutcome o, Error e) {
    res.outcome = o;
    res.error = std::move(e);
    return std::move(res);
  };
  auto failURL = [&](CallOutcome o, const Error& e) {
    return fail(o, Errorf("%s %q: %w", op, url, e));
  };

  // Building: whatever cannot be carried safely in the request line or the header block
  // is refused here, before any connection is opened.
  if (auto r = proto::CheckRequestTarget(c.path, c.rawQuery); !r) {
    co_return fail(CallOutcome::kNotBuilt, Errorf("parse %q: %w", url, r.error()));
  }
  if (c.path.empty() || c.path.front() != '/') {
    co_return fail(CallOutcome::kNotBuilt, Error(Sprintf("parse %q: invalid path", url)));
  }
  if (!proto::ValidHeaderName(c.method)) {
    co_return fail(CallOutcome::kNotBuilt, Error(Sprintf("net/http: invalid method %q", c.method)));
  }
  if (auto r = proto::CheckHeader(c.header); !r) {
    co_return failURL(CallOutcome::kNotBuilt, r.error());
  }
  http::request<http::string_body> req;
  req.version(11);
  if (const http::verb v = http::string_to_verb(c.method); v != http::verb::unknown) {
    req.method(v);
  } else {
    req.method_string(c.method);
  }
  req.target(target);
  req.set(http::field::host, hostPort);
  for (const auto& [name, values] : c.header) {
    for (const auto& v : values) req.insert(name, v);
  }
  if (!hasHeader(c.header, "User-Agent")) req.set(http::field::user_agent, settings.userAgent);
  const bool askGzip = !hasHeader(c.header, "Accept-Encoding");
  if (askGzip) req.set(http::field::accept_encoding, "gzip");
  if (!c.body.empty() || c.method != "GET") req.content_length(c.body.size());
  req.body() = std::move(c.body);

  auto strand = co_await asio::this_coro::executor;
  CallGuard g(strand, ctx, deadline);

  // A pooled connection first; when the device turns out to have dropped it before a
  // single byte of the request was accepted, once more on a fresh connection.
  std::shared_ptr<Conn> conn;
  for (int attempt = 0;; ++attempt) {
    conn = attempt == 0 ? take(hostPort) : nullptr;
    res.reused = conn != nullptr;
    if (!conn) {
      auto s =
          co_await dialGuarded(ex, g, c.host, c.port, settings.connectTimeout, settings.keepAlive);
      if (!s) co_return failURL(CallOutcome::kConnectFailed, s.error());
      conn = std::make_shared<Conn>(std::move(*s));
    }
    g.OnStop([conn] {
      boost::system::error_code ec;
      conn->sock.close(ec);
    });
    auto [wec, written] =
        co_await http::async_write(conn->sock, req, asio::as_tuple(asio::use_awaitable));
    if (!wec && !g.interrupted()) break;
    if (res.reused && written == 0 && !g.interrupted() && attempt == 0) continue;
    if (g.interrupted()) co_return failURL(CallOutcome::kInterrupted, g.reason());
    co_return failURL(CallOutcome::kTransport, Error(net::ErrorText(wec)));
  }

  // The response header, within headerTimeout of the request having been written.
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> p;
  g.Step(std::chrono::steady_clock::now() + settings.headerTimeout);
  for (;;) {
    p.emplace();
    prepareResponseParser(*p);
    auto [hec, hn] =
        co_await http::async_read_header(conn->sock, buf, *p, asio::as_tuple(asio::use_awaitable));
    if (hec || g.interrupted() || g.stepTimedOut()) {
      if (g.interrupted()) co_return failURL(CallOutcome::kInterrupted, g.reason());
      if (g.stepTimedOut()) co_return failURL(CallOutcome::kTransport, ErrHeaderTimeout);
      co_return failURL(CallOutcome::kTransport, Error(net::ErrorText(hec)));
    }
    if (auto r = checkStatus(p->get().result_int()); !r) {
      co_return failURL(CallOutcome::kTransport, r.error());
    }
    if (isInterimStatus(p->get().result_int())) continue;  // the real one follows
    break;
  }
  g.Step(kNever);

  const bool gz = takeResponseHeader(p->get(), askGzip, res);
  ResponseBody body(gz, settings.bodyLimit, res.body);
  if (auto f = body.Start(*p)) co_return fail(f->outcome, f->error);
  while (!p->is_done()) {
    body.Prepare(*p);
    auto [rec, rn] =
        co_await http::async_read(conn->sock, buf, *p, asio::as_tuple(asio::use_awaitable));
    if (rec == http::error::need_buffer) rec = {};
    if (rec || g.interrupted()) {
      if (g.interrupted()) co_return fail(CallOutcome::kBodyRead, g.reason());
      co_return fail(CallOutcome::kBodyRead, Error(bodyErrorText(rec)));
    }
    if (auto f = body.Commit(*p)) co_return fail(f->outcome, f->error);
  }
  if (auto f = body.Finish()) co_return fail(f->outcome, f->error);
  g.OnStop(nullptr);
  if (p->keep_alive() && buf.size() == 0 && !g.interrupted()) put(hostPort, std::move(conn));
  co_return std::move(res);
}

DeviceClient::DeviceClient(asio::any_io_executor ex, DeviceClientSettings settings)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(settings))) {}

DeviceClient::~DeviceClient() { impl_->closeIdle(); }

asio::awaitable<DeviceResult> DeviceClient::Do(Cancellation ctx, SteadyTime deadline,
                                               DeviceCall call) {
  auto impl = impl_;
  co_return co_await impl->call(std::move(ctx), deadline, std::move(call));
}

void DeviceClient::CloseIdle() { impl_->closeIdle(); }

std::size_t DeviceClient::IdleCount(const std::string& hostPort) {
  std::lock_guard l(impl_->mu);
  auto it = impl_->idle.find(hostPort);
  return it == impl_->idle.end() ? 0 : it->second.size();
}

const DeviceClientSettings& DeviceClient::settings() const { return impl_->settings; }

std::unique_ptr<DeviceClient> newDeviceClient(asio::any_io_executor ex,
                                              DeviceClientSettings settings) {
  return std::make_unique<DeviceClient>(std::move(ex), std::move(settings));
}

asio::awaitable<Result<tcp::socket>> DialTCP(asio::any_io_executor ex, Cancellation ctx,
                                             std::string ip, uint16_t port, Duration timeout) {
  auto strand = co_await asio::this_coro::executor;
  CallGuard g(strand, ctx, kNever);
  co_return co_await dialGuarded(ex, g, ip, port, timeout, std::chrono::seconds(30));
}

// ---- doHTTP -------------------------------------------------------------------------------

asio::awaitable<proto::HTTPResponse> Agent::doHTTP(std::string address, int64_t port,
                                                   const proto::HTTPRequest& req) {
  proto::HTTPResponse reply;
  reply.RequestID = req.RequestID;
  reply.SessionID = req.SessionID;

  // The deadline is a point on the server's clock: moved onto the local one.
  Duration offset;
  {
    MutexLock l(mu);
    offset = clockOffset;
  }
  // Worked out in milliseconds, so that no deadline the server sends can overflow a clock;
  // a call is never given more than 30 days.
  constexpr int64_t kMaxCallMs = 30LL * 24 * 3600 * 1000;
  const int64_t localNowMs = UnixMillis(now());
  const int64_t offsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(offset).count();
  int64_t leftMs;
  if (__builtin_sub_overflow(req.DeadlineMs, localNowMs, &leftMs) ||
      __builtin_sub_overflow(leftMs, offsetMs, &leftMs)) {
    leftMs = req.DeadlineMs > 0 ? kMaxCallMs : -1;
  }
  leftMs = std::clamp<int64_t>(leftMs, -1, kMaxCallMs);
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(leftMs);
  const Cancellation callCtx = runCtx.Child();

  DeviceCall call;
  call.method = req.Method;
  call.host = std::move(address);
  call.port = static_cast<uint16_t>(port);
  call.path = req.Path;
  call.rawQuery = req.RawQuery;
  call.header = proto::SanitizeHeader(req.Header);
  call.body = req.Body;

  DeviceResult r = co_await deviceClient->Do(callCtx, deadline, std::move(call));
  fillReply(reply, std::move(r), deviceClient->settings().bodyLimit);
  co_return reply;
}

}  // namespace edge::agent
