// A small local HTTP CONNECT proxy on 127.0.0.1 and its own thread. It records every
// tunnel it was asked for and relays bytes both ways. Whatever host a client names, the
// tunnel goes to that port on 127.0.0.1, so a test can name a server as if it were remote
// ("cloud.test") and still reach only this machine, with no name lookup.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace edge::testing {

class ConnectProxy {
 public:
  struct Tunnel {
    std::string target;               // the CONNECT request target, "host:port"
    std::optional<std::string> auth;  // Proxy-Authorization, when sent
  };
  struct Options {
    // Answer every CONNECT with this status (e.g. 407) instead of opening a tunnel.
    int refuse_status = 0;
  };

  explicit ConnectProxy(Options opts);
  ConnectProxy() : ConnectProxy(Options{}) {}
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  unsigned short port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:PORT"
  std::vector<Tunnel> tunnels() const;
  // Connections accepted so far (a CONNECT was not necessarily sent on them).
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

}  // namespace edge::testing
