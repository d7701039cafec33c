/*
 * Builds, checks and stores the agent's settings, and derives values from them for other code.
 * Load decodes the file's text over the built-in defaults, fills in unusable values and only then
 * validates; Save validates before it touches the disk, so both directions pass the same gate. The
 * checks stop at the first failure and name the JSON key, not the C++ field. Nothing here keeps
 * state between calls.
 */
#include "config/config.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/url.h"

namespace edge::config {
namespace {

// Touches only A to Z, so the result does not depend on the locale and bytes of UTF-8 text pass
// through unchanged.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty port means the scheme's default; a written one must fit a TCP port.
bool PortFits(std::string_view port) {
  if (port.empty()) return true;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole text must be consumed: "80x" stops at the x and fails, "70000" parses but exceeds
  // the limit, and a number too big for unsigned sets ec.
  return ec == std::errc() && p == port.data() + port.size() && v <= 65535;
}

}  // namespace

bool ValidHealthListen(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  // PortFits accepts an empty port, so it is ruled out separately: a listener has no scheme to
  // take a default from.
  if (!hp || hp->port.empty() || !PortFits(hp->port)) return false;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return false;
  }
  if (AsciiLower(hp->host) == "localhost") return true;
  auto ip = ParseIP(hp->host);
  return ip && !ip->IsUnspecified();
}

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
  auto u = ParseURL(ServerURL);
  if (!u || !u->hasAuthority || u->HostPort().empty() || !PortFits(u->port)) {
    return Fail(Errorf("server_url 不合法: %q", ServerURL));
  }
  // Plain http passes only together with AllowInsecureServer; any other scheme fails whatever the
  // flag says.
  if (u->scheme != "https" && !(u->scheme == "http" && AllowInsecureServer)) {
    return Fail(Error("server_url 必须是 https://"));
  }
  if (!SplitHostPort(EventListen)) return Fail(Errorf("event_listen 不合法: %q", EventListen));
  if (!AdvertiseIP.empty() && !ParseIP(AdvertiseIP)) {
    return Fail(Errorf("advertise_ip 不合法: %q", AdvertiseIP));
  }
  if (!HealthListen.empty() && !ValidHealthListen(HealthListen)) {
    return Fail(Errorf("health_listen 不合法: %q", HealthListen));
  }
  if (!ProxyURL.empty()) {
    // The address is not echoed: it may carry a password.
    const std::string text =
        ProxyURL.find("://") == std::string::npos ? "http://" + ProxyURL : ProxyURL;
    // The prefix is added first because "proxy.lan:3128" alone would read as a URL whose scheme is
    // "proxy.lan".
    auto p = ParseURL(text);
    if (!p || AsciiLower(p->scheme) != "http" || p->host.empty() || !PortFits(p->port)) {
      return Fail(Error("proxy_url 不合法:应为 http://主机:端口(可带 用户名:密码@)"));
    }
  }
  if (!LogLevel.empty() && LogLevel != "info" && LogLevel != "debug") {
    return Fail(Errorf("log_level 不合法: %q(可选 \"info\" 或 \"debug\")", LogLevel));
  }
  return {};
}

Result<void> RequireAbsolutePaths(const Config& cfg) {
  const std::pair<const char*, const std::string*> keys[] = {{"data_dir", &cfg.DataDir},
                                                             {"log_file", &cfg.LogFile}};
  for (const auto& [key, value] : keys) {
    // Empty values pass: they mean "use the default" or "no log file", not a place relative to the
    // working directory.
    if (value->empty() || FsPath(*value).is_absolute()) continue;
    return Fail(Errorf(
        "%s 是相对路径 %q:系统服务的工作目录是系统目录,相对路径会指向别处;请在配置文件中把 %s "
        "改成绝对路径(如 %s)",
        key, *value, key, JoinPath({programData(), "QuorvaneEdgeAgent", *value})));
  }
  return {};
}

std::string Config::WSURL(std::string_view path) const {
  std::string_view base = ServerURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A validated URL keeps its text; only the scheme before "://" changes.
  const size_t colon = base.find(':');
  if (colon == std::string_view::npos || base.substr(colon, 3) != "://") {
    return std::string(base) + std::string(path);  // not validated: the dialer refuses it
  }
  const bool tls = AsciiLower(base.substr(0, colon)) == "https";
  return (tls ? "wss" : "ws") + std::string(base.substr(colon)) + std::string(path);
}

Result<Config> Load(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  // Windows editors (Notepad) may start a UTF-8 file with a byte-order mark.
  std::string_view text = *data;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Config c = Default();
  // Decoding onto a filled record leaves a key that is absent from the file at its default.
  if (auto r = json::Unmarshal(text, c); !r) {
    return Fail(Errorf("解析配置 %s: %w", path, r.error()));
  }
  // A fresh copy is needed, since decoding may have overwritten c's defaults with empty or
  // non-positive values. The replacement comes before Validate, so an empty event_listen is judged
  // by its default.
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
  // Encoding is finished before the file is opened, so a failure here leaves an existing file as
  // it was.
  auto text = json::MarshalIndent(cfg);
  if (!text) return Fail(text.error());
  *text += '\n';
  return WriteFile(path, *text, 0600);
}

}  // namespace edge::config
