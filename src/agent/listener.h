// The device event listener: a small HTTP/1.1 server on event_listen. Each connection is
// served on a strand of its own, with a time-out for the request header and one for the
// whole request; Close stops accepting and cuts the open connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/format.h"

namespace edge::agent {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
// Answers one request; `remoteIP` is the sender's address as the connection shows it.
using HttpHandler =
    std::function<boost::asio::awaitable<HttpResponse>(HttpRequest req, std::string remoteIP)>;

// Requests may be larger than the intake's own limits, so that it can answer them.
inline constexpr std::size_t kListenBodyLimit = 32u << 20;

class EventListener {
 public:
  EventListener(boost::asio::io_context& ioc, Duration headerTimeout, Duration requestTimeout);
  ~EventListener();

  // Binds and listens on host:port ("listen tcp ADDR: bind: ..." on failure).
  Result<void> Listen(const std::string& addr);
  // Starts accepting; every request goes to handler.
  void Serve(HttpHandler handler);
  // Stops accepting and closes every open connection. Idempotent.
  void Close();
  // The bound address (for tests with port 0).
  boost::asio::ip::tcp::endpoint local() const;

  struct Conn;

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serveConn(std::shared_ptr<Conn> c);

  boost::asio::io_context& ioc_;
  Duration headerTimeout_, requestTimeout_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  HttpHandler handler_;
  std::mutex mu_;
  bool closed_ = false;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::weak_ptr<Conn>> conns_;
};

}  // namespace edge::agent
