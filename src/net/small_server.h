// The server of read-only endpoints (health and metrics): HttpServer, with its accept
// loop and its request loop, set for requests without a body answered at once by a
// synchronous handler from memory. Everything a client sends is bounded: a request header
// of at most headerLimit bytes (a larger one is answered 400), a deadline for each
// request's header (also the idle time between keep-alive requests) and for writing its
// answer, a few requests per connection, and a cap on connections served at once (a
// connection beyond it is closed at once). A request with a body is answered 400 and the
// connection closed. Accepting backs off when it fails (out of descriptors).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "net/http_server.h"

namespace edge::net {

struct SmallServerOptions {
  size_t maxConnections = 8;
  size_t headerLimit = 8 * 1024;
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
  size_t requestsPerConnection = 100;
  // Pause after a failed accept: it starts here and doubles up to acceptBackoffMax.
  std::chrono::nanoseconds acceptBackoffFirst = std::chrono::milliseconds(10);
  std::chrono::nanoseconds acceptBackoffMax = std::chrono::seconds(1);
};

struct SmallRequest {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string target;  // as sent
};

using SmallResponse = ServerResponse;
// Runs on a network thread: it must not block. The server sets the version, keep-alive
// and the length; a HEAD answer goes out without its body.
using SmallHandler = std::function<SmallResponse(const SmallRequest&)>;

class SmallServer {
 public:
  SmallServer(boost::asio::io_context& ioc, SmallServerOptions opts);

  // Binds host:port, host an IP literal or "localhost" (no name is resolved). Errors read
  // "listen tcp ADDR: ...".
  Result<void> Listen(const std::string& addr) { return server_.Listen(addr); }
  void Serve(SmallHandler handler);
  // Stops accepting and closes every open connection. Idempotent.
  void Close() { server_.Close(); }
  boost::asio::ip::tcp::endpoint local() const { return server_.local(); }
  // Connections being served now.
  size_t connections() { return server_.connections(); }

 private:
  HttpServer server_;
};

}  // namespace edge::net
