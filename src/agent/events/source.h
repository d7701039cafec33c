// Attribution: which configured device sent a push, from the request path and the
// sender's address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/messages.h"

namespace edge::agent {

inline constexpr std::string_view kEventPath = "/edge/isapi/event";
inline constexpr std::string_view kEventPathPrefix = "/edge/isapi/event/";

// Who sent a push: a device id greater than 0 and no reason, or 0 and why not.
struct EventSource {
  uint64_t deviceID = 0;
  std::string reason;
};

// Attributes a push on `path` from `senderIP` to a device of `config` (null when none
// is installed): by the sender's address on the bare path, by the id after the prefix
// otherwise (the sender's address must then match that device's). Addresses compare
// as IP addresses (an IPv4 address equals its IPv4-mapped form).
EventSource resolveEventSource(const proto::Config* config, std::string_view path,
                               std::string_view senderIP);

// The connections one source address may hold at the listener's cap: a device the
// mapping names, and an address no mapping names (which can only ever get 403).
inline constexpr size_t kMappedSourceConns = 32;
inline constexpr size_t kUnmappedSourceConns = 4;

// Whether some device of `config` (null: none installed) has the address `senderIP`.
bool mappedSource(const proto::Config* config, std::string_view senderIP);

}  // namespace edge::agent
