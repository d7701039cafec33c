/*
 * Binds a TCP address and serves HTTP/1.1 on it with coroutines. Listen must succeed before Serve,
 * which starts the accept loop on the acceptor's strand. The loop registers a Conn for each
 * accepted socket and spawns serveConn, which reads one request at a time, awaits the handler and
 * writes its answer. Close may run alongside them, so closed_, nextID_ and conns_ are touched only
 * under mu_, while sockets are closed by work posted to their own strands.
 */
#include "agent/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/fs.h"
#include "base/ip.h"

namespace edge::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Kept alive by its serveConn coroutine; conns_ holds only weak pointers, so the listener does not
// prolong a finished connection.
struct EventListener::Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  uint64_t id = 0;
  // Cuts the connection from any thread.
  void close() {
    // The stream is not thread-safe, so the cut runs on its strand; self keeps the Conn alive
    // until then. Reads or writes still pending end with an error, which takes serveConn out of
    // its loop.
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream.close();
    });
  }
};

static Error sysError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error(SystemErrorText(ec.value()));
  return Error(ec.message());
}

EventListener::EventListener(asio::io_context& ioc, Duration headerTimeout, Duration requestTimeout)
    : ioc_(ioc), headerTimeout_(headerTimeout), requestTimeout_(requestTimeout) {}

EventListener::~EventListener() { Close(); }

Result<void> EventListener::Listen(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Error(Sprintf("listen tcp %s: %s", addr, hp.error())));
  std::string host = hp->host, port = hp->port;
  boost::system::error_code ec;
  tcp::resolver resolver(ioc_);
  // With numeric_service the port must be a number; a service name such as "http" fails to
  // resolve.
  auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
  // ":8080" thus listens on all IPv4 addresses.
  if (host.empty()) host = "0.0.0.0";
  auto results = resolver.resolve(host, port, flags, ec);
  if (ec || results.empty()) {
    return Fail(Error(Sprintf("listen tcp %s: lookup %s: %s", addr, host,
                              ec ? sysError(ec).message() : "no such host")));
  }
  // Only the first resolved address is bound, even when the host has several.
  tcp::endpoint ep = results.begin()->endpoint();
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(ioc_));
  if (acc->open(ep.protocol(), ec); ec) {
    return Fail(Error(Sprintf("listen tcp %s: socket: %s", addr, sysError(ec).message())));
  }
#ifdef _WIN32
  // On Windows SO_REUSEADDR would let a second agent bind the port in use; claim it
  // exclusively instead.
  acc->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (acc->bind(ep, ec); ec) {
    return Fail(Error(Sprintf("listen tcp %s: bind: %s", addr, sysError(ec).message())));
  }
  if (acc->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail(Error(Sprintf("listen tcp %s: listen: %s", addr, sysError(ec).message())));
  }
  // Set only once every step has succeeded, so a failed Listen leaves acceptor_ as it was.
  acceptor_ = std::move(acc);
  return {};
}

tcp::endpoint EventListener::local() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : tcp::endpoint{};
}

void EventListener::Serve(HttpHandler handler) {
  handler_ = std::move(handler);
  // Dereferences acceptor_, hence the need for a successful Listen first.
  asio::co_spawn(acceptor_->get_executor(), acceptLoop(), asio::detached);
}

void EventListener::Close() {
  std::map<uint64_t, std::weak_ptr<Conn>> conns;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    // Taken out under the lock and closed after it is released; a second call has already returned
    // at closed_.
    conns.swap(conns_);
  }
  if (acceptor_) {
    asio::post(acceptor_->get_executor(), [acc = acceptor_] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  }
  for (auto& [id, w] : conns) {
    if (auto c = w.lock()) c->close();
  }
}

asio::awaitable<void> EventListener::acceptLoop() {
  auto acc = acceptor_;
  for (;;) {
    auto [ec, sock] =
        co_await acc->async_accept(asio::make_strand(ioc_), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Close ran on this strand while the accept was pending or about to be looked at: the loop
      // ends instead of retrying.
      if (!acc->is_open()) co_return;
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // a failed accept (e.g. too many files) is not the end of the listener
    }
    auto c = std::make_shared<Conn>(std::move(sock));
    {
      std::lock_guard l(mu_);
      // Checked under the same lock as Close's swap: a socket accepted around that moment is
      // either already in conns_ and gets cut, or is dropped here.
      if (closed_) co_return;
      c->id = ++nextID_;
      conns_[c->id] = c;
    }
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, serveConn(c), asio::detached);
  }
}

asio::awaitable<void> EventListener::serveConn(std::shared_ptr<Conn> c) {
  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = c->stream.socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string();
  }
  // Outlives the single request, because a read may already have taken in the start of the next
  // one; the parser, by contrast, must be new each time.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kListenBodyLimit);
    // On a kept-alive connection this also limits the idle wait for the next request.
    c->stream.expires_after(headerTimeout_);
    auto started = std::chrono::steady_clock::now();
    auto [ec, n] = co_await http::async_read_header(c->stream, buf, parser,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Counted from before the header read, not from now: with a 30 s request limit, a header that
    // took 8 s leaves 22 s for the body.
    c->stream.expires_at(started + requestTimeout_);
    if (!parser.is_done()) {
      auto [ec2, n2] =
          co_await http::async_read(c->stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec2) {
        // The rest of the body stays unread, so the connection cannot carry another request and is
        // closed after this answer.
        if (ec2 == http::error::body_limit) {
          HttpResponse res{http::status::payload_too_large, 11};
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.set(http::field::connection, "close");
          res.body() = "request body too large\n";
          res.prepare_payload();
          co_await http::async_write(c->stream, res, asio::as_tuple(asio::use_awaitable));
        }
        break;
      }
    }
    HttpRequest req = parser.release();
    // Read before req is moved into the handler.
    const bool keep = req.keep_alive();
    HttpResponse res = co_await handler_(std::move(req), remote);
    res.keep_alive(keep);
    res.prepare_payload();
    // A fresh period for the write, so that time spent in the handler does not count against it.
    c->stream.expires_after(requestTimeout_);
    auto [wec, wn] =
        co_await http::async_write(c->stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !keep) break;
  }
  boost::system::error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c->stream.close();
  std::lock_guard l(mu_);
  // Does nothing if Close has already emptied the map.
  conns_.erase(c->id);
}

}  // namespace edge::agent
