// A small HTTP/1.1 client for one exchange at a time with the server (enrollment): the
// connection comes from Dial (proxy and TLS settings), and one time limit covers
// connecting, the proxy, TLS, sending and reading the whole response, redirects
// included. At most max_body bytes of the body are kept; the caller learns whether there
// was more.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "net/connect.h"

namespace edge::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Content-Length (also when empty, for POST and PUT)
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first max_body bytes of the body (decoded from chunked transfer coding).
  std::string body;
  // True when the body went on past max_body; the rest was not read.
  bool truncated = false;
  // Why reading the body stopped early (connection lost, time limit); what arrived
  // before is in `body`. Nil when the body was read to its end (or to max_body).
  Error body_error;
  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
};

struct HttpClientOptions {
  // The overall time limit of the exchange, from the call until the body is read.
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);
  // The most body bytes kept.
  std::size_t max_body = 4096;
  // Proxy and TLS settings for the connection (its deadline is set from timeout).
  DialOptions dial;
  // Redirects followed, as a standard client does: a 307 or 308 repeats the request
  // with its body; a 301, 302 or 303 becomes a GET without body (a HEAD stays a HEAD).
  // Every hop is dialled with the same proxy and TLS settings, within the same time
  // limit; a redirect from https to http is refused. One more redirect than this fails
  // the exchange ("stopped after 10 redirects"); 0 returns a redirect as it is.
  int max_redirects = 10;
};

// Checks and encodes the request without sending it: an unparsable URL, a scheme other
// than http or https, a method that is not a token, or a header name or value that
// could not be carried safely (CR, LF, other control characters) is an error here.
Result<void> ValidateRequest(const HttpRequest& req);

// Performs one exchange. Fails (with a text like Go's `Post "URL": cause`) when the
// request cannot be sent or no response header arrives: no connection, a proxy or TLS
// failure, the time limit, or ctx cancelled. Once the header has arrived the exchange
// succeeds, and a failure while reading the body is reported in body_error.
// The arguments are taken by value, so the awaitable may be handed to co_spawn.
boost::asio::awaitable<Result<HttpResponse>> Exchange(Cancellation ctx, HttpRequest req,
                                                      HttpClientOptions opts);

// Exchange on a private io_context, blocking the calling thread: for short-lived
// commands, never for an I/O thread.
Result<HttpResponse> ExchangeSync(const Cancellation& ctx, const HttpRequest& req,
                                  const HttpClientOptions& opts);

}  // namespace edge::net
