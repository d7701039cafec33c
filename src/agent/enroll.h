// Enrollment: exchanges a one-time code for the agent's identity and first token over
// HTTPS, stores them, and discards the state of a former identity.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"
#include "store/records.h"

namespace edge::store {
class Store;
}

namespace edge::agent {

// Enrolls with `code` (trimmed of surrounding white space). Prints the notice about
// events of a former identity to `out` (standard output in the `activate` subcommand).
Result<store::Credentials> Activate(const Cancellation& ctx, store::Store& st,
                                    std::string_view code, const config::Config& cfg,
                                    std::FILE* out = stdout);

// The local address through which this machine reaches the server, or "".
std::string localIP(std::string_view server_url);

}  // namespace edge::agent
