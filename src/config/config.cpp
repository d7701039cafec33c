#include "config/config.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"

namespace edge::config {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Host and port of "host:port" or "[v6]:port", with the rules of Go's net.SplitHostPort:
// the port is what follows the last colon and is not checked; a host with colons must
// be bracketed; stray brackets are refused.
bool SplitHostPort(std::string_view hp) {
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != i) return false;
    j = 1;
    k = end + 1;
  } else if (hp.substr(0, i).find(':') != std::string_view::npos) {
    return false;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  return true;
}

// Dotted-decimal IPv4: four decimal parts of at most 255 without leading zeros.
bool ParseIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      if (n > 0 && value == 0) return false;  // leading zero
      value = value * 10 + (s[n] - '0');
      if (value > 255) return false;
      ++n;
    }
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An IPv6 literal without brackets or zone: groups of one to four hex digits, at most one
// "::" standing for at least one zero group, optionally ending in dotted-decimal IPv4.
bool ParseIPv6(std::string_view s) {
  int groups = 0;  // 16-bit groups filled so far
  bool ellipsis = false;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = true;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (groups < 8) {
    size_t n = 0;
    while (n < s.size() && n < 5 && HexDigit(s[n]) >= 0) ++n;
    if (n == 0 || n > 4) return false;
    if (n < s.size() && s[n] == '.') {
      if (!ellipsis && groups != 6) return false;
      if (groups + 2 > 8) return false;
      if (!ParseIPv4(s)) return false;
      groups += 2;
      s = {};
      break;
    }
    groups++;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (groups < 8) return ellipsis;
  return !ellipsis;  // "::" must stand for at least one group
}

// An IP address as Go's net.ParseIP accepts it: the first '.' or ':' decides the family.
bool IsIPAddress(std::string_view s) {
  for (char c : s) {
    if (c == '.') return ParseIPv4(s);
    if (c == ':') return ParseIPv6(s);
  }
  return false;
}

}  // namespace

std::string programData() {
  const char* v = std::getenv("ProgramData");
  if (v == nullptr || *v == '\0') return "C:\\ProgramData";
  return v;
}

std::string DefaultPath() { return JoinPath({programData(), "QuorvaneEdgeAgent", "config.json"}); }

std::string DefaultDataDir() { return JoinPath({programData(), "QuorvaneEdgeAgent", "data"}); }

Config Default() {
  Config c;
  c.DataDir = DefaultDataDir();
  c.EventListen = std::string(kDefaultEventListen);
  c.EventQueueMaxMB = kDefaultEventQueueMaxMB;
  c.EventQueueMaxCount = kDefaultEventQueueMaxCount;
  c.EventRetentionDays = kDefaultEventRetentionDays;
  return c;
}

Result<void> Config::Validate() const {
  auto u = boost::urls::parse_uri_reference(ServerURL);
  if (!u || !u->has_authority() || u->encoded_host_and_port().empty()) {
    return Fail(Errorf("server_url 不合法: %q", ServerURL));
  }
  const std::string scheme = AsciiLower(u->scheme());
  if (scheme != "https" && !(scheme == "http" && AllowInsecureServer)) {
    return Fail(Error("server_url 必须是 https://"));
  }
  if (!SplitHostPort(EventListen)) return Fail(Errorf("event_listen 不合法: %q", EventListen));
  if (!AdvertiseIP.empty() && !IsIPAddress(AdvertiseIP)) {
    return Fail(Errorf("advertise_ip 不合法: %q", AdvertiseIP));
  }
  return {};
}

std::string Config::WSURL(std::string_view path) const {
  std::string_view base = ServerURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string joined(base);
  joined += path;
  auto parsed = boost::urls::parse_uri_reference(joined);
  if (!parsed) return joined;  // not a validated record: leave it for the dialer to refuse
  boost::urls::url u(*parsed);
  u.set_scheme(AsciiLower(u.scheme()) == "https" ? "wss" : "ws");
  return std::string(u.buffer());
}

Result<Config> Load(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  // Windows editors (Notepad) may start a UTF-8 file with a byte-order mark.
  std::string_view text = *data;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Config c = Default();
  if (auto r = json::Unmarshal(text, c); !r) {
    return Fail(Errorf("解析配置 %s: %w", path, r.error()));
  }
  const Config d = Default();
  if (c.DataDir.empty()) c.DataDir = d.DataDir;
  if (c.EventListen.empty()) c.EventListen = d.EventListen;
  if (c.EventQueueMaxMB <= 0) c.EventQueueMaxMB = d.EventQueueMaxMB;
  if (c.EventQueueMaxCount <= 0) c.EventQueueMaxCount = d.EventQueueMaxCount;
  if (c.EventRetentionDays <= 0) c.EventRetentionDays = d.EventRetentionDays;
  if (auto r = c.Validate(); !r) return Fail(r.error());
  return c;
}

Result<void> Save(const std::string& path, const Config& cfg) {
  if (auto r = cfg.Validate(); !r) return r;
  if (auto r = MkdirAll(DirName(path), 0755); !r) return r;
  auto text = json::MarshalIndent(cfg);
  if (!text) return Fail(text.error());
  *text += '\n';
  return WriteFile(path, *text, 0600);
}

}  // namespace edge::config
