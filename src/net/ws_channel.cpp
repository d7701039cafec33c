// The WebSocket upgrade and the open channel.
//
// Layers, top down: websocket::stream<ChannelStream>, ChannelStream (watches the
// handshake's answer and bounds every write with a deadline), Stream (TCP or TLS,
// type-erased), the socket. Every Beast operation is compiled once, over ChannelStream.
//
// Every time limit is a StepGuard (net/guard.h) whose stop closes the connection: the
// upgrade under the dial's deadline and cancellation, each write under its deadline, a
// refused upgrade's body under its wait, and the second after the server's close frame.
// Beast's own timeouts are all off.
#include "net/ws_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <limits>

#include "net/guard.h"
#include "net/write_meter.h"

namespace edge::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Deadline of a control frame written from within a read: a pong or the answer to the
// server's close frame. One second after a close frame the connection is closed by us,
// whether or not the server has closed its side by then.
constexpr auto kControlDeadline = std::chrono::seconds(1);
// How long a refused handshake's body may take to arrive, after its header.
constexpr auto kRefusalBodyWait = std::chrono::seconds(2);
// Header bytes of a handshake answer read before it is judged (Beast's own limit is 8 KiB).
constexpr std::size_t kHeadMax = 16384;
// The socket's send buffer is sized by the channel itself (SendBufferFit). Left to grow
// by itself, it takes megabytes at once: a large frame's write then returns at once, the
// heartbeats queue behind it in the kernel where nothing can see them, and the write
// waits never show how slow the link is.

// The stream under the WebSocket. Until the handshake is over it watches the server's
// answer: an answer that is not "101" is judged on its status line alone (the caller then
// reads at most 512 bytes of its body itself), and Beast sees the end of the stream right
// after its header, so neither a huge body nor one that never arrives can hold the dial.
// Every write gets a deadline: the one the frame writer set for data frames, one second
// for control frames; a write past its deadline calls onStall, which closes the connection.
class ChannelStream {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = Stream;
  using IoHandler = Stream::IoHandler;

  explicit ChannelStream(Stream s) : next_(std::move(s)), writeGuard_(next_.get_executor()) {}

  executor_type get_executor() { return next_.get_executor(); }
  Stream& next_layer() { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h, const MutablePieces& p) {
          readSome(p, IoHandler(std::move(h), get_executor()));
        },
        token, MutablePieces(b));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h, const ConstPieces& p) {
          writeSome(p, IoHandler(std::move(h), get_executor()));
        },
        token, ConstPieces(b));
  }

  // Stops watching reads (the handshake is over).
  void pass() { mode_ = Mode::kPass; }
  // The handshake answer was not an upgrade: its status, and every byte read so far
  // (header and whatever of the body came with it).
  bool refused() const { return refused_; }
  int status() const { return status_; }
  const std::string& raw() const { return raw_; }

  // Data frames: from now on writes run under this deadline (the frame writer's own).
  void beginData(SteadyTime deadline) {
    data_ = true;
    dataDeadline_ = deadline;
  }
  void endData() { data_ = false; }
  void setOnStall(std::function<void()> f) { writeGuard_.OnStop(std::move(f)); }
  void cancelTimer() { writeGuard_.StepUntil(kNoDeadline); }
  // Sets the socket's send buffer. When the system refuses, its own size stays, and the
  // same size is not asked for again.
  void setSendBuffer(int size) {
    error_code ec;
    next_.tcp().socket().set_option(asio::socket_base::send_buffer_size(size), ec);
    sendBuffer_ = size;
  }
  // The throughput of the data frames' writes.
  const WriteMeter& meter() const { return meter_; }

  friend void teardown(beast::role_type role, ChannelStream& s, error_code& ec) {
    teardown(role, s.next_, ec);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, ChannelStream& s, Handler&& h) {
    async_teardown(role, s.next_, std::forward<Handler>(h));
  }

 private:
  enum class Mode { kWatch, kPass, kEnd };

  void readSome(const MutablePieces& b, IoHandler h) {
    if (mode_ == Mode::kPass) return next_.readSome(b, std::move(h));
    if (mode_ == Mode::kEnd) {
      auto ex = h.get_executor();
      asio::post(ex, [h = std::move(h)]() mutable { h(asio::error::eof, 0); });
      return;
    }
    auto ex = h.get_executor();
    next_.async_read_some(b, asio::bind_executor(ex, [this, b, h = std::move(h)](
                                                         error_code ec, std::size_t n) mutable {
                            if (!ec) observe(b, n);
                            h(ec, n);
                          }));
  }

  void writeSome(const ConstPieces& b, IoHandler h) {
    const SteadyTime deadline =
        data_ ? dataDeadline_ : std::chrono::steady_clock::now() + kControlDeadline;
    writeGuard_.StepUntil(deadline);  // past it, the guard's stop closes the connection
    auto ex = h.get_executor();
    const bool data = data_;
    const SteadyTime start = std::chrono::steady_clock::now();
    next_.async_write_some(b, asio::bind_executor(ex, [this, h = std::move(h), data, start](
                                                          error_code ec, std::size_t n) mutable {
                             if (ec != asio::error::operation_aborted) {
                               writeGuard_.StepUntil(kNoDeadline);
                             }
                             // A write cut by the close still counts its wait: it tells how slow
                             // the link was.
                             if (data) {
                               const auto end = std::chrono::steady_clock::now();
                               meter_.Add(n, end - start);
                               fitSendBuffer(n, start, end);
                             }
                             h(ec, n);
                           }));
  }

  // Resizes the socket's send buffer when the writes show that another size fits the link.
  void fitSendBuffer(std::size_t n, SteadyTime start, SteadyTime end) {
    const int want = bufferFit_.Add(n, start, end);
    if (want != sendBuffer_) setSendBuffer(want);
  }

  void observe(const MutablePieces& b, std::size_t n) {
    for (auto it = b.begin(); n > 0 && it != b.end(); ++it) {
      const std::size_t k = std::min(n, it->size());
      raw_.append(static_cast<const char*>(it->data()), k);
      n -= k;
    }
    const auto end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (raw_.size() > kHeadMax) mode_ = Mode::kPass;  // not ours to judge; Beast fails it
      return;
    }
    // Status line: "HTTP/1.1 401 Unauthorized".
    int status = 0;
    const auto sp = raw_.find(' ');
    if (sp != std::string::npos && sp + 4 <= end) {
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        const char c = raw_[i];
        if (c < '0' || c > '9') {
          status = 0;
          break;
        }
        status = status * 10 + (c - '0');
      }
    }
    if (status == 101 || status == 0) {
      mode_ = Mode::kPass;
      raw_.clear();
      raw_.shrink_to_fit();
      return;
    }
    refused_ = true;
    status_ = status;
    mode_ = Mode::kEnd;
  }

  Stream next_;
  // The current write's deadline; its stop is onStall (setOnStall).
  StepGuard writeGuard_;
  WriteMeter meter_;
  SendBufferFit bufferFit_;
  int sendBuffer_ = 0;  // as last asked of the socket (0: the system's own)
  bool data_ = false;
  SteadyTime dataDeadline_{};
  Mode mode_ = Mode::kWatch;
  bool refused_ = false;
  int status_ = 0;
  std::string raw_;
};

using WsStream = websocket::stream<ChannelStream>;

// The open channel. Every operation runs on `strand_`, the executor of the stream.
class WsConn final : public ChannelConn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(asio::any_io_executor strand, Stream s)
      : strand_(strand), ws_(std::move(s)), closeGuard_(strand) {}

  WsStream& ws() { return ws_; }
  ChannelStream& layer() { return ws_.next_layer(); }

  // Wires the deadlines to closing the connection; called once, on the strand.
  void arm() {
    std::weak_ptr<WsConn> w = weak_from_this();
    layer().setOnStall([w] {
      if (auto s = w.lock()) s->closeNow();
    });
    ws_.control_callback([w](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      if (auto s = w.lock()) s->closeSoon();
    });
  }

  asio::awaitable<Result<std::string>> Read() override {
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

  asio::awaitable<Result<void>> Write(std::string msg, Duration deadline, Lane lane) override {
    auto item = std::make_shared<Item>(strand_);
    item->msg = std::move(msg);
    item->deadline = deadline;
    asio::post(strand_, [self = shared_from_this(), item, lane] { self->enqueue(item, lane); });
    // Only the wait is cancellable: the frame itself is written by the writer task.
    auto [ec, r] = co_await item->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(Error("websocket: write abandoned"));
    co_return r;
  }

  void Close() override {
    asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
  }

  double WriteRate() const override { return ws_.next_layer().meter().Rate(); }

  // On the strand.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    closeGuard_.StepUntil(kNoDeadline);
    layer().cancelTimer();
    beast::get_lowest_layer(ws_).close();
    failQueued(urgent_);
    failQueued(bulk_);
  }

 private:
  struct Item {
    explicit Item(asio::any_io_executor ex) : done(ex, 1) {}
    std::string msg;
    Duration deadline{};
    asio::experimental::concurrent_channel<void(error_code, Result<void>)> done;
  };
  using ItemPtr = std::shared_ptr<Item>;

  static Error closedError() { return Error("websocket: use of closed network connection"); }

  void failQueued(std::deque<ItemPtr>& q) {
    for (auto& it : q) it->done.try_send(error_code{}, Result<void>(Fail(closedError())));
    q.clear();
  }

  // One second after the server's close frame the connection is closed, so that Beast's
  // wait for the server's TCP close cannot hold the session.
  void closeSoon() {
    if (closed_ || closing_) return;
    closing_ = true;
    closeGuard_.OnStop([w = weak_from_this()] {
      if (auto s = w.lock()) s->closeNow();
    });
    closeGuard_.StepUntil(std::chrono::steady_clock::now() + kControlDeadline);
  }

  void enqueue(const ItemPtr& item, Lane lane) {
    if (closed_) {
      item->done.try_send(error_code{}, Result<void>(Fail(closedError())));
      return;
    }
    (lane == Lane::kUrgent ? urgent_ : bulk_).push_back(item);
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(strand_, writeLoop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<WsConn> self) {
    try {
      co_await self->writeAll();
    } catch (...) {
      self->closeNow();  // a frame may be half written: the stream is not usable
    }
    self->writing_ = false;
  }

  asio::awaitable<void> writeAll() {
    while (!closed_ && (!urgent_.empty() || !bulk_.empty())) {
      auto& q = urgent_.empty() ? bulk_ : urgent_;
      ItemPtr item = std::move(q.front());
      q.pop_front();
      layer().beginData(
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(item->deadline));
      ws_.text(true);
      auto [ec, n] =
          co_await ws_.async_write(asio::buffer(item->msg), asio::as_tuple(asio::use_awaitable));
      layer().endData();
      Result<void> r;
      if (ec) r = Fail(closed_ ? closedError() : Error(ec.message()));
      item->done.try_send(error_code{}, std::move(r));
      if (ec) closeNow();  // a failed write leaves the stream unusable
    }
  }

  asio::any_io_executor strand_;
  WsStream ws_;
  StepGuard closeGuard_;  // the second after the server's close frame
  std::deque<ItemPtr> urgent_, bulk_;
  bool writing_ = false;
  bool closed_ = false;
  bool closing_ = false;
};

bool isHandshakeAnswer(const error_code& ec) {
  // Beast reports a parsed answer that is not a valid upgrade with its websocket errors.
  static const auto& cat =
      websocket::make_error_code(websocket::error::upgrade_declined).category();
  return ec.category() == cat;
}

// At most `most` bytes of a refused handshake's body: what came with the header,
// then more from the socket until that many have arrived, the body ends, or the wait runs
// out (a step of the upgrade's guard `g`, whose stop closes the connection). Chunked bodies
// are decoded.
asio::awaitable<std::string> readRefusalBody(WsConn& conn, StepGuard& g, std::size_t most) {
  http::response_parser<http::buffer_body> p;
  p.eager(true);
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  std::string body(most, '\0');
  p.get().body().data = body.data();
  p.get().body().size = body.size();
  p.get().body().more = true;
  auto got = [&] { return body.size() - p.get().body().size; };

  std::string pending = conn.layer().raw();
  // Feeds `pending`; true once there is nothing more to wait for.
  auto feed = [&]() -> bool {
    while (!pending.empty()) {
      error_code ec;
      const std::size_t n = p.put(asio::buffer(pending), ec);
      pending.erase(0, n);
      if (ec == http::error::need_more) return false;
      if (ec || p.is_done()) return true;  // need_buffer: 512 bytes are in
      if (n == 0) return false;
    }
    return p.is_done() || got() == body.size();
  };
  bool finished = feed();
  auto& raw = conn.layer().next_layer();
  g.StepUntil(std::chrono::steady_clock::now() + kRefusalBodyWait);
  char chunk[4096];
  // The wait, the dial's deadline or the cancellation, also when it passed between reads.
  while (!finished && !g.Expired()) {
    auto [ec, n] =
        co_await raw.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::eof) {
        error_code pec;
        p.put_eof(pec);
      }
      break;
    }
    pending.append(chunk, n);
    finished = feed();
  }
  g.StepUntil(kNoDeadline);
  body.resize(got());
  co_return body;
}

}  // namespace

asio::awaitable<WsOpened> OpenWebSocket(const Cancellation& ctx, Stream stream, WsHandshake hs) {
  WsOpened out;
  const SteadyTime deadline = hs.deadline;
  auto strand = co_await asio::this_coro::executor;
  auto conn = std::make_shared<WsConn>(strand, std::move(stream));
  conn->arm();
  auto& ws = conn->ws();
  beast::get_lowest_layer(ws).expires_never();
  ws.next_layer().setSendBuffer(SendBufferFit::kMin);
  ws.read_message_max(hs.readLimit);
  ws.write_buffer_bytes(65536);
  ws.auto_fragment(false);
  // No timeout of Beast's: the guard below bounds the upgrade, the writes bound themselves,
  // and an open channel waits for the server as long as the session lets it.
  websocket::stream_base::timeout to{};
  to.handshake_timeout = websocket::stream_base::none();
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  ws.set_option(websocket::stream_base::decorator([&hs](websocket::request_type& req) {
    for (const auto& [name, value] : hs.headers) req.set(name, value);
  }));

  // The upgrade, and a refusal's body, under the dial's deadline and `ctx`: either closes
  // the connection, which ends the handshake.
  StepGuard g(strand, ctx, deadline);
  g.OnStop([w = std::weak_ptr<WsConn>(conn)] {
    if (auto c = w.lock()) c->closeNow();
  });
  websocket::response_type res;
  conn->layer().beginData(deadline);  // the upgrade request: under the dial's deadline
  auto [ec] =
      co_await ws.async_handshake(res, hs.host, hs.target, asio::as_tuple(asio::use_awaitable));
  conn->layer().endData();
  const auto wanted = [&hs](int status) { return !hs.bodyWanted || hs.bodyWanted(status); };
  if (!ec) {
    g.OnStop(nullptr);  // the channel is open: the dial's limits are over
    conn->layer().pass();
    if (ctx.Cancelled()) {
      conn->closeNow();
      out.error = ErrCanceled;
      co_return out;
    }
    out.channel = conn;
    co_return out;
  }
  if (conn->layer().refused() && !ctx.Cancelled()) {
    // Decided on the status; the body only feeds the error text.
    WsRefusal r{conn->layer().status(), ""};
    if (wanted(r.status)) r.body = co_await readRefusalBody(*conn, g, hs.refusalBodyMax);
    conn->closeNow();
    out.refusal = std::move(r);
    co_return out;
  }
  g.OnStop(nullptr);
  conn->closeNow();
  if (isHandshakeAnswer(ec) && !ctx.Cancelled()) {
    WsRefusal r{static_cast<int>(res.result_int()), ""};
    if (wanted(r.status)) r.body = res.body().substr(0, hs.refusalBodyMax);
    out.refusal = std::move(r);
    co_return out;
  }
  if (ctx.Cancelled()) {
    out.error = ErrCanceled;
  } else if (g.Reason() == ErrTimeout || std::chrono::steady_clock::now() >= deadline) {
    out.error = ErrTimeout;
  } else {
    out.error = Error(ec.message());
  }
  co_return out;
}

}  // namespace edge::net
