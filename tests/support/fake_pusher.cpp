/*
 * Plays the client side of HTTP/1.1 over one TCP connection. Requests are assembled as text, so a
 * test controls their framing and pace, while Beast parses the responses. Calls that touch the
 * network drive the io_context through Impl::run on the caller's thread, so no I/O goes on between
 * calls. Push reuses the socket an earlier call left open, Raw starts with a fresh one, and both
 * end in readResponse, which drops the socket after a failed read or a response that rules out
 * keep-alive. The functions at the end build bodies that depend only on their arguments.
 */
#include "support/fake_pusher.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <thread>

namespace edge::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ms = std::chrono::milliseconds;

struct FakePusher::Impl {
  std::string host;
  uint16_t port = 0;
  std::string source;
  asio::io_context ioc;
  std::optional<tcp::socket> sock;
  beast::flat_buffer buf;
  int opened = 0;

  // Runs one asynchronous operation to completion or to its time-out (which closes the
  // connection). `start` takes the completion handler.
  template <class Start>
  boost::system::error_code run(Start start, ms timeout) {
    boost::system::error_code result;
    bool done = false;
    start([&](boost::system::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // An io_context that has run out of work stays stopped, and run_for would then return at once
    // without waiting for the operation.
    ioc.restart();
    ioc.run_for(timeout);
    if (!done) {
      boost::system::error_code ignored;
      // Closing cancels the pending operation, and the second run() delivers its aborted handler.
      // Returning before that would leave a handler with references to result and done, which are
      // gone by then.
      if (sock) sock->close(ignored);
      ioc.restart();
      ioc.run();
      return asio::error::timed_out;
    }
    return result;
  }

  // A time-out in run leaves sock set but closed, so both tests are needed.
  bool connected() const { return sock && sock->is_open(); }

  std::string connect(ms timeout) {
    if (connected()) return "";
    sock.emplace(ioc);
    // Bytes left over from the previous connection would otherwise be parsed as the start of the
    // next response.
    buf.clear();
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return "bad host " + host;
    tcp::endpoint ep(addr, port);
    sock->open(ep.protocol(), ec);
    // The bind has to come between open and connect; port 0 lets the system choose the local port.
    if (!ec && !source.empty()) {
      sock->bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    }
    if (ec) return ec.message();
    ec = run([&](auto h) { sock->async_connect(ep, std::move(h)); }, timeout);
    if (ec) {
      sock.reset();
      return "connect: " + ec.message();
    }
    // Without this, the system may hold back small writes and join them, which would blur the
    // pieces of a trickled body.
    sock->set_option(tcp::no_delay(true), ec);
    ++opened;
    return "";
  }

  // The time-out covers this one write, so a body sent in many pieces can take longer than it in
  // total.
  boost::system::error_code write(std::string_view bytes, ms timeout) {
    return run([&](auto h) { asio::async_write(*sock, asio::buffer(bytes), std::move(h)); },
               timeout);
  }

  // Reads one final response (a 100 Continue before it is noted and skipped).
  void readResponse(PushReply& r, ms timeout, bool stopAtContinue = false) {
    for (;;) {
      // A parser takes one message, so each response needs a new one. Bytes read past a message
      // stay in buf, which lets a 100 and the final response arrive together.
      http::response_parser<http::string_body> p;
      p.body_limit(64u << 20);
      auto ec = run([&](auto h) { http::async_read_header(*sock, buf, p, std::move(h)); }, timeout);
      if (!ec && p.get().result_int() == 100) {
        r.got_continue = true;
        if (stopAtContinue) return;
        continue;
      }
      if (!ec && !p.is_done()) {
        ec = run([&](auto h) { http::async_read(*sock, buf, p, std::move(h)); }, timeout);
      }
      if (ec) {
        r.error = "read: " + ec.message();
        close();
        return;
      }
      auto res = p.release();
      r.ok = true;
      r.status = res.result_int();
      r.body = std::move(res.body());
      r.content_type = std::string(res[http::field::content_type]);
      r.connection = std::string(res[http::field::connection]);
      // Dropping the socket here makes the next Push dial again instead of writing to a connection
      // the peer is ending.
      if (!res.keep_alive()) close();
      return;
    }
  }

  void close() {
    if (!sock) return;
    boost::system::error_code ec;
    sock->close(ec);
    sock.reset();
  }
};

FakePusher::FakePusher(std::string host, uint16_t port, std::string source_ip)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->source = std::move(source_ip);
}

FakePusher::~FakePusher() { Close(); }

void FakePusher::Close() { impl_->close(); }

int FakePusher::connections() const { return impl_->opened; }

bool FakePusher::Connect() { return impl_->connect(ms(5000)).empty(); }

bool FakePusher::WaitClosedByPeer(ms wait) {
  if (!impl_->connected()) return true;
  char c;
  auto ec = impl_->run(
      [&](auto h) { impl_->sock->async_read_some(asio::buffer(&c, 1), std::move(h)); }, wait);
  // On a time-out run has already closed the socket, so after a false result the next Push opens a
  // new connection.
  if (ec == asio::error::timed_out) return false;
  impl_->close();
  return true;
}

PushReply FakePusher::Raw(std::string_view bytes, ms timeout) {
  PushReply r;
  impl_->close();
  if (auto e = impl_->connect(timeout); !e.empty()) {
    r.error = e;
    return r;
  }
  // A failed write does not skip the read: the peer may have answered before it closed.
  if (auto ec = impl_->write(bytes, timeout)) r.error = "write: " + ec.message();
  impl_->readResponse(r, timeout);
  return r;
}

PushReply FakePusher::Push(std::string_view target, std::string_view body, const PushOptions& o) {
  PushReply r;
  Impl& im = *impl_;
  if (auto e = im.connect(o.timeout); !e.empty()) {
    r.error = e;
    return r;
  }
  std::string head = o.method + " " + std::string(target) + " HTTP/1.1\r\n";
  head += "Host: " + im.host + ":" + std::to_string(im.port) + "\r\n";
  head += "User-Agent: fake-device/1\r\n";
  if (!o.content_type.empty()) head += "Content-Type: " + o.content_type + "\r\n";
  if (o.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (o.expect_continue) head += "Expect: 100-continue\r\n";
  if (o.close) head += "Connection: close\r\n";
  for (const auto& [k, v] : o.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  if (auto ec = im.write(head, o.timeout)) {
    r.error = "write: " + ec.message();
    im.close();
    return r;
  }
  if (o.expect_continue) {
    im.readResponse(r, o.timeout, true);
    // Also taken when the read failed; either way the body is not sent and r already holds the
    // outcome.
    if (!r.got_continue) return r;  // a final answer came instead
  }
  // The body, whole or in pieces; a write error (the agent answered and closed) is not
  // the end: its answer may still be waiting to be read.
  const size_t piece = o.trickle_bytes > 0 ? o.trickle_bytes : (o.chunked ? 65536 : body.size());
  std::string_view rest = body;
  bool writeFailed = false;
  // A chunked body needs one more pass once rest is empty, to write the zero-length chunk that
  // ends it; a plain empty body skips the loop.
  while (!rest.empty() || o.chunked) {
    std::string_view p = rest.substr(0, piece);
    rest.remove_prefix(p.size());
    std::string chunk;
    if (o.chunked) {
      char hex[32];
      // The size line is hexadecimal: a piece of 26 bytes starts with "1a".
      std::snprintf(hex, sizeof hex, "%zx\r\n", p.size());
      chunk = std::string(hex);
      chunk.append(p).append("\r\n");
      if (p.empty()) chunk = "0\r\n\r\n";
    }
    if (auto ec = im.write(o.chunked ? std::string_view(chunk) : p, o.timeout)) {
      writeFailed = true;
      break;
    }
    if (o.chunked && p.empty()) break;
    if (o.trickle_bytes > 0 && !rest.empty()) {
      std::this_thread::sleep_for(o.trickle_pause);
      boost::system::error_code ec;
      if (im.sock->available(ec) > 0) break;  // answered early
    }
  }
  im.readResponse(r, o.timeout);
  if (!r.ok && writeFailed) r.error += " (after a failed write)";
  return r;
}

// A xorshift generator fills the string, so the same size and seed give the same bytes. Its state
// must not start at zero, where it would stay; no uint8_t seed can make this sum wrap to zero.
std::string FakeJpeg(size_t size, uint8_t seed) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u + seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  // The two-byte start and end markers need four bytes to stand apart; shorter results stay
  // without them.
  if (size >= 4) {
    s[0] = '\xff';
    s[1] = '\xd8';
    s[size - 2] = '\xff';
    s[size - 1] = '\xd9';
  }
  return s;
}

std::string JsonHeartbeat(std::string_view space, std::string_view word) {
  return "{\"ipAddress\":\"127.0.0.1\",\"eventType\"" + std::string(space) + ":" +
         std::string(space) + "\"" + std::string(word) + "\",\"eventState\":\"active\"}";
}

std::string XmlHeartbeat(std::string_view word) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<EventNotificationAlert "
         "version=\"2.0\"><ipAddress>127.0.0.1</ipAddress><eventType>" +
         std::string(word) + "</eventType></EventNotificationAlert>";
}

std::string JsonEvent(int serial, size_t size) {
  std::string s = "{\"eventType\":\"AccessControllerEvent\",\"serial\":" + std::to_string(serial) +
                  ",\"pad\":\"";
  const std::string tail = "\"}";
  // Comparing before subtracting matters because the sizes are unsigned. With serial 1 the text is
  // 57 bytes unpadded, so size 100 adds 43 letters and size 50 adds none.
  if (s.size() + tail.size() < size) s.append(size - s.size() - tail.size(), 'p');
  return s + tail;
}

MultipartPush MultipartEvent(std::string_view json, const std::vector<std::string>& jpegs,
                             std::string boundary) {
  MultipartPush m;
  m.content_type = "multipart/form-data; boundary=" + boundary;
  m.body = "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"event_log\"\r\nContent-Type: "
           "application/json\r\n\r\n" +
           std::string(json);
  int n = 0;
  for (const auto& j : jpegs) {
    // The line break before each delimiter belongs to the delimiter, so the part before it keeps
    // its exact bytes. The boundary must not occur inside a part; nothing here checks that.
    m.body += "\r\n--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"Picture\"; filename=\"p" +
              std::to_string(++n) + ".jpg\"\r\nContent-Type: image/jpeg\r\n\r\n";
    m.body += j;
  }
  m.body += "\r\n--" + boundary + "--\r\n";
  return m;
}

}  // namespace edge::fake
