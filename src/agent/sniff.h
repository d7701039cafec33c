// A stream layer under the WebSocket handshake that watches the server's answer. When
// the server refuses the upgrade with a response that has neither a length nor chunked
// encoding, its body would only end when the server closes the connection; the layer
// then ends the response after the bytes already received, so the refusal's status is
// known at once instead of after the handshake time-out. After a successful upgrade it
// passes everything through untouched.
#pragma once

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

namespace edge::agent {

template <class Next>
class SniffStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... A>
  explicit SniffStream(A&&... a) : next_(std::forward<A>(a)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return next_.async_write_some(b, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          if (mode_ == Mode::kPass) {
            next_.async_read_some(bufs, std::move(handler));
          } else if (mode_ == Mode::kEnd) {
            boost::asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(boost::asio::error::eof, 0);
            });
          } else {
            next_.async_read_some(
                bufs, boost::asio::bind_executor(
                          ex, [this, bufs, h = std::move(handler)](boost::system::error_code ec,
                                                                   std::size_t n) mutable {
                            if (!ec) observe(bufs, n);
                            std::move(h)(ec, n);
                          }));
          }
        },
        token, b);
  }

  // Stops watching (used once the handshake is over either way).
  void pass() { mode_ = Mode::kPass; }

 private:
  enum class Mode { kWatch, kPass, kEnd };

  template <class Buffers>
  void observe(const Buffers& bufs, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(bufs);
         n > 0 && it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer cb(*it);
      std::size_t k = std::min(n, cb.size());
      head_.append(static_cast<const char*>(cb.data()), k);
      n -= k;
    }
    auto end = head_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head_.size() > 16384) mode_ = Mode::kPass;  // not ours to judge; let Beast fail
      return;
    }
    decide(std::string_view(head_).substr(0, end + 2));
    head_.clear();
    head_.shrink_to_fit();
  }

  static std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
  }

  void decide(std::string_view head) {
    // Status line: HTTP/1.1 401 Unauthorized
    auto sp = head.find(' ');
    int status = 0;
    if (sp != std::string_view::npos && head.size() >= sp + 4) {
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(head[i]))) return void(mode_ = Mode::kPass);
        status = status * 10 + (head[i] - '0');
      }
    }
    if (status == 101 || status == 0) {
      mode_ = Mode::kPass;
      return;
    }
    const std::string h = lower(head);
    if (h.find("\r\ncontent-length:") != std::string::npos ||
        h.find("\r\ntransfer-encoding:") != std::string::npos) {
      mode_ = Mode::kPass;  // the body has an end of its own
    } else {
      mode_ = Mode::kEnd;  // the body would run until the server hangs up
    }
  }

  Next next_;
  Mode mode_ = Mode::kWatch;
  std::string head_;
};

template <class Next>
void teardown(boost::beast::role_type role, SniffStream<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, SniffStream<Next>& s, Handler&& h) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

}  // namespace edge::agent
