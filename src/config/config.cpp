#include "config/config.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "base/format.h"
#include "base/fs.h"
#include "base/ip.h"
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

}  // namespace

std::string programData() {
  std::string v = GetEnv("ProgramData");  // through the wide API on Windows
  if (v.empty()) return "C:\\ProgramData";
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
  if (!AdvertiseIP.empty() && !ParseIP(AdvertiseIP)) {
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
