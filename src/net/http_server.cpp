#include "net/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/ip.h"
#include "net/guard.h"

namespace edge::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;
using namespace asio::experimental::awaitable_operators;

namespace {

// After a response that leaves input unread, input is discarded this long before the
// connection is closed, so that the peer reads the response instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kReadChunk = kServerReadChunk;

Error sysError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error(SystemErrorText(ec.value()));
  return Error(ec.message());
}

template <class Socket>
std::string remoteText(const Socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace

// One accepted connection, as the server keeps it: the socket, and under the server's
// mu_ what the accept loop needs to choose a connection to close for room.
struct HttpServer::Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  uint64_t id = 0;
  std::string remote;
  size_t quota = 0;  // of its source, 0 for none
  // Under mu_: reading a request header (from the accept on, for the first request),
  // since when.
  bool inHeader = true;
  SteadyTime headerSince = std::chrono::steady_clock::now();
  // Under mu_: waiting for another request with nothing of it received, since when, and
  // whether the accept loop has closed it to make room.
  bool idle = false;
  SteadyTime idleSince;
  bool reclaimed = false;

  // Cuts the connection from any thread.
  void close() {
    asio::post(sock.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->sock.shutdown(tcp::socket::shutdown_both, ec);
      self->sock.close(ec);
    });
  }
};

namespace {

// Under the guard's current step, the stream is closed (the connection cannot answer any
// more) or its operations cancelled (it can still answer).
template <class Stream>
void stopByClosing(StepGuard& g, Stream& s) {
  g.OnStop([&s] {
    boost::system::error_code ec;
    s.close(ec);
  });
}
template <class Stream>
void stopByCancelling(StepGuard& g, Stream& s) {
  g.OnStop([&s] {
    boost::system::error_code ec;
    s.cancel(ec);
  });
}

template <class Stream>
class ConnRequest final : public ServerRequest {
 public:
  ConnRequest(Stream& s, beast::flat_buffer& buf, StepGuard& g, RequestParser& p, std::string path,
              const std::string& remote, SteadyTime deadline)
      : s_(s),
        buf_(buf),
        g_(g),
        p_(p),
        path_(std::move(path)),
        remote_(remote),
        deadline_(deadline) {
    expectContinue_ = expectsContinue(p_.get());
  }

  const RequestHeader& header() const override { return p_.get(); }
  const std::string& path() const override { return path_; }
  const std::string& remoteIP() const override { return remote_; }

  asio::awaitable<Result<std::string>> ReadBody(size_t max) override {
    if (taken_) co_return Fail(Error("http: body already read"));
    taken_ = true;
    if (p_.is_done()) co_return std::string();
    const auto length = p_.content_length();
    const std::optional<std::uint64_t> declared =
        length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    if (RequestBody::declaredTooLarge(declared, max)) co_return Fail(ErrBodyTooLarge);
    if (auto r = co_await sendContinue(); !r) co_return Fail(r.error());
    stopByCancelling(g_, s_);
    g_.StepUntil(deadline_);
    RequestBody body(max, declared);
    while (!p_.is_done()) {
      if (body.full()) break;
      // The limit stops a read in progress; one that passed between two reads is seen
      // here, before the next read could wait for input that never comes.
      if (g_.StepExpired()) {
        g_.StepUntil(kNoDeadline);
        co_return Fail(Error("i/o timeout"));
      }
      body.Prepare(p_);
      auto [ec, n] = co_await http::async_read(s_, buf_, p_, asio::as_tuple(asio::use_awaitable));
      body.Commit(p_);
      if (g_.StepExpired() && !p_.is_done()) {
        g_.StepUntil(kNoDeadline);
        co_return Fail(Error("i/o timeout"));
      }
      if (ec == http::error::need_buffer) continue;
      if (ec) {
        g_.StepUntil(kNoDeadline);
        malformed_ = malformedInput(ec);
        co_return Fail(sysError(ec));
      }
    }
    g_.StepUntil(kNoDeadline);
    co_return body.Take();
  }

  // Whether the body was read to its end (or there was none).
  bool bodyDone() const { return p_.is_done(); }
  bool bodyTaken() const { return taken_; }
  // A client that waits for "100 Continue" sends no body without it.
  bool bodyWithheld() const { return expectContinue_ && !continueSent_ && !p_.is_done(); }
  // Whether reading the body met input that breaks HTTP's framing.
  bool malformed() const { return malformed_; }

 private:
  asio::awaitable<Result<void>> sendContinue() {
    if (!expectContinue_ || continueSent_) co_return Result<void>{};
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stopByClosing(g_, s_);
    g_.StepUntil(deadline_);
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(kContinue),
                                              asio::as_tuple(asio::use_awaitable));
    g_.StepUntil(kNoDeadline);
    if (ec) co_return Fail(sysError(ec));
    co_return Result<void>{};
  }

  Stream& s_;
  beast::flat_buffer& buf_;
  StepGuard& g_;
  RequestParser& p_;
  std::string path_;
  const std::string& remote_;
  SteadyTime deadline_;
  bool taken_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool malformed_ = false;
};

// Reads and discards up to kDrainMax bytes of an unread body; true when it ended.
// `malformed` tells that it stopped at input that breaks HTTP's framing.
template <class Stream>
asio::awaitable<bool> drainBody(Stream& s, beast::flat_buffer& buf, StepGuard& g, RequestParser& p,
                                SteadyTime deadline, bool& malformed) {
  if (p.is_done()) co_return true;
  if (!drainable(p)) co_return false;
  std::string scratch(kReadChunk, '\0');
  size_t total = 0;
  stopByCancelling(g, s);
  g.StepUntil(deadline);
  // A limit that passes between two reads cancels nothing: the check ends the loop.
  while (!p.is_done() && total <= kDrainMax && !g.StepExpired()) {
    p.get().body().data = scratch.data();
    p.get().body().size = scratch.size();
    auto [ec, n] = co_await http::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
    total += scratch.size() - p.get().body().size;
    p.get().body().data = nullptr;
    if (ec && ec != http::error::need_buffer) {
      malformed = malformedInput(ec);
      break;
    }
  }
  g.StepUntil(kNoDeadline);
  co_return p.is_done();
}

}  // namespace

template <class Stream>
asio::awaitable<void> ServeConnection(Stream& s, std::string remote, const ServerOptions& opts,
                                      const ServerHandler& handler, ConnHooks hooks) {
  StepGuard g(s.get_executor());
  // Room for 64 KiB per read: the buffer would otherwise stay at the size of the first
  // header, and a body would come in reads of a few hundred bytes. It holds at most a
  // header at its limit and one read more, whatever the peer sends.
  beast::flat_buffer buf = boundedReadBuffer(opts.headerLimit, kReadChunk);
  ChunkLineLimit chunkLines(buf);
  auto phase = [&hooks](bool header) {
    if (hooks.headerPhase) hooks.headerPhase(header);
  };
  auto answered = [&hooks](const std::optional<std::string>& path, const ServerResponse& res) {
    if (hooks.answered) hooks.answered(path, res);
  };
  bool lingering = false;  // input may be left unread: discard it before closing
  size_t served = 0;
  for (bool first = true;; first = false) {
    RequestParser parser;
    prepareRequestParser(parser, opts.headerLimit);
    chunkLines.Attach(parser);
    const SteadyTime started = std::chrono::steady_clock::now();
    stopByClosing(g, s);
    g.StepUntil(started + opts.headerTimeout);
    if (!first && buf.size() == 0 && hooks.awaitNext && !co_await hooks.awaitNext()) break;
    phase(true);
    auto [ec, n] =
        co_await http::async_read_header(s, buf, parser, asio::as_tuple(asio::use_awaitable));
    phase(false);
    const bool timedOut = g.StepExpired();
    g.StepUntil(kNoDeadline);
    HeaderVerdict verdict = judgeHeader(ec, timedOut, parser, opts.headerTooLarge);
    if (!verdict.refusal && !verdict.path) break;
    std::optional<ServerResponse>& refusal = verdict.refusal;
    std::optional<std::string>& path = verdict.path;
    if (refusal) {
      refusal->prepare_payload();
      answered(std::nullopt, *refusal);
      stopByClosing(g, s);
      g.StepUntil(std::chrono::steady_clock::now() + opts.requestTimeout);
      co_await http::async_write(s, *refusal, asio::as_tuple(asio::use_awaitable));
      lingering = true;
      break;
    }

    ConnRequest<Stream> req(s, buf, g, parser, *path, remote, started + opts.requestTimeout);
    ServerResponse res = co_await handler(req);
    bool keep = parser.get().keep_alive();
    if (opts.requestsPerConnection != 0 && ++served >= opts.requestsPerConnection) keep = false;
    bool malformed = req.malformed();
    if (!req.bodyDone() && !malformed) {
      // A body the handler left unread: a small one is skipped so the connection can
      // serve the next request; otherwise the connection ends after the answer.
      const bool drained =
          !req.bodyTaken() && !req.bodyWithheld() &&
          co_await drainBody(s, buf, g, parser, started + opts.requestTimeout, malformed);
      if (!drained) {
        keep = false;
        lingering = true;
      }
    }
    if (malformed) {
      // A body whose framing is broken (a chunk line too long among others) is answered
      // 400 whatever the handler said, and ends the connection.
      res = plainResponse(http::status::bad_request, "400 Bad Request", parser.get().version());
      keep = false;
      lingering = true;
    }
    finishAnswer(res, parser.get().version(), keep);
    answered(path, res);
    stopByClosing(g, s);
    g.StepUntil(std::chrono::steady_clock::now() + opts.requestTimeout);
    // A HEAD answer is the header a GET would get, its Content-Length that of the body
    // left out.
    http::serializer<false, http::string_body> sr(res);
    const bool head = parser.get().method() == http::verb::head && !malformed;
    auto [wec, wn] =
        head ? co_await http::async_write_header(s, sr, asio::as_tuple(asio::use_awaitable))
             : co_await http::async_write(s, sr, asio::as_tuple(asio::use_awaitable));
    g.StepUntil(kNoDeadline);
    if (wec || !keep) break;
  }
  boost::system::error_code ec;
  s.shutdown(asio::socket_base::shutdown_send, ec);
  if (lingering && s.is_open()) {
    std::string scratch(kReadChunk, '\0');
    stopByClosing(g, s);
    g.StepUntil(std::chrono::steady_clock::now() + kLingerTime);
    for (;;) {
      auto [rec, rn] =
          co_await s.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (rec || g.StepExpired()) break;
    }
  }
  // No timer may outlive the connection: it would hold the io_context for its time.
  g.StepUntil(kNoDeadline);
  g.OnStop(nullptr);
  s.close(ec);
}

template asio::awaitable<void> ServeConnection<tcp::socket>(tcp::socket&, std::string,
                                                            const ServerOptions&,
                                                            const ServerHandler&, ConnHooks);
template asio::awaitable<void> ServeConnection<MemoryStream>(MemoryStream&, std::string,
                                                             const ServerOptions&,
                                                             const ServerHandler&, ConnHooks);

MemoryServed ServeMemory(std::string_view input, std::string remote, const ServerOptions& opts,
                         const ServerHandler& handler, size_t readSize) {
  MemoryServed out;
  asio::io_context ioc;
  MemoryStream s(ioc.get_executor(), input, readSize);
  size_t seen = 0;  // bytes written when the previous answer was given
  ConnHooks hooks;
  hooks.answered = [&](const std::optional<std::string>& path, const ServerResponse& answer) {
    const std::string_view since = std::string_view(s.written()).substr(seen);
    // Since then: the previous answer, and "100 Continue" when this request's body was read.
    out.exchanges.push_back(
        {path, answer, since.find(" 100 Continue\r\n") != std::string::npos, answer.keep_alive()});
    seen = s.written().size();
  };
  std::exception_ptr failed;
  asio::co_spawn(ioc, ServeConnection(s, std::move(remote), opts, handler, std::move(hooks)),
                 [&failed](std::exception_ptr e) { failed = e; });
  ioc.run();
  if (failed) std::rethrow_exception(failed);
  out.written = s.written();
  return out;
}

HttpServer::HttpServer(asio::io_context& ioc, ServerOptions opts)
    : ioc_(ioc), opts_(std::move(opts)), slotFreed_(asio::make_strand(ioc)) {}

// Close throws only when memory or a mutex fails, where ending the process is the answer.
// NOLINTNEXTLINE(bugprone-exception-escape)
HttpServer::~HttpServer() { Close(); }

Result<void> HttpServer::Listen(const std::string& addr) {
  auto fail = [&](std::string_view what) {
    return Fail(Error(Sprintf("listen tcp %s: %s", addr, what)));
  };
  auto hp = SplitHostPort(addr);
  if (!hp) return fail(hp.error().message());
  uint16_t port = 0;
  if (!hp->port.empty()) {
    const std::string& p = hp->port;
    auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (err != std::errc() || end != p.data() + p.size()) {
      return fail(Sprintf("address %s: invalid port", p));
    }
  }
  // The address is taken as written: an IP literal, "localhost", or every address.
  boost::system::error_code ec;
  tcp::endpoint ep;
  bool dualStack = false;
  if (hp->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
    dualStack = true;
  } else if (EqualFold(hp->host, "localhost")) {
    ep = tcp::endpoint(asio::ip::address_v4::loopback(), port);
  } else {
    auto a = asio::ip::make_address(hp->host, ec);
    if (ec) return fail(Sprintf("address %s: not an IP address", hp->host));
    ep = tcp::endpoint(a, port);
  }
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(ioc_));
  acc->open(ep.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this machine: every IPv4 address is what remains.
    ep = tcp::endpoint(tcp::v4(), port);
    dualStack = false;
    acc->open(ep.protocol(), ec);
  }
  if (ec) return fail("socket: " + sysError(ec).message());
  if (dualStack) {
    acc->set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt: " + sysError(ec).message());
  }
#ifdef _WIN32
  // On Windows SO_REUSEADDR would let a second agent bind the port in use; claim it
  // exclusively instead.
  acc->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (acc->bind(ep, ec); ec) return fail("bind: " + sysError(ec).message());
  if (acc->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail("listen: " + sysError(ec).message());
  }
  acceptor_ = std::move(acc);
  backoff_ = std::make_shared<asio::steady_timer>(acceptor_->get_executor());
  return {};
}

tcp::endpoint HttpServer::local() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : tcp::endpoint{};
}

size_t HttpServer::connections() {
  MutexLock l(mu_);
  return conns_.size();
}

size_t HttpServer::connectionsFrom(const std::string& remoteIP) {
  MutexLock l(mu_);
  auto it = perSource_.find(remoteIP);
  return it == perSource_.end() ? 0 : it->second;
}

void HttpServer::Serve(ServerHandler handler) {
  handler_ = std::move(handler);
  asio::co_spawn(acceptor_->get_executor(), acceptLoop(), [](std::exception_ptr) {});
}

void HttpServer::Close() {
  std::map<uint64_t, Slot> conns;
  {
    MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
    perSource_.clear();
  }
  slotFreed_.Close();
  if (acceptor_) {
    asio::post(acceptor_->get_executor(), [acc = acceptor_, timer = backoff_] {
      boost::system::error_code ec;
      acc->close(ec);
      timer->cancel();
    });
  }
  for (auto& [id, slot] : conns) {
    if (auto c = slot.conn.lock()) c->close();
  }
}

void HttpServer::connEnded(uint64_t id) {
  {
    MutexLock l(mu_);
    auto it = conns_.find(id);
    if (it != conns_.end()) {
      auto src = perSource_.find(it->second.remote);
      if (src != perSource_.end() && --src->second == 0) perSource_.erase(src);
      conns_.erase(it);
    }
  }
  slotFreed_.Notify();
}

void HttpServer::headerPhase(Conn& c, bool on) {
  MutexLock l(mu_);
  c.inHeader = on;
  if (on) c.headerSince = std::chrono::steady_clock::now();
}

bool HttpServer::overQuota(const Conn& c) const {
  if (c.quota == 0) return false;
  auto it = perSource_.find(c.remote);
  return it != perSource_.end() && it->second > c.quota;
}

asio::awaitable<void> HttpServer::acceptLoop() {
  auto acc = acceptor_;
  auto timer = backoff_;
  Duration backoff{0};
  for (;;) {
    auto [ec, sock] =
        co_await acc->async_accept(asio::make_strand(ioc_), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or memory: retrying at once would spin. Back off, and start
      // again from the shortest pause after the next success. Meanwhile a connection
      // idle between requests gives its descriptor up, as at the cap.
      std::shared_ptr<Conn> reclaim;
      if (!opts_.refuseAtCap) {
        Duration unused;
        MutexLock l(mu_);
        reclaim = reclaimable(unused, false);
      }
      if (reclaim) reclaim->close();
      backoff = backoff == Duration{0} ? opts_.acceptBackoffFirst
                                       : std::min(backoff * 2, opts_.acceptBackoffMax);
      timer->expires_after(backoff);
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = Duration{0};
    std::string remote = remoteText(sock);
    const size_t quota = opts_.sourceQuota ? opts_.sourceQuota(remote) : 0;
    // At the cap this connection waits here (and later ones in the backlog) for a slot,
    // unless its source holds its quota already.
    const Room room = co_await makeRoom(remote, quota);
    if (room == Room::kClosed) co_return;
    if (room == Room::kRefuse) {
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    boost::system::error_code nd;
    sock.set_option(tcp::no_delay(true), nd);  // answers are one write each: no need to wait
    auto c = std::make_shared<Conn>(std::move(sock));
    c->remote = remote;
    c->quota = quota;
    {
      MutexLock l(mu_);
      if (closed_) co_return;
      c->id = ++nextID_;
      conns_[c->id] = Slot{c, remote};
      ++perSource_[remote];
    }
    auto ex = c->sock.get_executor();
    asio::co_spawn(ex, serveConn(c), [this, id = c->id](std::exception_ptr e) {
      if (e && opts_.onTaskError) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          opts_.onTaskError(x.what());
        } catch (...) {
          opts_.onTaskError("unknown exception");
        }
      }
      connEnded(id);
    });
  }
}

std::shared_ptr<HttpServer::Conn> HttpServer::reclaimable(Duration& wait, bool headerPhaseToo) {
  // One closing for room is awaited before the next. In turn: the longest idle, the
  // oldest header of a source over its quota, the oldest header; each once it has waited
  // reclaimIdleAfter (reclaimHeaderAfter for a header).
  wait = Duration{0};
  std::shared_ptr<Conn> best[3];
  auto since = [](const Conn& c, int rank) { return rank == 0 ? c.idleSince : c.headerSince; };
  for (auto& [id, slot] : conns_) {
    auto c = slot.conn.lock();
    if (c && c->reclaimed) return nullptr;
    if (!c) continue;
    int rank = -1;
    if (c->idle) {
      rank = 0;
    } else if (headerPhaseToo && c->inHeader) {
      rank = overQuota(*c) ? 1 : 2;
    }
    if (rank < 0) continue;
    auto& b = best[rank];
    if (!b || since(*c, rank) < since(*b, rank)) b = std::move(c);
  }
  const SteadyTime now = std::chrono::steady_clock::now();
  for (int rank = 0; rank < 3; ++rank) {
    auto& c = best[rank];
    if (!c) continue;
    const Duration waited = now - since(*c, rank);
    const Duration after = rank == 0 ? opts_.reclaimIdleAfter : opts_.reclaimHeaderAfter;
    if (waited >= after) {
      c->reclaimed = true;
      return c;
    }
    const Duration left = after - waited;
    if (wait == Duration{0} || left < wait) wait = left;
  }
  return nullptr;
}

asio::awaitable<HttpServer::Room> HttpServer::makeRoom(const std::string& remote, size_t quota) {
  auto timer = backoff_;
  for (;;) {
    std::shared_ptr<Conn> reclaim;
    Duration wait{0};
    {
      MutexLock l(mu_);
      if (closed_) co_return Room::kClosed;
      if (conns_.size() < opts_.maxConnections) co_return Room::kAdmit;
      if (opts_.refuseAtCap) co_return Room::kRefuse;
      if (quota != 0) {
        auto it = perSource_.find(remote);
        if (it != perSource_.end() && it->second >= quota) co_return Room::kRefuse;
      }
      reclaim = reclaimable(wait, true);
    }
    if (reclaim) reclaim->close();
    try {
      if (wait > Duration{0}) {
        timer->expires_after(wait);
        co_await (slotFreed_.Wait() || timer->async_wait(asio::use_awaitable));
      } else {
        co_await slotFreed_.Wait();
      }
    } catch (const std::exception&) {
      // Closed, or the timer cancelled by Close: the next look decides.
    }
  }
}

asio::awaitable<void> HttpServer::serveConn(std::shared_ptr<Conn> c) {
  ConnHooks hooks;
  hooks.awaitNext = [this, c] { return awaitNextRequest(c); };
  hooks.headerPhase = [this, c](bool on) { headerPhase(*c, on); };
  co_await ServeConnection(c->sock, remoteText(c->sock), opts_, handler_, std::move(hooks));
}

asio::awaitable<bool> HttpServer::awaitNextRequest(std::shared_ptr<Conn> cp) {
  Conn& c = *cp;
  {
    MutexLock l(mu_);
    c.idle = true;
    c.idleSince = std::chrono::steady_clock::now();
  }
  slotFreed_.Notify();  // an accept loop waiting at the cap may take this slot
  auto [ec] =
      co_await c.sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  MutexLock l(mu_);
  c.idle = false;
  co_return !ec && !c.reclaimed;
}

}  // namespace edge::net
