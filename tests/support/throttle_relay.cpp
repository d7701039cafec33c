/*
 * Runs a loopback TCP relay as coroutines on one io_context, driven by a single thread that the
 * constructor starts and the destructor stops. accept hands each client to relay, which connects
 * to the target and runs two pumps, a paced one toward the target and an unpaced one back. The
 * pumps share both sockets through shared_ptr, and closing the two is how one pump makes the other
 * end. While it runs, test threads read just the port and the atomic byte count.
 */
#include "support/throttle_relay.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace edge::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

// Small buffers on the relay's side of the slow direction.
constexpr int kSocketBuffer = 16 * 1024;

}  // namespace

struct ThrottleRelay::Impl {
  Impl(uint16_t to, size_t bytesPerSecond) : target(to), rate(bytesPerSecond), acceptor(ioc) {}

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto down = std::make_shared<tcp::socket>(std::move(s));
      asio::co_spawn(ioc, relay(down), asio::detached);
    }
  }

  asio::awaitable<void> relay(std::shared_ptr<tcp::socket> client) {
    auto up = std::make_shared<tcp::socket>(ioc);
    boost::system::error_code ec;
    up->open(tcp::v4(), ec);
    if (!ec) up->set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
    std::tie(ec) =
        co_await up->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target),
                                   asio::as_tuple(asio::use_awaitable));
    if (ec) {
      client->close(ec);
      co_return;
    }
    // The way back runs on its own, so that waiting in the paced pump cannot delay it.
    asio::co_spawn(ioc, pump(up, client, 0), asio::detached);
    co_await pump(client, up, rate);
  }

  // Copies from `from` to `to`; at `bytesPerSecond` when it is above 0.
  asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                             size_t bytesPerSecond) {
    // About a fiftieth of a second of data at a time: 100000 bytes per second gives 2000, while
    // 10000 would give 200 and is raised to 512.
    const size_t chunk = bytesPerSecond > 0 ? std::max<size_t>(bytesPerSecond / 50, 512) : 65536;
    std::vector<char> buf(chunk);
    asio::steady_timer pace(ioc);
    const auto start = Steady::now();
    uint64_t total = 0;
    for (;;) {
      auto [rec, n] =
          co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) break;
      if (bytesPerSecond == 0) continue;
      // total belongs to this connection, carriedBytes to the whole relay. At 1000 bytes per
      // second a total of 2000 puts the next read 2 s after start; counting from start keeps small
      // delays from adding up.
      total += n;
      carriedBytes += n;
      // The next read waits until the bytes so far fit the rate.
      pace.expires_at(start +
                      std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(
                          static_cast<double>(total) / static_cast<double>(bytesPerSecond))));
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ec;
    from->close(ec);
    to->close(ec);
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ioc;
  uint16_t target;
  size_t rate;
  tcp::acceptor acceptor;
  std::atomic<uint64_t> carriedBytes{0};
  std::thread thread;
};

ThrottleRelay::ThrottleRelay(uint16_t targetPort, size_t bytesPerSecond)
    : impl_(std::make_unique<Impl>(targetPort, bytesPerSecond)) {
  auto& a = impl_->acceptor;
  // Port 0 lets the system pick a free one, read back below.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol());
  // Accepted sockets take the listener's receive buffer: the relay reads the slow side
  // through a small one.
  a.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer));
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  a.listen();
  port_ = a.local_endpoint().port();
  // Spawned before the thread starts, since run returns at once when there is no work.
  asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

ThrottleRelay::~ThrottleRelay() {
  // The thread must be gone before impl_ is destroyed, because it runs coroutines that use it.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ThrottleRelay::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

uint64_t ThrottleRelay::carried() const { return impl_->carriedBytes.load(); }

}  // namespace edge::testing
