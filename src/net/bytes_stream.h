// A connection's input held in memory, for running the connection read loops without a
// socket (the fuzz targets and the tests): reads of at most a given size, then end of
// stream; what is written is collected. BytesStream is the synchronous form, MemoryStream
// the asynchronous one with the calls of a TCP socket that the loops use.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace edge::net {

class BytesStream {
 public:
  BytesStream(std::string_view data, std::size_t most)
      : data_(data), most_(std::max<std::size_t>(1, most)) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    if (data_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::string_view take = data_.substr(0, std::min(most_, data_.size()));
    const std::size_t n =
        boost::asio::buffer_copy(bufs, boost::asio::buffer(take.data(), take.size()));
    data_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    const std::size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Bytes not read yet.
  std::size_t left() const { return data_.size(); }

 private:
  std::string_view data_;
  std::size_t most_;
};

// Every operation completes through the executor, as a socket's would. After close, reads
// and writes fail with bad_descriptor; the input is not copied and must outlive the stream.
class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using shutdown_type = boost::asio::socket_base::shutdown_type;
  using wait_type = boost::asio::socket_base::wait_type;

  MemoryStream(executor_type ex, std::string_view input, std::size_t most)
      : ex_(std::move(ex)), in_(input, most) {}

  executor_type get_executor() { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, bufs](auto handler) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (!open_) {
            ec = boost::asio::error::bad_descriptor;
          } else if (boost::asio::buffer_size(bufs) > 0) {
            n = in_.read_some(bufs, ec);
          }
          boost::asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, bufs](auto handler) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (!open_ || sendShut_) {
            ec = boost::asio::error::bad_descriptor;
          } else {
            for (auto it = boost::asio::buffer_sequence_begin(bufs);
                 it != boost::asio::buffer_sequence_end(bufs); ++it) {
              const boost::asio::const_buffer b(*it);
              out_.append(static_cast<const char*>(b.data()), b.size());
              n += b.size();
            }
          }
          boost::asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token);
  }
  // Readable at once: either input is left or its end is.
  template <class Token>
  auto async_wait(wait_type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          boost::system::error_code ec;
          if (!open_) ec = boost::asio::error::bad_descriptor;
          boost::asio::post(ex_, [h = std::move(handler), ec]() mutable { h(ec); });
        },
        token);
  }

  void close(boost::system::error_code& ec) {
    ec = {};
    open_ = false;
  }
  void cancel(boost::system::error_code& ec) { ec = {}; }
  void shutdown(shutdown_type what, boost::system::error_code& ec) {
    ec = {};
    if (what != boost::asio::socket_base::shutdown_receive) sendShut_ = true;
  }
  bool is_open() const { return open_; }

  // Everything written so far.
  const std::string& written() const { return out_; }
  std::size_t left() const { return in_.left(); }

 private:
  executor_type ex_;
  BytesStream in_;
  std::string out_;
  bool open_ = true;
  bool sendShut_ = false;
};

}  // namespace edge::net
