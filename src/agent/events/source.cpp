/*
 * Matches a push's sender address, and the device id in its path if there is one, against the
 * configured devices. resolveEventSource must arrive at exactly one device or give a reason, while
 * mappedSource only asks whether the address occurs at all. Both keep no state and parse the
 * mapping's addresses anew on each call.
 */
#include "agent/events/source.h"

#include <charconv>
#include <optional>

#include "base/ip.h"

namespace edge::agent {

namespace {

// The sender's address as an IP; a zone suffix plays no part.
std::optional<IP> senderAddress(std::string_view text) {
  return ParseIP(text.substr(0, text.find('%')));
}

bool sameIP(const std::string& mappingIP, const std::optional<IP>& sender) {
  // An address that does not parse matches nothing, not even an identical unparsable text in the
  // mapping.
  if (!sender) return false;
  auto ip = ParseIP(mappingIP);
  return ip && *ip == *sender;
}

// Digits only (leading zeros allowed), no overflow, not 0.
std::optional<uint64_t> parseDeviceID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

EventSource resolveEventSource(const proto::Config* config, std::string_view path,
                               std::string_view senderIP) {
  if (!config) return {0, "no device mapping"};
  const std::optional<IP> sender = senderAddress(senderIP);
  // The bare event path lacks the prefix's closing slash, so it is resolved by address here, as is
  // any other path without the prefix.
  if (!path.starts_with(kEventPathPrefix)) {
    uint64_t found = 0;
    for (const auto& m : config->Devices) {
      if (!sameIP(m.IP, sender)) continue;
      if (found != 0) return {0, "source ip maps to multiple devices"};
      found = m.DeviceID;
    }
    if (found == 0) return {0, "source not in device mapping"};
    return {found, ""};
  }
  std::optional<uint64_t> id = parseDeviceID(path.substr(kEventPathPrefix.size()));
  if (!id) return {0, "bad device id in path"};
  for (const auto& m : config->Devices) {
    if (m.DeviceID != *id) continue;
    // The first entry with the id decides; a later one with the same id is not tried.
    if (!sameIP(m.IP, sender)) return {0, "source ip does not match device"};
    return {*id, ""};
  }
  return {0, "device not in mapping"};
}

bool mappedSource(const proto::Config* config, std::string_view senderIP) {
  if (!config) return false;
  const std::optional<IP> sender = senderAddress(senderIP);
  for (const auto& m : config->Devices) {
    // One match is enough, so an address shared by several devices counts as mapped although
    // resolveEventSource finds it ambiguous on the bare path.
    if (sameIP(m.IP, sender)) return true;
  }
  return false;
}

}  // namespace edge::agent
