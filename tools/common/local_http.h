// A small HTTP/1.1 server for the development tools, bound to a loopback address only.
// Each connection runs on its own coroutine on the caller's io_context; each request goes
// to one asynchronous handler, so a handler may wait (for the agent's reply, say) without
// holding up other connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace edge::devtools {

struct HttpIn {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent
  std::string path;    // target without the query
  std::string query;   // after "?", or ""
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote;  // the peer's IP address

  // First value of a header (name compared without case), or "".
  std::string Header(std::string_view name) const;
  // Value of one query parameter (not percent-decoded), or "".
  std::string Param(std::string_view name) const;
};

struct HttpOut {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static HttpOut Json(int status, std::string body);
  static HttpOut Text(int status, std::string body);
  // {"error": message} with this status.
  static HttpOut Error(int status, std::string_view message);
};

using HttpHandler = std::function<boost::asio::awaitable<HttpOut>(HttpIn)>;

class LocalHttpServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // must be a loopback address
    uint16_t port = 0;                  // 0: an ephemeral port
    size_t body_limit = 16u << 20;
    size_t max_connections = 64;  // further connections are closed at once
  };

  LocalHttpServer(boost::asio::io_context& ioc, HttpHandler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // Binds and starts accepting; call on any thread before the io_context runs or from it.
  Result<void> Listen(const Options& options);
  uint16_t port() const;
  // Stops accepting and closes every connection; call from the io_context's thread (or
  // once it no longer runs).
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Percent-decodes a query value ('+' as space); invalid escapes stay as they are.
std::string QueryUnescape(std::string_view s);

}  // namespace edge::devtools
