// The device event listener: a small HTTP/1.1 server on event_listen. Which configured
// device a push comes from is decided elsewhere (push_request.h). Each connection is served on a
// strand of its own, with keep-alive, a time-out for the request header and one for the whole
// request. The handler gets the request header first and reads the body when it wants it, so a push
// that is refused early is never read, and a body is buffered only up to the handler's limit.
// Accepting backs off when it fails (out of file descriptors) and pauses while the connection cap
// is reached, until a connection ends or one that waits idle between requests is closed to make
// room; Close stops accepting and cuts the open connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/events/push_request.h"
#include "base/error.h"
#include "base/format.h"
#include "base/signal.h"
#include "proto/messages.h"

namespace edge::agent {

// One request as the listener received it: the header is read; the body is read on
// demand, once.
class DeviceRequest {
 public:
  virtual ~DeviceRequest() = default;
  virtual const HttpHeader& header() const = 0;
  // The URL path, percent-decoded.
  virtual const std::string& path() const = 0;
  // The sender's IP as the connection shows it (an IPv4 client of a dual-stack socket
  // as dotted decimal).
  virtual const std::string& remoteIP() const = 0;
  // Reads the whole body. Fails with ErrBodyTooLarge when more than max bytes come (at
  // most max + 1 are read and held), and with the reading error when the connection
  // fails or the request's read time runs out.
  virtual boost::asio::awaitable<Result<std::string>> ReadBody(size_t max) = 0;
};

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(DeviceRequest& req)>;

struct ListenerOptions {
  // Time to read a request's header (also the idle time allowed between requests), and
  // to read the whole request, header and body.
  Duration headerTimeout = std::chrono::seconds(10);
  Duration requestTimeout = std::chrono::seconds(60);
  // Connections served at once; more wait in the system's backlog. At the cap, or when
  // accepting fails (out of descriptors), a keep-alive connection that has waited idle
  // this long for its next request is closed to let a waiting device in.
  size_t maxConnections = 256;
  Duration reclaimIdleAfter = std::chrono::milliseconds(200);
  // Pause after a failed accept: it starts here and doubles up to acceptBackoffMax.
  Duration acceptBackoffFirst = std::chrono::milliseconds(5);
  Duration acceptBackoffMax = std::chrono::seconds(1);
  // Largest request header.
  size_t headerLimit = 64 * 1024;
  // Called with the text of an exception that ended a connection's task.
  std::function<void(const std::string&)> onTaskError;
};

class EventListener {
 public:
  EventListener(boost::asio::io_context& ioc, ListenerOptions opts);
  ~EventListener();  // NOLINT(bugprone-exception-escape): see ~EventListener

  // Binds and listens on host:port without resolving anything: the host is an IP
  // literal, "localhost" (127.0.0.1) or empty (every address, IPv6 included, on one
  // dual-stack socket); an empty port picks a free one. Errors read
  // "listen tcp ADDR: ..." ("... bind: address already in use").
  Result<void> Listen(const std::string& addr);
  // Starts accepting; every request goes to handler.
  void Serve(HttpHandler handler);
  // Stops accepting and closes every open connection. Idempotent.
  void Close();
  // The bound address (for tests with port 0).
  boost::asio::ip::tcp::endpoint local() const;
  // Connections being served now.
  size_t connections();

  struct Conn;

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serveConn(std::shared_ptr<Conn> c);
  // At the cap, waits for a free slot, closing an idle connection to make one; false when
  // the listener closed meanwhile.
  boost::asio::awaitable<bool> makeRoom();
  // Under mu_: the idle connection to close for room, marked as such; or none, with how
  // long until the longest idle one may be closed (0 when there is none).
  std::shared_ptr<Conn> reclaimable(Duration& wait);
  // Waits, idle, until the next request begins to arrive on a kept-alive connection;
  // false when the connection ended or was closed to make room meanwhile.
  boost::asio::awaitable<bool> awaitNextRequest(Conn& c);
  void connEnded(uint64_t id);

  boost::asio::io_context& ioc_;
  ListenerOptions opts_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<boost::asio::steady_timer> backoff_;
  Signal slotFreed_;
  HttpHandler handler_;
  std::mutex mu_;
  bool closed_ = false;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::weak_ptr<Conn>> conns_;
};

}  // namespace edge::agent
