// The channel dial: the agent's connection settings and handshake headers, the upgrade,
// and the refusal classified into the agent's errors.
#include "agent/session/dial.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "agent/agent.h"
#include "base/url.h"

namespace edge::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {
// The host header and request target of a ws(s) URL.
bool splitURL(const std::string& url, std::string& host, std::string& target) {
  auto u = ParseURL(url);
  if (!u) return false;
  // An empty port stays out of the Host header.
  host = u->port.empty() ? u->hostText : u->HostPort();
  target = u->Target();
  return true;
}

// Configure: the connector's options and the upgrade request with the agent's headers.
net::DialOptions connectOptions(const DialSettings& s, net::Deadline deadline) {
  net::DialOptions opts;
  opts.deadline = deadline;
  opts.insecure = s.insecure;
  opts.proxy = s.proxy;
  opts.extra_ca_pem = s.extraCA;
  return opts;
}

net::WsHandshake agentHandshake(const DialTarget& t, std::string host, std::string target,
                                net::Deadline deadline) {
  net::WsHandshake hs;
  hs.host = std::move(host);
  hs.target = std::move(target);
  hs.headers = {{"User-Agent", std::string("edge-agent/") + std::string(kAgentVersion)},
                {"Authorization", "Bearer " + t.token},
                {"X-Edge-Agent-Key", t.agentKey},
                {"X-Edge-Protocol", std::string(kProtocolVersion)},
                {"X-Edge-Agent-Version", std::string(kAgentVersion)}};
  hs.readLimit = kReadLimit;
  hs.deadline = deadline;
  hs.refusalBodyMax = kRefusalBodyMax;
  hs.bodyWanted = [](int status) { return status != 401; };  // decided on its status alone
  return hs;
}

// Classify: a refused upgrade becomes ErrCredentialsRejected (401) or "握手失败 HTTP %d",
// no answer "连接 %s 失败".
Result<ChannelPtr> classify(const DialTarget& t, net::WsOpened opened) {
  if (opened.channel) return std::move(opened.channel);
  if (opened.refusal) {
    if (opened.refusal->status == 401) return Fail(ErrCredentialsRejected);
    return Fail(Errorf("握手失败 HTTP %d: %s", opened.refusal->status, opened.refusal->body));
  }
  return Fail(Errorf("连接 %s 失败: %w", t.serverURL, opened.error));
}

asio::awaitable<Result<ChannelPtr>> dialOnStrand(const Cancellation& ctx, DialTarget t,
                                                 DialSettings s) {
  const auto deadline = net::DeadlineAfter(s.handshakeTimeout);
  auto noAnswer = [&](const Error& cause) {
    return Fail(Errorf("连接 %s 失败: %w", t.serverURL, cause));
  };
  std::string host, target;
  if (!splitURL(t.channelURL, host, target)) {
    co_return noAnswer(Error(Sprintf("bad channel URL %q", t.channelURL)));
  }
  auto stream = co_await net::Dial(ctx, t.channelURL, connectOptions(s, deadline));
  if (!stream) co_return noAnswer(stream.error());
  net::WsOpened opened = co_await net::OpenWebSocket(
      ctx, std::move(*stream), agentHandshake(t, std::move(host), std::move(target), deadline));
  co_return classify(t, std::move(opened));
}

}  // namespace

asio::awaitable<Result<ChannelPtr>> DialChannel(asio::any_io_executor strand,
                                                const Cancellation& ctx, DialTarget target,
                                                DialSettings settings) {
  return asio::co_spawn(
      strand,
      [ctx, target = std::move(target),
       settings = std::move(settings)]() mutable -> asio::awaitable<Result<ChannelPtr>> {
        co_return co_await dialOnStrand(ctx, std::move(target), std::move(settings));
      },
      asio::use_awaitable);
}

}  // namespace edge::agent
