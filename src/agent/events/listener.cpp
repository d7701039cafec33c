#include "agent/events/listener.h"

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

#include "base/fs.h"
#include "base/ip.h"

namespace edge::agent {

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
constexpr size_t kReadChunk = kPushReadChunk;

Error sysError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error(SystemErrorText(ec.value()));
  return Error(ec.message());
}

std::string remoteText(const tcp::socket& s) {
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

// One accepted connection. Everything on it runs on its strand: the serving coroutine
// and the deadline timer's handler.
struct EventListener::Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  tcp::socket sock;
  asio::steady_timer timer;
  beast::flat_buffer buf;
  uint64_t id = 0;
  uint64_t gen = 0;
  bool timedOut = false;
  // Under the listener's mu_: waiting for another request with nothing of it received,
  // since when, and whether the accept loop has closed it to make room.
  bool idle = false;
  SteadyTime idleSince;
  bool reclaimed = false;

  // At `at`, either cancels the pending operations (the connection can still answer)
  // or closes the socket.
  void deadline(SteadyTime at, bool closeIt) {
    timedOut = false;
    const uint64_t g = ++gen;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), g, closeIt](boost::system::error_code ec) {
      if (ec || g != self->gen) return;
      self->timedOut = true;
      boost::system::error_code ignored;
      if (closeIt) {
        self->sock.close(ignored);
      } else {
        self->sock.cancel(ignored);
      }
    });
  }
  void clearDeadline() {
    ++gen;
    timer.cancel();
  }
  // Cuts the connection from any thread.
  void close() {
    asio::post(sock.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->sock.shutdown(tcp::socket::shutdown_both, ec);
      self->sock.close(ec);
      self->clearDeadline();
    });
  }
};

namespace {

using Parser = http::request_parser<http::buffer_body>;

class ConnRequest final : public DeviceRequest {
 public:
  ConnRequest(EventListener::Conn& c, Parser& p, std::string path, std::string remote,
              SteadyTime deadline)
      : c_(c), p_(p), path_(std::move(path)), remote_(std::move(remote)), deadline_(deadline) {
    expectContinue_ = expectsContinue(p_.get());
  }

  const HttpHeader& header() const override { return p_.get(); }
  const std::string& path() const override { return path_; }
  const std::string& remoteIP() const override { return remote_; }

  asio::awaitable<Result<std::string>> ReadBody(size_t max) override {
    if (taken_) co_return Fail(Error("http: body already read"));
    taken_ = true;
    if (p_.is_done()) co_return std::string();
    const auto length = p_.content_length();
    const std::optional<std::uint64_t> declared =
        length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    if (PushBody::declaredTooLarge(declared, max)) co_return Fail(ErrBodyTooLarge);
    if (auto r = co_await sendContinue(); !r) co_return Fail(r.error());
    c_.deadline(deadline_, false);
    PushBody body(max, declared);
    while (!p_.is_done()) {
      if (body.full()) break;
      body.Prepare(p_);
      auto [ec, n] =
          co_await http::async_read(c_.sock, c_.buf, p_, asio::as_tuple(asio::use_awaitable));
      body.Commit(p_);
      // The deadline cancels the read in progress; when it falls between two reads
      // there is nothing to cancel, and only this flag tells.
      if (c_.timedOut && !p_.is_done()) {
        c_.clearDeadline();
        co_return Fail(Error("i/o timeout"));
      }
      if (ec == http::error::need_buffer) continue;
      if (ec) {
        c_.clearDeadline();
        co_return Fail(sysError(ec));
      }
    }
    c_.clearDeadline();
    co_return body.Take();
  }

  // Whether the body was read to its end (or there was none).
  bool bodyDone() const { return p_.is_done(); }
  bool bodyTaken() const { return taken_; }
  // A client that waits for "100 Continue" sends no body without it.
  bool bodyWithheld() const { return expectContinue_ && !continueSent_ && !p_.is_done(); }

 private:
  asio::awaitable<Result<void>> sendContinue() {
    if (!expectContinue_ || continueSent_) co_return Result<void>{};
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    c_.deadline(deadline_, true);
    auto [ec, n] = co_await asio::async_write(c_.sock, asio::buffer(kContinue),
                                              asio::as_tuple(asio::use_awaitable));
    c_.clearDeadline();
    if (ec) co_return Fail(sysError(ec));
    co_return Result<void>{};
  }

  EventListener::Conn& c_;
  Parser& p_;
  std::string path_, remote_;
  SteadyTime deadline_;
  bool taken_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
};

// Reads and discards up to kDrainMax bytes of an unread body; true when it ended.
asio::awaitable<bool> drainBody(EventListener::Conn& c, Parser& p, SteadyTime deadline) {
  if (p.is_done()) co_return true;
  if (!drainable(p)) co_return false;
  std::string scratch(kReadChunk, '\0');
  size_t total = 0;
  c.deadline(deadline, false);
  // A deadline that falls between two reads cancels nothing: the flag ends the loop.
  while (!p.is_done() && total <= kDrainMax && !c.timedOut) {
    p.get().body().data = scratch.data();
    p.get().body().size = scratch.size();
    auto [ec, n] = co_await http::async_read(c.sock, c.buf, p, asio::as_tuple(asio::use_awaitable));
    total += scratch.size() - p.get().body().size;
    p.get().body().data = nullptr;
    if (ec && ec != http::error::need_buffer) break;
  }
  c.clearDeadline();
  co_return p.is_done();
}

}  // namespace

EventListener::EventListener(asio::io_context& ioc, ListenerOptions opts)
    : ioc_(ioc), opts_(std::move(opts)), slotFreed_(asio::make_strand(ioc)) {}

// Close throws only when memory or a mutex fails, where ending the process is the answer.
// NOLINTNEXTLINE(bugprone-exception-escape)
EventListener::~EventListener() { Close(); }

Result<void> EventListener::Listen(const std::string& addr) {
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
  } else if (equalFold(hp->host, "localhost")) {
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

tcp::endpoint EventListener::local() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : tcp::endpoint{};
}

size_t EventListener::connections() {
  std::lock_guard l(mu_);
  return conns_.size();
}

void EventListener::Serve(HttpHandler handler) {
  handler_ = std::move(handler);
  asio::co_spawn(acceptor_->get_executor(), acceptLoop(), [](std::exception_ptr) {});
}

void EventListener::Close() {
  std::map<uint64_t, std::weak_ptr<Conn>> conns;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
  }
  slotFreed_.Close();
  if (acceptor_) {
    asio::post(acceptor_->get_executor(), [acc = acceptor_, timer = backoff_] {
      boost::system::error_code ec;
      acc->close(ec);
      timer->cancel();
    });
  }
  for (auto& [id, w] : conns) {
    if (auto c = w.lock()) c->close();
  }
}

void EventListener::connEnded(uint64_t id) {
  {
    std::lock_guard l(mu_);
    conns_.erase(id);
  }
  slotFreed_.Notify();
}

asio::awaitable<void> EventListener::acceptLoop() {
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
      {
        Duration unused;
        std::lock_guard l(mu_);
        reclaim = reclaimable(unused);
      }
      if (reclaim) reclaim->close();
      backoff = backoff == Duration{0} ? opts_.acceptBackoffFirst
                                       : std::min(backoff * 2, opts_.acceptBackoffMax);
      timer->expires_after(backoff);
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = Duration{0};
    // At the cap this connection waits here (and later ones in the backlog) for a slot.
    if (!co_await makeRoom()) co_return;
    boost::system::error_code nd;
    sock.set_option(tcp::no_delay(true), nd);  // answers are one write each: no need to wait
    auto c = std::make_shared<Conn>(std::move(sock));
    {
      std::lock_guard l(mu_);
      if (closed_) co_return;
      c->id = ++nextID_;
      conns_[c->id] = c;
    }
    auto ex = c->sock.get_executor();
    asio::co_spawn(ex, serveConn(c), [this, id = c->id](std::exception_ptr e) {
      if (e && opts_.onTaskError) opts_.onTaskError(describe(e));
      connEnded(id);
    });
  }
}

std::shared_ptr<EventListener::Conn> EventListener::reclaimable(Duration& wait) {
  // The longest idle first; one closing for room is awaited before the next.
  std::shared_ptr<Conn> reclaim;
  wait = Duration{0};
  for (auto& [id, w] : conns_) {
    auto c = w.lock();
    if (c && c->reclaimed) return nullptr;
    if (!c || !c->idle) continue;
    if (!reclaim || c->idleSince < reclaim->idleSince) reclaim = std::move(c);
  }
  if (!reclaim) return nullptr;
  const Duration idleFor = std::chrono::steady_clock::now() - reclaim->idleSince;
  if (idleFor < opts_.reclaimIdleAfter) {
    wait = opts_.reclaimIdleAfter - idleFor;
    return nullptr;
  }
  reclaim->reclaimed = true;
  return reclaim;
}

asio::awaitable<bool> EventListener::makeRoom() {
  auto timer = backoff_;
  for (;;) {
    std::shared_ptr<Conn> reclaim;
    Duration wait{0};
    {
      std::lock_guard l(mu_);
      if (closed_) co_return false;
      if (conns_.size() < opts_.maxConnections) co_return true;
      reclaim = reclaimable(wait);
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

asio::awaitable<void> EventListener::serveConn(std::shared_ptr<Conn> c) {
  const std::string remote = remoteText(c->sock);
  // Room for 64 KiB per read: the buffer would otherwise stay at the size of the first
  // header, and a body would come in reads of a few hundred bytes.
  c->buf.reserve(kReadChunk);
  bool lingering = false;  // input may be left unread: discard it before closing
  for (bool first = true;; first = false) {
    Parser parser;
    preparePushParser(parser, opts_.headerLimit);
    const SteadyTime started = std::chrono::steady_clock::now();
    c->deadline(started + opts_.headerTimeout, true);
    if (!first && c->buf.size() == 0 && !co_await awaitNextRequest(*c)) break;
    auto [ec, n] = co_await http::async_read_header(c->sock, c->buf, parser,
                                                    asio::as_tuple(asio::use_awaitable));
    c->clearDeadline();
    HeaderVerdict verdict = judgeHeader(ec, c->timedOut, parser);
    if (!verdict.refusal && !verdict.path) break;
    std::optional<HttpResponse>& refusal = verdict.refusal;
    std::optional<std::string>& path = verdict.path;
    if (refusal) {
      refusal->prepare_payload();
      c->deadline(std::chrono::steady_clock::now() + opts_.requestTimeout, true);
      co_await http::async_write(c->sock, *refusal, asio::as_tuple(asio::use_awaitable));
      lingering = true;
      break;
    }

    ConnRequest req(*c, parser, std::move(*path), remote, started + opts_.requestTimeout);
    HttpResponse res = co_await handler_(req);
    bool keep = parser.get().keep_alive();
    if (!req.bodyDone()) {
      // A body the handler left unread: a small one is skipped so the connection can
      // serve the next request; otherwise the connection ends after the answer.
      const bool drained = !req.bodyTaken() && !req.bodyWithheld() &&
                           co_await drainBody(*c, parser, started + opts_.requestTimeout);
      if (!drained) {
        keep = false;
        lingering = true;
      }
    }
    finishAnswer(res, parser.get().version(), keep);
    c->deadline(std::chrono::steady_clock::now() + opts_.requestTimeout, true);
    auto [wec, wn] = co_await http::async_write(c->sock, res, asio::as_tuple(asio::use_awaitable));
    c->clearDeadline();
    if (wec || !keep) break;
  }
  boost::system::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
  if (lingering && c->sock.is_open()) {
    std::string scratch(kReadChunk, '\0');
    c->deadline(std::chrono::steady_clock::now() + kLingerTime, true);
    for (;;) {
      auto [rec, rn] = co_await c->sock.async_read_some(asio::buffer(scratch),
                                                        asio::as_tuple(asio::use_awaitable));
      if (rec) break;
    }
  }
  // No timer may outlive the connection: it would hold the io_context for its time.
  c->clearDeadline();
  c->sock.close(ec);
}

asio::awaitable<bool> EventListener::awaitNextRequest(Conn& c) {
  {
    std::lock_guard l(mu_);
    c.idle = true;
    c.idleSince = std::chrono::steady_clock::now();
  }
  slotFreed_.Notify();  // an accept loop waiting at the cap may take this slot
  auto [ec] =
      co_await c.sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  std::lock_guard l(mu_);
  c.idle = false;
  co_return !ec && !c.reclaimed;
}

}  // namespace edge::agent
