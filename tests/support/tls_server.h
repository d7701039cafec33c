// A scriptable local HTTP/1.1 server, over TLS (with a certificate made at test time) or
// plain TCP, on a loopback address and its own thread. Each request goes to a handler
// that says what to send back: a normal response, raw bytes (truncated or malformed
// replies), or nothing at all (a server that never answers). Requests are recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_cert.h"

namespace edge::testing {

class TlsServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first value of a header (case-insensitive name); nullopt when absent.
    std::optional<std::string> Header(std::string_view name) const;
  };
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent with Content-Length
    // When set, these bytes are written instead of a formatted response.
    std::optional<std::string> raw;
    // Keep the connection open, without sending anything more, until the server stops.
    bool hang = false;
  };
  using Handler = std::function<Reply(const Request&)>;

  struct Options {
    bool tls = true;
    std::string address = "127.0.0.1";  // loopback only
    // The certificate to serve; a fresh one for localhost, 127.0.0.1 and ::1 when unset.
    std::optional<TestCert> cert;
    // Highest protocol version offered (an OpenSSL constant such as TLS1_1_VERSION);
    // 0 leaves OpenSSL's default. Below TLS 1.2 the security level is lowered to allow it.
    int max_tls_version = 0;
  };

  TlsServer(Options opts, Handler handler);
  explicit TlsServer(Handler handler) : TlsServer(Options{}, std::move(handler)) {}
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  unsigned short port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http, or the bracketed IPv6 address).
  std::string URL() const;
  const TestCert& cert() const { return cert_; }

  std::vector<Request> requests() const;
  // TLS handshakes that failed (for instance because the client did not trust us).
  int handshake_failures() const;
  // The server names (SNI) clients sent, one per TLS handshake ("" when none was sent).
  std::vector<std::string> server_names() const;
  // Connections accepted so far.
  int connections() const;
  // Waits (bounded) until at least n requests were read.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Waits (bounded) until at least n connections were accepted.
  bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  TestCert cert_;
  bool tls_;
  std::string address_;
  unsigned short port_ = 0;
};

// A reply of these bytes as they stand (a truncated or malformed answer); with `hang`,
// the connection then stays open without another byte.
inline TlsServer::Reply Raw(std::string raw, bool hang = false) {
  TlsServer::Reply r;
  r.raw = std::move(raw);
  r.hang = hang;
  return r;
}

}  // namespace edge::testing
