#include "agent/enroll/enroll.h"

#include <boost/asio/ip/udp.hpp>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/enroll/enroll_reply.h"
#include "agent/version.h"
#include "base/format.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/url.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "proto/messages.h"
#include "store/store.h"

namespace edge::agent {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::string_view kActivatePath = "/api/edge_agent/activate";
constexpr std::size_t kMaxReply = 4096;
constexpr auto kLocalIPWait = std::chrono::seconds(2);

// Length of the Unicode white-space character (as Go's unicode.IsSpace sees it) that
// starts s, or 0.
std::size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Removes white space from both ends, Unicode spaces included (an ideographic space
// pasted with the code, for instance).
std::string TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAt(s)) s.remove_prefix(n);
  for (;;) {
    bool trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      std::string_view tail = s.substr(s.size() - len);
      if (SpaceAt(tail) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return std::string(s);
}

// Resolves host:port for UDP, giving up after `wait`. The lookup runs on a thread of its
// own so that a resolver that never answers cannot hold the caller past the wait.
std::vector<udp::endpoint> ResolveUDP(const std::string& host, const std::string& port,
                                      std::chrono::nanoseconds wait) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<udp::endpoint> endpoints;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host, port] {
    std::vector<udp::endpoint> eps;
    try {
      asio::io_context ioc;
      udp::resolver r(ioc);
      boost::system::error_code ec;
      auto results = r.resolve(host, port, udp::resolver::numeric_service, ec);
      if (!ec) {
        for (const auto& e : results) eps.push_back(e.endpoint());
      }
    } catch (...) {
    }
    std::lock_guard lk(st->mu);
    st->endpoints = std::move(eps);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock lk(st->mu);
  if (!st->cv.wait_for(lk, wait, [&] { return st->done; })) return {};
  return st->endpoints;
}

std::string AddressText(const asio::ip::address& a) {
  IP ip;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::copy(b.begin(), b.end(), ip.bytes.begin() + 12);
  } else {
    auto b = a.to_v6().to_bytes();  // the zone, if any, is left out
    std::copy(b.begin(), b.end(), ip.bytes.begin());
  }
  return ip.String();
}

// The UDP targets for host and port: an IP literal (with its zone, if any) as it is,
// without a lookup; a name through the resolver.
std::vector<udp::endpoint> Targets(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return ResolveUDP(host, port, kLocalIPWait);
  unsigned num = 0;
  auto [p, perr] = std::from_chars(port.data(), port.data() + port.size(), num);
  if (perr != std::errc() || p != port.data() + port.size() || num > 65535) return {};
  return {udp::endpoint(addr, static_cast<unsigned short>(num))};
}

}  // namespace

std::string localIP(std::string_view server_url) {
  auto u = ParseURL(server_url);
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  const std::string port = u->port.empty() ? "443" : u->port;
  for (const auto& ep : Targets(u->host, port)) {
    boost::system::error_code ec;
    asio::io_context ioc;
    udp::socket s(ioc);
    s.open(ep.protocol(), ec);
    if (ec) continue;
    s.connect(ep, ec);  // picks the outgoing interface; sends nothing
    if (ec) continue;
    auto local = s.local_endpoint(ec);
    if (ec) continue;
    return AddressText(local.address());
  }
  return "";
}

Result<store::Credentials> Activate(const Cancellation& ctx, store::Store& st,
                                    std::string_view code, const config::Config& cfg,
                                    std::FILE* out) {
  return Activate(ctx, st, code, cfg, out, ActivateOptions{});
}

Result<store::Credentials> Activate(const Cancellation& ctx, store::Store& st,
                                    std::string_view code, const config::Config& cfg,
                                    std::FILE* out, const ActivateOptions& opts) {
  // The request is checked before anything else: an address that cannot be used is
  // refused before the local address is looked for (which may resolve the host name).
  std::string base = cfg.ServerURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpRequest req;
  req.method = "POST";
  req.url = base + std::string(kActivatePath);
  req.headers = {{"Content-Type", "application/json"}};
  if (auto v = net::ValidateRequest(req); !v) return Fail(v.error());

  proto::ActivateRequest body;
  body.Code = TrimSpace(code);
  body.AgentVersion = std::string(kAgentVersion);
  body.Platform = std::string(kPlatform);
  body.LanIP = opts.local_ip ? opts.local_ip(cfg.ServerURL) : localIP(cfg.ServerURL);
  auto encoded = json::Marshal(body);
  if (!encoded) return Fail(encoded.error());
  req.body = std::move(*encoded);

  net::HttpClientOptions client;
  client.timeout = opts.timeout;
  client.max_body = kMaxReply;
  client.dial = opts.dial;
  client.dial.insecure = cfg.AllowInsecureServer;
  auto res = net::ExchangeSync(ctx, req, client);
  if (!res) return Fail(Errorf("连接 %s 失败: %w", cfg.ServerURL, res.error()));
  // Only the first kMaxReply bytes count, and a body cut short is used as it arrived.

  auto parsed = ParseActivateReply(res->status, res->body);
  if (!parsed) return Fail(parsed.error());
  const proto::ActivateResponse& reply = *parsed;

  // The identity enrolled before, if any; an unreadable record counts as none.
  std::optional<store::Credentials> previous;
  if (auto prev = st.Credentials(); prev) previous = std::move(*prev);

  store::Credentials creds;
  creds.ServerURL = cfg.ServerURL;
  creds.AgentKey = reply.AgentKey;
  creds.Token = reply.Token;
  creds.CredVersion = reply.CredVersion;
  creds.NotAfter = reply.NotAfter;
  if (auto r = st.SaveCredentials(creds); !r) return Fail(r.error());

  if (previous && previous->AgentKey != creds.AgentKey) {
    // The pushed configuration belonged to the former identity.
    if (auto r = st.ClearConfig(); !r) return Fail(r.error());
    int64_t orphans = 0;
    if (auto n = st.OrphanEvents(creds.AgentKey); n) orphans = *n;
    if (orphans > 0 && out != nullptr) {
      std::string notice = Sprintf(
          "注意:本机有 %d 条属于原客户端(%s)的事件,不会经新客户端上传;保留 %d "
          "天后自动清理,需要时请联系管理员人工处置\n",
          orphans, previous->AgentKey, cfg.EventRetentionDays);
      platform::WriteText(out, notice);  // the console writer: UTF-16 on a Windows console
    }
  }
  if (auto r = st.Resume(); !r) return Fail(r.error());
  return creds;
}

}  // namespace edge::agent
