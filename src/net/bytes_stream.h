// A connection's input held in memory, as a synchronous stream for the HTTP parser: reads
// of at most a given size, then end of stream.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <string_view>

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

}  // namespace edge::net
