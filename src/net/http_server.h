// A small HTTP/1.1 server (the agent's event listener, and under SmallServer the health and
// metrics endpoint). Each connection is served on a strand of its own, with keep-alive, a
// time-out for the request header and one for the whole request. The handler gets the
// request header first and reads the body when it wants it, so a push that is refused early
// is never read, and a body is buffered only up to the handler's limit. A HEAD request is
// answered with the header a GET would get, Content-Length included, and no body.
// Accepting backs off when it fails (out of file descriptors) and pauses while the connection
// cap is reached, until a connection ends or one that waits idle between requests is closed
// to make room (or, with refuseAtCap, closes a connection beyond the cap at once); Close
// stops accepting and cuts the open connections.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "net/bytes_stream.h"
#include "net/http_request.h"

namespace edge::net {

// One request as the listener received it: the header is read; the body is read on
// demand, once.
class ServerRequest {
 public:
  virtual ~ServerRequest() = default;
  virtual const RequestHeader& header() const = 0;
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

using ServerHandler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest& req)>;

struct ServerOptions {
  // Time to read a request's header (also the idle time allowed between requests), and
  // to read the whole request, header and body.
  Duration headerTimeout = std::chrono::seconds(10);
  Duration requestTimeout = std::chrono::seconds(60);
  // Connections served at once; more wait in the system's backlog. At the cap, or when
  // accepting fails (out of descriptors), a keep-alive connection that has waited idle
  // this long for its next request is closed to let a waiting device in. At the cap, when
  // none is idle, a connection still sending its request header reclaimHeaderAfter after
  // it began is closed instead: first the oldest of a source over its quota, then the
  // oldest of all.
  size_t maxConnections = 256;
  Duration reclaimIdleAfter = std::chrono::milliseconds(200);
  Duration reclaimHeaderAfter = std::chrono::seconds(1);
  // The connections a source address may hold when the cap is reached (0: no limit),
  // asked once per accepted connection. At the cap a new connection from a source that
  // holds its quota already is closed at once, rather than taking another's slot.
  std::function<size_t(const std::string& remoteIP)> sourceQuota;
  // Pause after a failed accept: it starts here and doubles up to acceptBackoffMax.
  Duration acceptBackoffFirst = std::chrono::milliseconds(5);
  Duration acceptBackoffMax = std::chrono::seconds(1);
  // Beyond the cap a new connection is closed at once, instead of waiting for room (and no
  // connection is closed to make room).
  bool refuseAtCap = false;
  // Largest request header, and the status of one that is larger.
  size_t headerLimit = 64 * 1024;
  boost::beast::http::status headerTooLarge =
      boost::beast::http::status::request_header_fields_too_large;
  // Requests served on one connection at most; the last answer closes it (0: no limit).
  size_t requestsPerConnection = 0;
  // Called with the text of an exception that ended a connection's task.
  std::function<void(const std::string&)> onTaskError;
};

// What a connection's loop tells the server that runs it, and asks of it. Every hook is
// optional.
struct ConnHooks {
  // Waits, idle, until the next request begins to arrive on a kept-alive connection;
  // false ends the connection. Without it the loop goes on reading at once.
  std::function<boost::asio::awaitable<bool>()> awaitNext;
  // A request header begins to be read (true), or its reading is over (false).
  std::function<void(bool)> headerPhase;
  // Each answer as it is written: the request's path (none for a refused header).
  std::function<void(const std::optional<std::string>& path, const ServerResponse& answer)>
      answered;
};

// Serves the requests of one connection in turn until it ends, then closes it: the loop
// HttpServer runs on each accepted socket. Stream is a TCP socket, or a MemoryStream to
// run the same loop on bytes held in memory.
template <class Stream>
boost::asio::awaitable<void> ServeConnection(Stream& s, std::string remote,
                                             const ServerOptions& opts,
                                             const ServerHandler& handler, ConnHooks hooks);
extern template boost::asio::awaitable<void> ServeConnection<boost::asio::ip::tcp::socket>(
    boost::asio::ip::tcp::socket&, std::string, const ServerOptions&, const ServerHandler&,
    ConnHooks);
extern template boost::asio::awaitable<void> ServeConnection<MemoryStream>(
    MemoryStream&, std::string, const ServerOptions&, const ServerHandler&, ConnHooks);

// One connection held in memory, served by ServeConnection on a MemoryStream: the
// requests in `input`, read in pieces of at most readSize bytes, the peer closing after
// the last. Each answer with the request's path (none for a refused header) and whether
// "100 Continue" went out before it; and every byte written back.
struct MemoryExchange {
  std::optional<std::string> path;
  ServerResponse answer;
  bool continueSent = false;
  bool keep = false;  // the connection stays open after the answer
};
struct MemoryServed {
  std::vector<MemoryExchange> exchanges;
  std::string written;
};
MemoryServed ServeMemory(std::string_view input, std::string remote, const ServerOptions& opts,
                         const ServerHandler& handler, size_t readSize = kServerReadChunk);

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, ServerOptions opts);
  ~HttpServer();  // NOLINT(bugprone-exception-escape): see ~HttpServer

  // Binds and listens on host:port without resolving anything: the host is an IP
  // literal, "localhost" (127.0.0.1) or empty (every address, IPv6 included, on one
  // dual-stack socket); an empty port picks a free one. Errors read
  // "listen tcp ADDR: ..." ("... bind: address already in use").
  Result<void> Listen(const std::string& addr);
  // Starts accepting; every request goes to handler.
  void Serve(ServerHandler handler);
  // Stops accepting and closes every open connection. Idempotent.
  void Close();
  // The bound address (for tests with port 0).
  boost::asio::ip::tcp::endpoint local() const;
  // Connections being served now, in all and from one source address.
  size_t connections();
  size_t connectionsFrom(const std::string& remoteIP);

  struct Conn;

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serveConn(std::shared_ptr<Conn> c);
  enum class Room { kAdmit, kRefuse, kClosed };
  // At the cap, waits for a free slot, closing a connection to make one (see
  // ServerOptions); kRefuse when the new connection's source holds its quota already,
  // kClosed when the server closed meanwhile.
  boost::asio::awaitable<Room> makeRoom(const std::string& remote, size_t quota);
  // The connection to close for room, marked as such; or none, with how long until one
  // may be closed (0 when there is none). Only idle connections are taken unless
  // headerPhaseToo.
  std::shared_ptr<Conn> reclaimable(Duration& wait, bool headerPhaseToo) REQUIRES(mu_);
  // Whether the connection's source holds more than its quota.
  bool overQuota(const Conn& c) const REQUIRES(mu_);
  // Waits, idle, until the next request begins to arrive on a kept-alive connection;
  // false when the connection ended or was closed to make room meanwhile.
  boost::asio::awaitable<bool> awaitNextRequest(std::shared_ptr<Conn> c);
  void connEnded(uint64_t id);
  // A request header begins to be read on c (true), or is read (false).
  void headerPhase(Conn& c, bool on);

  boost::asio::io_context& ioc_;
  ServerOptions opts_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<boost::asio::steady_timer> backoff_;
  Signal slotFreed_;
  ServerHandler handler_;
  // Also guards the accept loop's marks on each Conn (http_server.cpp).
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t nextID_ GUARDED_BY(mu_) = 0;
  struct Slot {
    std::weak_ptr<Conn> conn;
    std::string remote;
  };
  std::map<uint64_t, Slot> conns_ GUARDED_BY(mu_);
  // Connections per source address; an address leaves when its last one ends.
  std::map<std::string, size_t> perSource_ GUARDED_BY(mu_);
};

}  // namespace edge::net
