#include "support/listener_attacks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>

namespace edge::fake {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool connectFrom(tcp::socket& s, const std::string& source, uint16_t port) {
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.bind({asio::ip::make_address(source), 0}, ec);
  if (!ec) s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

}  // namespace

ChunkLineAttack EndlessChunkLine(uint16_t port, const std::string& source,
                                 const std::string& target, size_t most,
                                 std::chrono::milliseconds limit) {
  ChunkLineAttack out;
  asio::io_context ioc;
  tcp::socket s(ioc);
  if (!connectFrom(s, source, port)) return out;
  const auto t0 = Clock::now();
  const std::string head =
      "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;a=";
  std::string answer;
  bool reading = true;
  char rbuf[4096];
  std::function<void()> readMore = [&] {
    s.async_read_some(asio::buffer(rbuf), [&](boost::system::error_code ec, size_t n) {
      answer.append(rbuf, n);
      if (ec) {
        out.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
        reading = false;
        return;
      }
      readMore();
    });
  };
  readMore();
  const std::string piece(64 * 1024, 'x');
  bool writing = true;
  std::function<void()> writeMore = [&] {
    if (out.sent >= most || Clock::now() - t0 > limit) {
      writing = false;
      return;
    }
    const std::string_view b = out.sent == 0 ? std::string_view(head) : std::string_view(piece);
    asio::async_write(s, asio::buffer(b), [&, n = b.size()](boost::system::error_code ec, size_t) {
      if (ec) {
        writing = false;
        return;
      }
      out.sent += n;
      writeMore();
    });
  };
  writeMore();
  while ((reading || writing) && Clock::now() - t0 < limit + std::chrono::seconds(5)) {
    ioc.run_for(std::chrono::milliseconds(50));
    if (!reading && writing) {
      boost::system::error_code ec;
      s.close(ec);  // answered and closed: stop writing
    }
  }
  boost::system::error_code ec;
  s.close(ec);
  ioc.run_for(std::chrono::milliseconds(10));
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (answer.size() >= 12 && answer.starts_with("HTTP/1."))
    out.status = std::atoi(answer.c_str() + 9);
  return out;
}

struct Tricklers::Impl {
  asio::io_context ioc;
  std::atomic<bool> stop{false};
};

Tricklers::Tricklers(uint16_t port, std::string source, int count, std::chrono::milliseconds pace)
    : impl_(std::make_unique<Impl>()) {
  // The coroutine takes its state as arguments: a lambda's captures would not outlive it.
  auto one = [](Tricklers* self, uint16_t to, std::string from,
                std::chrono::milliseconds step) -> asio::awaitable<void> {
    Impl* impl = self->impl_.get();
    auto ex = co_await asio::this_coro::executor;
    const std::string header =
        "POST /edge/isapi/event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n{}";
    asio::steady_timer t(ex);
    while (!impl->stop) {
      tcp::socket s(ex);
      boost::system::error_code ec;
      s.open(tcp::v4(), ec);
      if (!ec) s.bind({asio::ip::make_address(from), 0}, ec);
      if (!ec) {
        std::tie(ec) = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), to},
                                                asio::as_tuple(asio::use_awaitable));
      }
      if (ec) {
        t.expires_after(step);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      ++self->opened_;
      ++self->open_;
      for (size_t i = 0; i < header.size() && !impl->stop; ++i) {
        auto [wec, n] = co_await asio::async_write(s, asio::buffer(header.data() + i, 1),
                                                   asio::as_tuple(asio::use_awaitable));
        if (wec) break;
        // A closed connection shows as readable: end of input or a reset.
        s.non_blocking(true, ec);
        char b;
        s.receive(asio::buffer(&b, 1), 0, ec);
        if (ec != asio::error::would_block) break;
        t.expires_after(step);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      --self->open_;
      ++self->closed_;
      s.close(ec);
    }
  };
  for (int i = 0; i < count; ++i)
    asio::co_spawn(impl_->ioc, one(this, port, source, pace), asio::detached);
  thread_ = std::thread([this] {
    while (!impl_->stop) impl_->ioc.run_for(std::chrono::milliseconds(100));
    impl_->ioc.run_for(std::chrono::milliseconds(100));
  });
}

void Tricklers::Stop() {
  impl_->stop = true;
  if (thread_.joinable()) thread_.join();
}

Tricklers::~Tricklers() { Stop(); }

}  // namespace edge::fake
