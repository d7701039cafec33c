/*
 * Runs a scriptable HTTP/1.1 server on its own thread, so tests can see how a client copes with
 * odd, slow, broken or endless answers. An accept loop starts one coroutine per connection; that
 * coroutine reads a request, records it, asks the handler or the fixed reply for an answer, writes
 * it, and loops or closes. Sockets are touched on the server thread, and calls from test threads
 * are posted there and waited for. Recorded requests and connections sit behind one mutex, whose
 * condition variable wakes the waiting methods. Start and stop may alternate; records and the port
 * carry over.
 */
#include "support/fake_device.h"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace edge::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: tolower is undefined for negative values, which a plain char may hold for
    // bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Lower-case hexadecimal without a prefix, as a chunk size line needs it: 4096 gives "1000".
std::string hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the worst-case output size, so a single deflate call with Z_FINISH has room
  // to complete.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

DeviceReply DeviceReply::Ok(std::string body, std::string content_type) {
  DeviceReply r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// Unlike Ok, this sets no Content-Type header.
DeviceReply DeviceReply::Status(int status, std::string body) {
  DeviceReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string DeviceRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool DeviceRequest::HasHeader(std::string_view name) const { return HeaderCount(name) > 0; }

size_t DeviceRequest::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) ++n;
  }
  return n;
}

// Holds the server thread and what it shares with the tests. Fields under mu may be read from any
// thread; acceptor and open belong to the server thread and have no lock, so reach them through
// onThread or from a coroutine.
struct FakeDevice::Impl {
  explicit Impl(Options o) : opts(std::move(o)), work(asio::make_work_guard(ioc)) {
    // Started in the constructor body, once every member exists, because acceptor and open are
    // declared after thread.
    thread = std::thread([this] { ioc.run(); });
  }
  ~Impl() { shutdown(); }

  // Stops the thread; coroutines still suspended are destroyed with the io_context.
  void shutdown() {
    // A second call must return here: stop() waits for a posted task, and with the thread gone
    // nothing would run it. This happens when ~Impl follows ~FakeDevice.
    if (!thread.joinable()) return;
    stop();
    work.reset();
    // Dropping the work guard is not enough, since a coroutine sleeping on a reply delay would
    // keep run() going until its timer fired.
    ioc.stop();
    thread.join();
  }

  // ---- recorded state (under mu) ----
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<DeviceRequest> requests;
  std::vector<DeviceConnection> conns;
  DeviceReply reply = DeviceReply::Ok("ok", "text/plain");
  DeviceHandler handler;
  uint16_t port = 0;

  Options opts;
  // Declared before work, acceptor and open, so it is destroyed after them; sockets need their
  // io_context while being destroyed.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  // ---- server-thread state ----
  std::shared_ptr<tcp::acceptor> acceptor;
  std::map<int, std::shared_ptr<tcp::socket>> open;

  // Runs f on the device's thread and waits for it.
  template <class F>
  auto onThread(F f) -> decltype(f()) {
    // The future hands back f's result, or rethrows its exception, in the calling thread. Calling
    // this from the server thread, for example from a handler, would block the thread that has to
    // run the task.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return fut.get();
  }

  bool start() {
    return onThread([this] {
      if (acceptor) return true;
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(opts.ip, ec);
      if (ec) return false;
      auto a = std::make_shared<tcp::acceptor>(ioc);
      // After the first successful start, port holds the number actually bound, so a restart
      // returns to the same address even when opts.port is 0. It is read without the lock because
      // it is written on this same thread.
      tcp::endpoint ep(addr, port ? port : opts.port);
      a->open(ep.protocol(), ec);
      if (ec) return false;
      // Lets a restart bind the port again while connections from the previous run linger in
      // TIME_WAIT.
      a->set_option(asio::socket_base::reuse_address(true), ec);
      a->bind(ep, ec);
      if (ec) return false;
      a->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return false;
      {
        std::lock_guard l(mu);
        port = a->local_endpoint().port();
      }
      acceptor = a;
      asio::co_spawn(ioc, acceptLoop(this, a), asio::detached);
      return true;
    });
  }

  void stop() {
    onThread([this] {
      if (acceptor) {
        boost::system::error_code ec;
        acceptor->close(ec);
        acceptor.reset();
      }
      for (auto& [id, s] : open) {
        boost::system::error_code ec;
        // Closing makes the pending read or write in serve() finish with an error, which ends that
        // coroutine. It holds its own reference to the socket, so clearing the map does not
        // destroy the socket under it.
        s->close(ec);
        markClosed(id, true);
      }
      open.clear();
      return 0;
    });
  }

  // The first call for a connection wins: when stop() has marked it, the later call from serve()
  // changes nothing. Requests still without an end time, such as unanswered ones, get the closing
  // time. Ids start at 1, hence the id - 1 index.
  void markClosed(int id, bool byDevice) {
    std::lock_guard l(mu);
    auto& c = conns[id - 1];
    if (c.closed) return;
    c.closed = DeviceClock::now();
    c.closed_by_device = byDevice;
    for (auto& r : requests) {
      if (r.connection == id && !r.ended) r.ended = c.closed;
    }
    cv.notify_all();
  }

  static asio::awaitable<void> acceptLoop(Impl* self, std::shared_ptr<tcp::acceptor> a) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor in stop() completes the pending accept with an error, and the loop
      // ends here.
      if (ec) co_return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      int id;
      {
        std::lock_guard l(self->mu);
        DeviceConnection c;
        // conns is never shortened, so numbering continues across restarts: after three
        // connections the next is 4.
        c.id = static_cast<int>(self->conns.size()) + 1;
        c.opened = DeviceClock::now();
        self->conns.push_back(c);
        id = c.id;
        self->cv.notify_all();
      }
      self->open[id] = sock;
      asio::co_spawn(self->ioc, serve(self, sock, id), asio::detached);
    }
  }

  // A handler, when set, takes precedence over the fixed reply. Both are copied under the lock and
  // the handler runs outside it, so it may call methods such as Requests() that lock the same
  // mutex.
  DeviceReply replyFor(const DeviceRequest& r) {
    DeviceHandler h;
    DeviceReply fixed;
    {
      std::lock_guard l(mu);
      h = handler;
      fixed = reply;
    }
    return h ? h(r) : fixed;
  }

  // The body passed in is the one after compression, so Content-Length counts the bytes on the
  // wire.
  static std::string head(const DeviceReply& rep, const std::string& body) {
    std::string reason(http::obsolete_reason(static_cast<http::status>(rep.status)));
    std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " " + reason + "\r\n";
    for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
    if (rep.gzip) out += "Content-Encoding: gzip\r\n";
    switch (rep.framing) {
      case DeviceReply::Framing::kLength:
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        break;
      case DeviceReply::Framing::kChunked:
        out += "Transfer-Encoding: chunked\r\n";
        break;
      case DeviceReply::Framing::kUntilClose:
        break;
    }
    if (rep.close || rep.framing == DeviceReply::Framing::kUntilClose) {
      out += "Connection: close\r\n";
    }
    out += "\r\n";
    return out;
  }

  // Waits for the next request, closing the connection after idle_close; false when the
  // connection ended (or was closed for idling).
  static asio::awaitable<bool> readRequest(Impl* self, tcp::socket& s, beast::flat_buffer& buf,
                                           http::request_parser<http::string_body>& p) {
    std::optional<asio::steady_timer> idle;
    bool idled = false;
    if (self->opts.idle_close.count() > 0) {
      idle.emplace(self->ioc);
      // Set once for the whole read, so a client that takes longer than idle_close to send a
      // complete request is cut off too. Closing the socket is what ends the pending read.
      idle->expires_after(self->opts.idle_close);
      idle->async_wait([&s, &idled](boost::system::error_code ec) {
        if (ec) return;
        idled = true;
        boost::system::error_code cec;
        s.close(cec);
      });
    }
    auto [ec, n] = co_await http::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
    if (idle) idle->cancel();
    co_return !ec && !idled;
  }

  // Writes an answer that never ends until the client hangs up, the cap is reached or
  // the device stops; the bytes written.
  static asio::awaitable<size_t> endlessAnswer(Impl* self, tcp::socket& s, const DeviceReply& rep) {
    const bool chunks = rep.endless == DeviceReply::Endless::kChunks;
    std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " OK\r\n";
    if (chunks)
      head += "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string piece;
    if (chunks) {
      piece = hex(4096) + "\r\n" + std::string(4096, 'c') + "\r\n";
    } else {
      // No blank line ever follows, so the client never sees the end of the header section.
      piece = "X-Endless: " + std::string(1000, 'h') + "\r\n";
    }
    size_t total = 0;
    auto [hec, hn] =
        co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    total += hn;
    if (hec) co_return total;
    // The cap is tested before each piece, so the total can pass it by less than one piece. With
    // status 200, header mode and a cap of 2000, total goes 17, 1030, 2043 and stops.
    while (total < rep.endless_cap && s.is_open()) {
      auto [ec, n] =
          co_await asio::async_write(s, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      total += n;
      if (ec) break;
      if (rep.endless_pace.count() > 0) {
        asio::steady_timer t(self->ioc);
        t.expires_after(rep.endless_pace);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    co_return total;
  }

  // Handles one connection from first request to close. Every way out of the loop leads to the
  // cleanup at the end, and byDevice carries who ended the connection.
  static asio::awaitable<void> serve(Impl* self, std::shared_ptr<tcp::socket> sp, int id) {
    tcp::socket& s = *sp;
    // Kept across requests, because a read may take in bytes of the next request along with the
    // current one.
    beast::flat_buffer buf;
    bool byDevice = false;
    for (;;) {
      // A parser handles a single message, so each request needs a new one. The limits are raised
      // above Beast's defaults so that large uploads and headers up to 1 MiB are recorded, not
      // rejected.
      http::request_parser<http::string_body> p;
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      p.header_limit(1 << 20);
      const bool got = co_await readRequest(self, s, buf, p);
      if (!got) {
        // The idle timer and stop() close the socket on this side, whereas a client hanging up
        // leaves it open here until the cleanup.
        byDevice = !s.is_open();
        break;
      }
      auto& m = p.get();
      DeviceRequest rec;
      rec.connection = id;
      rec.arrived = DeviceClock::now();
      rec.method = std::string(m.method_string());
      rec.target = std::string(m.target());
      for (const auto& f : m) rec.headers.emplace_back(f.name_string(), f.value());
      rec.body = m.body();
      size_t index;
      {
        // Recorded before the answer is chosen, so a test can see a request whose reply is delayed
        // or never comes. Later updates go through index, because a reference would dangle once
        // the vector grows.
        std::lock_guard l(self->mu);
        rec.index = self->requests.size();
        index = rec.index;
        self->requests.push_back(rec);
        self->conns[id - 1].requests++;
        self->cv.notify_all();
      }
      DeviceReply rep = self->replyFor(rec);
      if (rep.delay.count() > 0) {
        asio::steady_timer t(self->ioc);
        t.expires_after(rep.delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        // stop() closes the socket but does not cancel this timer, so the coroutine may wake to a
        // closed connection.
        if (!s.is_open()) {
          byDevice = true;
          break;
        }
      }
      if (rep.never_answer) {
        // Silent until the client gives up.
        char b[512];
        // Bytes the client sends meanwhile are discarded and not recorded as requests. The loop
        // ends on a read error, including the one caused by stop().
        for (;;) {
          auto [ec, n] =
              co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        byDevice = !s.is_open();
        break;
      }
      if (rep.endless != DeviceReply::Endless::kNone) {
        const size_t written = co_await endlessAnswer(self, s, rep);
        {
          std::lock_guard l(self->mu);
          self->requests[index].endless_written = written;
          self->requests[index].ended = DeviceClock::now();
          self->cv.notify_all();
        }
        byDevice = s.is_open();
        break;
      }
      // Compression comes first, so cut_at and chunk_size count compressed bytes.
      const std::string body = rep.gzip ? Gzip(rep.body) : rep.body;
      std::string wire = head(rep, body);
      bool closeAfter = rep.close || rep.framing == DeviceReply::Framing::kUntilClose;
      // raw replaces the header as well as the body, and wins over cut_at, which wins over chunked
      // framing.
      if (rep.raw) {
        wire = *rep.raw;
        closeAfter = true;
      } else if (rep.cut_at) {
        // With length framing the header still announces the full size: a 100-byte body cut at 40
        // sends Content-Length: 100, then 40 bytes, then closes.
        wire += body.substr(0, *rep.cut_at);
        closeAfter = true;
      } else if (rep.framing == DeviceReply::Framing::kChunked) {
        // A 10-byte body with chunk_size 4 goes out as chunks of 4, 4 and 2, then the zero chunk
        // that ends it. chunk_size must be above 0 for off to advance.
        for (size_t off = 0; off < body.size(); off += rep.chunk_size) {
          const size_t n = std::min(rep.chunk_size, body.size() - off);
          wire += hex(n) + "\r\n";
          wire.append(body, off, n);
          wire += "\r\n";
        }
        wire += "0\r\n\r\n";
      } else {
        wire += body;
      }
      auto [wec, wn] =
          co_await asio::async_write(s, asio::buffer(wire), asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard l(self->mu);
        // Set even when the write failed, so ended means the server is finished with the request,
        // not that the client received the answer.
        self->requests[index].ended = DeviceClock::now();
        self->cv.notify_all();
      }
      if (wec) break;
      if (closeAfter) {
        byDevice = true;
        break;
      }
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
    // After stop() has emptied the map this erases nothing; ids are not reused, so it cannot
    // remove another connection.
    self->open.erase(id);
    self->markClosed(id, byDevice);
  }

  // pred runs with mu held, so it must read the fields directly; calling a public method that
  // locks mu would deadlock. On time-out the result is pred's final value.
  template <class Pred>
  bool waitFor(DeviceDuration timeout, Pred pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, timeout, pred);
  }
};

FakeDevice::FakeDevice() : FakeDevice(Options{}) {}

FakeDevice::FakeDevice(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // If this throws, ~FakeDevice does not run; destroying impl_ then stops the thread through
  // ~Impl.
  if (impl_->opts.start && !Start()) throw std::runtime_error("fake device: cannot listen");
}

FakeDevice::~FakeDevice() { impl_->shutdown(); }

bool FakeDevice::Start() { return impl_->start(); }
void FakeDevice::Stop() { impl_->stop(); }

uint16_t FakeDevice::port() const {
  std::lock_guard l(impl_->mu);
  return impl_->port;
}

// Needs no lock, as opts does not change after construction.
std::string FakeDevice::ip() const { return impl_->opts.ip; }

void FakeDevice::SetReply(DeviceReply reply) {
  std::lock_guard l(impl_->mu);
  impl_->reply = std::move(reply);
}

void FakeDevice::SetHandler(DeviceHandler handler) {
  std::lock_guard l(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<DeviceRequest> FakeDevice::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

std::vector<DeviceConnection> FakeDevice::Connections() const {
  std::lock_guard l(impl_->mu);
  return impl_->conns;
}

bool FakeDevice::WaitForRequests(size_t n, DeviceDuration timeout) {
  return impl_->waitFor(timeout, [&] { return impl_->requests.size() >= n; });
}

// Counts requests whose handling is over, including those cut off by a closed connection, in
// whatever order they ended.
bool FakeDevice::WaitForEnded(size_t n, DeviceDuration timeout) {
  return impl_->waitFor(timeout, [&] {
    size_t k = 0;
    for (const auto& r : impl_->requests) k += r.ended ? 1 : 0;
    return k >= n;
  });
}

bool FakeDevice::WaitForConnections(size_t n, DeviceDuration timeout) {
  return impl_->waitFor(timeout, [&] { return impl_->conns.size() >= n; });
}

bool FakeDevice::WaitForClosed(int id, DeviceDuration timeout) {
  return impl_->waitFor(timeout, [&] {
    // An id not accepted yet counts as not closed, so a test may start waiting before the
    // connection exists; the range check also guards the index.
    return id >= 1 && static_cast<size_t>(id) <= impl_->conns.size() &&
           impl_->conns[id - 1].closed.has_value();
  });
}

}  // namespace edge::fake
