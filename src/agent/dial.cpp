/*
 * Opens the agent's WebSocket channel and hands it back as a ChannelPtr. DialChannel moves the
 * work onto the given strand, where dialOnStrand connects the network stream, upgrades it and
 * sorts failures into refusals by the server and attempts that got no answer. One deadline covers
 * both connecting and upgrading. The resulting WsConn sends each operation to that same strand, so
 * its stream and closed flag need no lock.
 */
#include "agent/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "agent/agent.h"
#include "agent/sniff.h"

namespace edge::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

using WsStream = websocket::stream<SniffStream<net::Stream>>;

// The open channel. Every operation runs on `strand_`, the executor of the stream.
class WsConn final : public ChannelConn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(asio::any_io_executor strand, net::Stream s) : strand_(strand), ws_(std::move(s)) {}

  WsStream& ws() { return ws_; }

  asio::awaitable<Result<std::string>> Read() override {
    // The captured `self` keeps the connection alive until the read finishes, even if the caller
    // drops its pointer meanwhile.
    return asio::co_spawn(
        strand_,
        [self = shared_from_this()]() -> asio::awaitable<Result<std::string>> {
          beast::flat_buffer buf;
          auto [ec, n] = co_await self->ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return Fail(Error(ec.message()));
          co_return beast::buffers_to_string(buf.data());
        },
        asio::use_awaitable);
  }

  asio::awaitable<Result<void>> Write(std::string msg, Duration deadline) override {
    return asio::co_spawn(
        strand_,
        [self = shared_from_this(), msg = std::move(msg),
         deadline]() -> asio::awaitable<Result<void>> {
          // A close that ran earlier on the strand is reported here, before a timer is started or
          // the stream touched.
          if (self->closed_) co_return Fail(Error("websocket: use of closed network connection"));
          // A write that takes longer than the deadline leaves the stream unusable: the
          // connection is closed, which fails this write and the session's reader.
          asio::steady_timer timer(self->strand_);
          timer.expires_after(deadline);
          // The weak pointer keeps a pending timer from prolonging the connection's life.
          // Cancelling the wait completes it with an error, which the handler ignores.
          timer.async_wait([w = self->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto s = w.lock()) s->closeNow();
          });
          self->ws_.text(true);
          auto [ec, n] = co_await self->ws_.async_write(asio::buffer(msg),
                                                        asio::as_tuple(asio::use_awaitable));
          timer.cancel();
          if (ec) co_return Fail(Error(ec.message()));
          co_return Result<void>{};
        },
        asio::use_awaitable);
  }

  void Close() override {
    // Posting is what lets other threads call this: `closed_` is a plain bool and must be touched
    // on the strand only.
    asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
  }

  // Must run on the strand. The flag makes repeated closes harmless, for instance a write timeout
  // followed by Close.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    beast::get_lowest_layer(ws_).close();
  }

 private:
  asio::any_io_executor strand_;
  WsStream ws_;
  bool closed_ = false;
};

// The host header and request target of a ws(s) URL.
bool splitURL(const std::string& url, std::string& host, std::string& target) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  host = std::string(u->encoded_host_and_port());
  target = std::string(u->encoded_path());
  if (target.empty()) target = "/";
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  return true;
}

bool isHandshakeAnswer(const boost::system::error_code& ec) {
  // Beast reports a parsed answer that is not a valid upgrade with its websocket errors.
  static const auto& cat =
      websocket::make_error_code(websocket::error::upgrade_declined).category();
  // Only the category is compared, so every websocket error counts as an answer, while network
  // errors and Beast's own timeout do not.
  return ec.category() == cat;
}

asio::awaitable<Result<ChannelPtr>> dialOnStrand(const Cancellation& ctx, DialTarget t,
                                                 DialSettings s) {
  // Fixed once, so time spent connecting is taken from the handshake's share.
  const auto deadline = net::DeadlineAfter(s.handshakeTimeout);
  auto noAnswer = [&](const Error& cause) {
    return Fail(Errorf("连接 %s 失败: %w", t.serverURL, cause));
  };
  std::string host, target;
  if (!splitURL(t.channelURL, host, target)) {
    co_return noAnswer(Error(Sprintf("bad channel URL %q", t.channelURL)));
  }
  net::DialOptions opts;
  opts.deadline = deadline;
  opts.insecure = s.insecure;
  opts.proxy = s.proxy;
  opts.extra_ca_pem = s.extraCA;
  auto stream = co_await net::Dial(ctx, t.channelURL, opts);
  if (!stream) co_return noAnswer(stream.error());

  auto strand = co_await asio::this_coro::executor;
  auto conn = std::make_shared<WsConn>(strand, std::move(*stream));
  auto& ws = conn->ws();
  // The websocket layer's timeouts take over from here; a timer left on the lower stream would
  // interfere with them.
  beast::get_lowest_layer(ws).expires_never();
  ws.read_message_max(kReadLimit);
  ws.write_buffer_bytes(65536);
  // Each message goes out as a single frame.
  ws.auto_fragment(false);
  websocket::stream_base::timeout to{};
  // With a 10 s limit and 3 s spent connecting, 7 s remain. A deadline already past gives 1 ms, so
  // the handshake still gets a positive limit.
  auto left = deadline - std::chrono::steady_clock::now();
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  to.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  // The decorator runs while the handshake request is built, when `t` is still alive in this
  // coroutine's frame.
  ws.set_option(websocket::stream_base::decorator([&t](websocket::request_type& req) {
    req.set(http::field::user_agent, std::string("edge-agent/") + std::string(kAgentVersion));
    req.set(http::field::authorization, "Bearer " + t.token);
    req.set("X-Edge-Agent-Key", t.agentKey);
    req.set("X-Edge-Protocol", kProtocolVersion);
    req.set("X-Edge-Agent-Version", kAgentVersion);
  }));

  // Cancelling during the handshake closes the socket, which makes the pending handshake fail.
  auto reg = ctx.OnCancel([conn] { conn->Close(); });
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, host, target, asio::as_tuple(asio::use_awaitable));
  reg.Reset();
  if (!ec) {
    ws.next_layer().pass();
    // An open channel may stay silent indefinitely without being closed by Beast; writes are
    // bounded by their own timer.
    websocket::stream_base::timeout open{};
    open.handshake_timeout = websocket::stream_base::none();
    open.idle_timeout = websocket::stream_base::none();
    open.keep_alive_pings = false;
    ws.set_option(open);
    // A cancellation may arrive just as the handshake succeeds, with its posted close still
    // waiting for the strand; the channel must not be returned then.
    if (ctx.Cancelled()) {
      conn->closeNow();
      co_return noAnswer(net::ErrCanceled);
    }
    co_return ChannelPtr(conn);
  }
  conn->closeNow();
  // An answer from the server takes precedence over cancellation and timeout, since it tells the
  // caller more.
  if (isHandshakeAnswer(ec)) {
    const int status = res.result_int();
    if (status == 401) co_return Fail(ErrCredentialsRejected);
    std::string body = res.body().substr(0, kRefusalBodyMax);
    co_return Fail(Errorf("握手失败 HTTP %d: %s", status, body));
  }
  // Checked before the timeout because a cancelled handshake surfaces as an ordinary socket error.
  if (ctx.Cancelled()) co_return noAnswer(net::ErrCanceled);
  if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) {
    co_return noAnswer(net::ErrTimeout);
  }
  co_return noAnswer(Error(ec.message()));
}

}  // namespace

asio::awaitable<Result<ChannelPtr>> DialChannel(asio::any_io_executor strand,
                                                const Cancellation& ctx, DialTarget target,
                                                DialSettings settings) {
  // The lambda owns copies of the arguments, and co_spawn keeps it alive until the dial ends, so
  // the reference passed to dialOnStrand stays valid.
  return asio::co_spawn(
      strand,
      [ctx, target = std::move(target),
       settings = std::move(settings)]() mutable -> asio::awaitable<Result<ChannelPtr>> {
        co_return co_await dialOnStrand(ctx, std::move(target), std::move(settings));
      },
      asio::use_awaitable);
}

}  // namespace edge::agent
