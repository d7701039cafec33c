// Helpers for the connection tests: run a coroutine to completion on a private
// io_context, and a loopback listener that accepts and then stays silent.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace edge::nettest {

// Runs the awaitable on a fresh single-threaded io_context and returns its result.
template <class T>
T RunCoro(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc(1);
  std::optional<T> out;
  // A wrapper that returns nothing: co_spawn would need T to be default-constructible.
  auto wrap = [](boost::asio::awaitable<T> inner,
                 std::optional<T>& slot) -> boost::asio::awaitable<void> {
    slot.emplace(co_await std::move(inner));
  };
  std::exception_ptr err;
  boost::asio::co_spawn(ioc, wrap(std::move(a), out), [&](std::exception_ptr e) { err = e; });
  ioc.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// Accepts connections on 127.0.0.1 and holds them open without reading or writing:
// a server (or proxy) that never answers.
class SilentListener {
 public:
  SilentListener() : acceptor_(ioc_) {
    using boost::asio::ip::tcp;
    tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        std::lock_guard lk(mu_);
        held_.push_back(std::move(s));
        cv_.notify_all();
      }
    });
  }
  ~SilentListener() {
    // Wake the blocking accept with one more connection; the thread then sees stop_.
    stop_ = true;
    boost::asio::io_context poke_ctx;
    boost::asio::ip::tcp::socket poke(poke_ctx);
    boost::system::error_code ec;
    poke.connect({boost::asio::ip::address_v4::loopback(), port_}, ec);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  bool WaitForAccepted(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return held_.size() >= n; });
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::asio::ip::tcp::socket> held_;
};

}  // namespace edge::nettest
