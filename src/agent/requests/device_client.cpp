// The device HTTP client: newDeviceClient, its pool of idle connections, and a call in its
// steps (build, send, read the header, read the body), the reading steps templated over the
// stream so that bytes held in memory go through them as well.
#include "agent/requests/device_client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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
#include <vector>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "base/ip.h"
#include "base/mutex.h"
#include "net/bytes_stream.h"
#include "net/connect.h"
#include "net/guard.h"
#include "net/http_request.h"
#include "proto/rules.h"

namespace edge::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Reported when the call's own deadline has passed; the header step has its own text below,
// because that timeout counts as a transport failure and not as an interruption.
const Error ErrDeadlineExceeded("context deadline exceeded");
const Error ErrHeaderTimeout("net/http: timeout awaiting response headers");

// Why the call's own time is up (its deadline passed or its context was cancelled), or
// nil.
Error interruption(net::StepGuard& g) {
  // Cancellation is asked for before the deadline text is chosen. Callers test this ahead of their
  // own I/O error, because closing the socket to stop a call also makes the pending operation fail
  // with a less useful error.
  if (!g.Check()) return Error();
  return g.Canceled() ? net::ErrCanceled : ErrDeadlineExceeded;
}

// Option errors are dropped on purpose: a connection without these settings still carries a
// request.
void setKeepAlive(tcp::socket& s, Duration every) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  // Whole seconds are what the socket options take, so the duration is truncated: 1500 ms gives 1,
  // and 500 ms gives 0, which is raised to 1 because the kernel refuses 0.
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
asio::awaitable<Result<tcp::socket>> dialGuarded(asio::any_io_executor ioEx, net::StepGuard& g,
                                                 const std::string& ip, uint16_t port,
                                                 Duration timeout, Duration keepAlive) {
  const std::string addr = JoinHostPort(ip, std::to_string(port));
  std::optional<IP> parsed = ParseIP(ip);
  // A host name is refused here instead of being looked up, which keeps the resolver out of every
  // dial.
  if (!parsed) co_return Fail(Error(Sprintf("dial tcp %s: address is not an IP literal", addr)));
  boost::system::error_code aec;
  const asio::ip::address a = asio::ip::make_address(parsed->String(), aec);
  if (aec) co_return Fail(Error(Sprintf("dial tcp %s: %s", addr, net::ErrorText(aec))));
  if (Error e = interruption(g)) co_return Fail(Errorf("dial tcp %s: %w", addr, e));
  tcp::socket sock(ioEx);
  // The handler refers to the local socket, so it must be removed before the socket is moved out
  // or the frame ends. Closing the socket is what makes a pending connect return early.
  g.OnStop([&sock] {
    boost::system::error_code ec;
    sock.close(ec);
  });
  // The step limit applies to the connect alone and runs beside the call's own deadline; whichever
  // comes first ends the wait.
  g.StepUntil(std::chrono::steady_clock::now() + timeout);
  const tcp::endpoint ep(a, port);
  // as_tuple hands the error back as a value, so a refused connection takes the normal path below
  // and does not throw.
  auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  // Saved before the step limit is lifted on the next line, while the guard still answers for this
  // connect.
  const bool stepFired = g.StepExpired();
  g.StepUntil(net::kNoDeadline);
  g.OnStop(nullptr);
  // The order decides the text: first the call's own end, then the connect timeout, then the
  // socket error. A connect that succeeded just as a limit fired is refused as well, since the
  // stop handler may already have closed the socket.
  if (Error e = interruption(g)) co_return Fail(Errorf("dial tcp %s: %w", addr, e));
  if (stepFired) co_return Fail(Errorf("dial tcp %s: %w", addr, net::ErrTimeout));
  if (ec) co_return Fail(Error(Sprintf("dial tcp %s: connect: %s", addr, net::ErrorText(ec))));
  setKeepAlive(sock, keepAlive);
  co_return std::move(sock);
}

// Whether an idle connection can take a request: nothing to read and not closed by the
// peer. Data arriving unasked on an idle connection makes it unusable as well.
bool stillOpen(tcp::socket& s) {
  // Probes with a one-byte, non-blocking peek. Would-block means open and quiet; end of stream,
  // any other error, or a byte waiting all make the connection unfit.
  if (!s.is_open()) return false;
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  if (ec) return false;
  char b;
  s.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
  const bool idle = ec == asio::error::would_block || ec == asio::error::try_again;
  boost::system::error_code ec2;
  // Blocking mode is put back after the probe; if that fails the connection is not offered for
  // use.
  s.non_blocking(false, ec2);
  return idle && !ec2;
}

// Only the stored names are canonicalised, so the name asked for must already be in canonical
// form. A name with an empty value list still counts as present: a caller can suppress the default
// User-Agent that way.
bool hasHeader(const json::Header& h, std::string_view canonical) {
  for (const auto& [name, values] : h) {
    if (proto::CanonicalHeaderKey(name) == canonical) return true;
  }
  return false;
}

// Held through shared_ptr because the pool, the running call and the guard's stop handler each
// need to keep the socket alive; its address also identifies it in the pool.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
};

// What a call's error texts name: "Get \"http://10.0.0.8:80/path\": ...".
struct CallText {
  std::string op, url;
  Error wrap(const Error& e) const { return Errorf("%s %q: %w", op, url, e); }
};

// Moves res out, along with any status, header or partial body already collected. The caller's res
// is spent afterwards, which is why readResponse assigns the returned value back to it.
DeviceResult failed(DeviceResult& res, CallOutcome o, Error e) {
  res.outcome = o;
  res.error = std::move(e);
  return std::move(res);
}

// A call's request, built and checked.
struct BuiltCall {
  // Lives in the frame of call for the whole exchange, so the request can be written a second time
  // and the texts can be referred to by the reading steps.
  http::request<http::string_body> req;
  std::string hostPort;
  CallText text;
  bool askGzip = false;
};

// Build: whatever cannot be carried safely in the request line or the header block is
// refused here (kNotBuilt), before any connection is opened.
std::optional<DeviceResult> build(DeviceCall& c, const DeviceClientSettings& settings,
                                  BuiltCall& out) {
  // Returns nullopt on success. On success the body has been moved out of c, while host and port
  // stay there for dialing.
  DeviceResult res;
  out.hostPort = JoinHostPort(c.host, std::to_string(c.port));
  std::string target = c.path;
  if (!c.rawQuery.empty()) target += "?" + c.rawQuery;
  // Set before the first check, because the refusals below quote the URL. Path "/status" with
  // query "a=1" gives a target of "/status?a=1".
  out.text = CallText{callOperation(c.method), "http://" + out.hostPort + target};
  const std::string& url = out.text.url;
  if (auto r = proto::CheckRequestTarget(c.path, c.rawQuery); !r) {
    return failed(res, CallOutcome::kNotBuilt, Errorf("parse %q: %w", url, r.error()));
  }
  // The request line needs an absolute path, so an empty one is refused and not turned into "/".
  if (c.path.empty() || c.path.front() != '/') {
    return failed(res, CallOutcome::kNotBuilt, Error(Sprintf("parse %q: invalid path", url)));
  }
  // A method follows the same token rule as a header name, so that check serves here; a space or
  // line break would otherwise split the request line.
  if (!proto::ValidHeaderName(c.method)) {
    return failed(res, CallOutcome::kNotBuilt,
                  Error(Sprintf("net/http: invalid method %q", c.method)));
  }
  if (auto r = proto::CheckHeader(c.header); !r) {
    return failed(res, CallOutcome::kNotBuilt, out.text.wrap(r.error()));
  }
  auto& req = out.req;
  req.version(11);
  // Beast throws when given verb::unknown, so a method it has no verb for is passed on as text.
  if (const http::verb v = http::string_to_verb(c.method); v != http::verb::unknown) {
    req.method(v);
  } else {
    req.method_string(c.method);
  }
  req.target(target);
  req.set(http::field::host, out.hostPort);
  // insert adds a field where set would replace it, so a name with two values goes out as two
  // header lines.
  for (const auto& [name, values] : c.header) {
    for (const auto& v : values) req.insert(name, v);
  }
  if (!hasHeader(c.header, "User-Agent")) req.set(http::field::user_agent, settings.userAgent);
  // Decoding is tied to who asked: when the caller sent its own Accept-Encoding, the body is
  // handed back as received, compressed or not.
  out.askGzip = !hasHeader(c.header, "Accept-Encoding");
  if (out.askGzip) req.set(http::field::accept_encoding, "gzip");
  // The size must be read before the body is moved on the next line. A GET without a body sends no
  // Content-Length, while an empty POST sends "Content-Length: 0".
  if (!c.body.empty() || c.method != "GET") req.content_length(c.body.size());
  req.body() = std::move(c.body);
  return std::nullopt;
}

// Read the header: the response header (informational answers skipped) within
// headerTimeout; a failure is kInterrupted (the call's time is up) or kTransport.
template <class Stream>
asio::awaitable<std::optional<DeviceResult>> readHeader(Stream& s, beast::flat_buffer& buf,
                                                        net::StepGuard& g,
                                                        std::optional<DeviceResponseParser>& p,
                                                        Duration headerTimeout,
                                                        const CallText& text, DeviceResult& res) {
  // Set once, outside the loop, so a device sending one interim answer after another cannot extend
  // the wait.
  g.StepUntil(std::chrono::steady_clock::now() + headerTimeout);
  for (;;) {
    // A Beast parser handles a single message, so each round needs a fresh one. Bytes already read
    // past an interim answer stay in buf and are parsed next.
    p.emplace();
    prepareResponseParser(*p);
    auto [hec, hn] =
        co_await http::async_read_header(s, buf, *p, asio::as_tuple(asio::use_awaitable));
    // Expiry counts even when the read succeeded. The call's own end is reported first, then the
    // header timeout, and only then the stream's error, which may be no more than the effect of
    // the socket being closed.
    if (hec || g.Expired()) {
      if (Error e = interruption(g)) co_return failed(res, CallOutcome::kInterrupted, text.wrap(e));
      if (g.StepExpired())
        co_return failed(res, CallOutcome::kTransport, text.wrap(ErrHeaderTimeout));
      co_return failed(res, CallOutcome::kTransport, text.wrap(Error(net::ErrorText(hec))));
    }
    if (auto r = checkStatus(p->get().result_int()); !r) {
      co_return failed(res, CallOutcome::kTransport, text.wrap(r.error()));
    }
    if (isInterimStatus(p->get().result_int())) continue;  // the real one follows
    break;
  }
  // From here only the call's own deadline bounds the exchange; a long body is not cut off by the
  // header timeout.
  g.StepUntil(net::kNoDeadline);
  co_return std::nullopt;
}

// Read the body: into res.body, gzip decoded when asked for, at most `limit` bytes; a
// failure is kBodyRead or kBodyTooLarge.
template <class Stream>
asio::awaitable<std::optional<DeviceResult>> readBody(Stream& s, beast::flat_buffer& buf,
                                                      net::StepGuard& g, DeviceResponseParser& p,
                                                      bool askGzip, std::size_t limit,
                                                      DeviceResult& res) {
  const bool gz = takeResponseHeader(p.get(), askGzip, res);
  ResponseBody body(gz, limit, res.body);
  if (auto f = body.Start(p)) co_return failed(res, f->outcome, f->error);
  // A response without a body is done as soon as its header is parsed, so the loop may not run at
  // all.
  while (!p.is_done()) {
    body.Prepare(p);
    auto [rec, rn] = co_await http::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
    // need_buffer is how buffer_body says that the chunk is full. It is progress and not a
    // failure: Commit empties the chunk and the next round offers it again.
    if (rec == http::error::need_buffer) rec = {};
    if (rec || g.Check()) {
      // The parser outlives the local ResponseBody, so its pointer into that object's chunk is
      // cleared before returning.
      p.get().body().data = nullptr;
      // Body errors are returned without the method and URL that wrap the header errors; fillReply
      // puts its own prefix on them.
      if (Error e = interruption(g)) co_return failed(res, CallOutcome::kBodyRead, e);
      co_return failed(res, CallOutcome::kBodyRead, Error(bodyErrorText(rec)));
    }
    if (auto f = body.Commit(p)) co_return failed(res, f->outcome, f->error);
  }
  // The parser has settled the framing by now; what remains is to see that a gzip stream did not
  // stop halfway.
  if (auto f = body.Finish()) co_return failed(res, f->outcome, f->error);
  co_return std::nullopt;
}

// Both reading steps on one stream; whether the connection may serve another call.
template <class Stream>
asio::awaitable<bool> readResponse(Stream& s, net::StepGuard& g, const CallText& text, bool askGzip,
                                   std::size_t limit, Duration headerTimeout, DeviceResult& res) {
  // At most the header limit and one read are held, whatever the device sends.
  beast::flat_buffer buf = net::boundedReadBuffer(kDeviceHeaderLimit, kDeviceReadChunk);
  // Optional because readHeader builds it anew for each answer; after success it holds the final
  // response's parser.
  std::optional<DeviceResponseParser> p;
  if (auto f = co_await readHeader(s, buf, g, p, headerTimeout, text, res)) {
    res = std::move(*f);
    co_return false;
  }
  // Attached only after the header is in, since readHeader replaces the parser for each interim
  // answer. It is declared here, after buf and the parser, so that it lasts through the body read.
  net::ChunkLineLimit chunkLines(buf);
  chunkLines.Attach(*p);
  if (auto f = co_await readBody(s, buf, g, *p, askGzip, limit, res)) {
    res = std::move(*f);
    co_return false;
  }
  // Bytes left in buf belong to no request that was made, and buf is dropped on return, so a
  // connection with leftovers must not serve another call even if the device allows keep-alive.
  co_return p->keep_alive() && buf.size() == 0;
}

}  // namespace

// Shared by the client and every running call, so a call can finish after the client is gone.
// Timers hold it only weakly. The mutex covers the pool and is not held across a co_await.
struct DeviceClient::Impl : std::enable_shared_from_this<DeviceClient::Impl> {
  Impl(asio::any_io_executor e, DeviceClientSettings s)
      : ex(std::move(e)), settings(std::move(s)) {}

  struct Idle {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<asio::steady_timer> timer;
  };

  // The most recently returned usable connection for key, or null.
  std::shared_ptr<Conn> take(const std::string& key) {
    // Dead connections are closed and skipped until one passes the probe or the list is empty. The
    // lock ends before stillOpen runs; by then the connection is out of the list and belongs to
    // this call alone.
    for (;;) {
      std::shared_ptr<Conn> c;
      {
        MutexLock l(mu);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        // Taken from the back, where put adds, so the connection idle for the shortest time goes
        // first.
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
    MutexLock l(mu);
    auto& list = idle[key];
    // A full list closes the newcomer and keeps those already there: with a limit of 4, a fifth
    // connection is closed. A limit of 0 turns pooling off. After closeIdle this branch is taken
    // for every connection.
    if (closed || list.size() >= settings.maxIdlePerHost) {
      boost::system::error_code ec;
      c->sock.close(ec);
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_after(settings.idleTimeout);
    // The weak pointer keeps a pending timer from holding the pool alive. The raw pointer serves
    // only for comparison in expire and is not dereferenced, since the connection may be gone by
    // then.
    timer->async_wait([w = weak_from_this(), key, raw = c.get()](boost::system::error_code ec) {
      // A cancelled wait arrives here with an error, meaning that take or closeIdle has already
      // dealt with the connection.
      if (ec) return;
      if (auto self = w.lock()) self->expire(key, raw);
    });
    list.push_back(Idle{std::move(c), std::move(timer)});
  }

  // Searches again under the lock, because the connection may have been taken between the timer
  // firing and this call; one no longer in the list is left alone.
  void expire(const std::string& key, Conn* raw) {
    MutexLock l(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
      if (e->conn.get() != raw) continue;
      boost::system::error_code ec;
      e->conn->sock.close(ec);
      // Erasing invalidates the iterators of the deque, so the loop must end here.
      list.erase(e);
      return;
    }
  }

  void closeIdle() {
    MutexLock l(mu);
    // Nothing sets this back, so calls still under way close their connection in put when they
    // finish.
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

  // A call: build, send (on a pooled or a new connection), read the header, read the body.
  asio::awaitable<DeviceResult> call(Cancellation ctx, SteadyTime deadline, DeviceCall c);
  // Send: the request written whole; a failure is kConnectFailed, kInterrupted or
  // kTransport.
  asio::awaitable<std::optional<DeviceResult>> send(net::StepGuard& g, const DeviceCall& c,
                                                    BuiltCall& built, std::shared_ptr<Conn>& conn,
                                                    DeviceResult& res);

  // Sockets and idle timers are created on this executor, while a call's own steps run on the
  // caller's strand.
  asio::any_io_executor ex;
  // Const, and therefore read without the lock.
  const DeviceClientSettings settings;
  Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  // Keyed by "host:port" as JoinHostPort writes it, newest at the back. A key stays with an empty
  // list after its last connection leaves.
  std::map<std::string, std::deque<Idle>> idle GUARDED_BY(mu);
};

asio::awaitable<DeviceResult> DeviceClient::Impl::call(Cancellation ctx, SteadyTime deadline,
                                                       DeviceCall c) {
  BuiltCall built;
  if (auto f = build(c, settings, built)) co_return std::move(*f);
  const CallText& text = built.text;

  auto strand = co_await asio::this_coro::executor;
  // One guard covers the call from the dial to the last body byte, so the deadline is for the
  // whole call and not for each step.
  net::StepGuard g(strand, ctx, deadline);
  DeviceResult res;
  std::shared_ptr<Conn> conn;
  if (auto f = co_await send(g, c, built, conn, res)) co_return std::move(*f);
  const bool reusable = co_await readResponse(conn->sock, g, text, built.askGzip,
                                              settings.bodyLimit, settings.headerTimeout, res);
  // The handler left by send holds this connection and would close it. It must be gone before the
  // connection enters the pool, where another call may take it.
  g.OnStop(nullptr);
  if (res.outcome != CallOutcome::kOK) co_return std::move(res);
  // The call may have been stopped just after the last byte, with the socket already closed, so
  // that is asked once more. A connection not pooled is closed when its last owner lets go.
  if (reusable && !interruption(g)) put(built.hostPort, std::move(conn));
  co_return std::move(res);
}

asio::awaitable<std::optional<DeviceResult>> DeviceClient::Impl::send(net::StepGuard& g,
                                                                      const DeviceCall& c,
                                                                      BuiltCall& built,
                                                                      std::shared_ptr<Conn>& conn,
                                                                      DeviceResult& res) {
  // A pooled connection first; when the device turns out to have dropped it before a
  // single byte of the request was accepted, once more on a fresh connection.
  for (int attempt = 0;; ++attempt) {
    // The second attempt passes over the pool, since other idle connections to the same device may
    // be just as dead.
    conn = attempt == 0 ? take(built.hostPort) : nullptr;
    res.reused = conn != nullptr;
    if (!conn) {
      auto s =
          co_await dialGuarded(ex, g, c.host, c.port, settings.connectTimeout, settings.keepAlive);
      if (!s) co_return failed(res, CallOutcome::kConnectFailed, built.text.wrap(s.error()));
      conn = std::make_shared<Conn>(std::move(*s));
    }
    // Stays in place after send returns, so it also stops the reads that follow; call removes it.
    // Holding conn by value keeps the socket alive for as long as the handler exists.
    g.OnStop([conn] {
      boost::system::error_code ec;
      conn->sock.close(ec);
    });
    auto [wec, written] =
        co_await http::async_write(conn->sock, built.req, asio::as_tuple(asio::use_awaitable));
    const Error stop = interruption(g);
    if (!wec && !stop) co_return std::nullopt;
    // Repeating is allowed only with nothing written: had even one byte gone out, the device might
    // act on the request twice. A fresh connection is not retried, so there are at most two
    // rounds.
    if (res.reused && written == 0 && !stop && attempt == 0) continue;
    if (stop) co_return failed(res, CallOutcome::kInterrupted, built.text.wrap(stop));
    co_return failed(res, CallOutcome::kTransport, built.text.wrap(Error(net::ErrorText(wec))));
  }
}

DeviceClient::DeviceClient(asio::any_io_executor ex, DeviceClientSettings settings)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(settings))) {}

// Calls still running hold their own reference to Impl, and their connections are closed in put.
DeviceClient::~DeviceClient() { impl_->closeIdle(); }

asio::awaitable<DeviceResult> DeviceClient::Do(Cancellation ctx, SteadyTime deadline,
                                               DeviceCall call) {
  // The copy keeps Impl alive if the client is destroyed during the call. It is made when the
  // coroutine starts to run, so the client must exist until then.
  auto impl = impl_;
  co_return co_await impl->call(std::move(ctx), deadline, std::move(call));
}

void DeviceClient::CloseIdle() { impl_->closeIdle(); }

// Counts without probing: a connection the device has already dropped is included until take or
// its timer removes it.
std::size_t DeviceClient::IdleCount(const std::string& hostPort) {
  MutexLock l(impl_->mu);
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
  // The guard runs on the caller's executor, while the socket is bound to ex; the two may differ.
  auto strand = co_await asio::this_coro::executor;
  net::StepGuard g(strand, ctx, net::kNoDeadline);
  co_return co_await dialGuarded(ex, g, ip, port, timeout, std::chrono::seconds(30));
}

// Blocks until the response is read: it drives an io_context of its own, so the locals that the
// coroutine captures by reference outlive it.
ReadResponse ReadResponseInMemory(std::string_view raw, bool askGzip, std::string_view method,
                                  std::string_view url, std::size_t limit, std::size_t readSize) {
  ReadResponse out;
  asio::io_context ioc;
  net::MemoryStream s(ioc.get_executor(), raw, readSize);
  const CallText text{callOperation(method), std::string(url)};
  DeviceClientSettings settings;
  std::exception_ptr err;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Built without a context or deadline, which leaves the default header timeout as the only
        // limit.
        net::StepGuard g(ioc.get_executor());
        out.reusable =
            co_await readResponse(s, g, text, askGzip, limit, settings.headerTimeout, out.result);
      },
      [&err](std::exception_ptr e) { err = e; });
  ioc.run();
  // An exception inside the coroutine reaches the completion handler, is kept there, and is thrown
  // again here in the caller's own stack.
  if (err) std::rethrow_exception(err);
  return out;
}

}  // namespace edge::agent
