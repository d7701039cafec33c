// Enrollment: exchanges a one-time code for the agent's identity and first token over
// HTTPS, stores them, and discards the state of a former identity.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"
#include "net/connect.h"
#include "store/records.h"

namespace edge::store {
class Store;
}

namespace edge::agent {

// Settings of the enrollment exchange; the defaults are the real ones. Tests shorten the
// time limit, name their own proxy settings and trust anchors, or fix the local address.
struct ActivateOptions {
  // The whole exchange: connecting, proxy, TLS, sending, and reading the reply.
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);
  // Proxy settings (nullopt: the environment) and extra trust anchors. `insecure` and
  // the deadline are set from the configuration and `timeout`.
  net::DialOptions dial;
  // Finds the `lan_ip` sent to the server; localIP when empty.
  std::function<std::string(std::string_view server_url)> local_ip;
};

// Enrolls with `code` (trimmed of surrounding white space): one POST to server_url's
// "/api/edge_agent/activate" (redirects followed as a standard client does, never from
// https to http), then the new credentials are stored, a former identity's pushed
// configuration is deleted, and a suspension is lifted. A URL that cannot be used is
// refused before anything is looked up. Prints the notice about
// events of a former identity to `out` (standard output in the `activate` subcommand).
Result<store::Credentials> Activate(const Cancellation& ctx, store::Store& st,
                                    std::string_view code, const config::Config& cfg,
                                    std::FILE* out = stdout);
Result<store::Credentials> Activate(const Cancellation& ctx, store::Store& st,
                                    std::string_view code, const config::Config& cfg,
                                    std::FILE* out, const ActivateOptions& opts);

// The local address through which this machine reaches the server, or "": the local end
// of a UDP socket connected (nothing is sent) to the URL's host and port (443 when the URL
// has none), allowing 2 seconds for resolving the name.
std::string localIP(std::string_view server_url);

}  // namespace edge::agent
