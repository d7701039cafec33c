// HEAD on the server's own request loop: the answer carries the header a GET gets, its
// Content-Length that of the body, and none of the body, so the next answer on a kept
// connection follows the header at once; the handler's answer is unchanged.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <string>

#include "net/http_server.h"

namespace edge::net {
namespace {

namespace http = boost::beast::http;

// Answers every request with "body of <path>", whatever its method.
MemoryServed serve(std::string_view bytes) {
  return ServeMemory(bytes, "10.0.0.8", ServerOptions{},
                     [](ServerRequest& req) -> boost::asio::awaitable<ServerResponse> {
                       ServerResponse res{http::status::ok, 11};
                       res.set(http::field::content_type, "text/plain");
                       res.body() = "body of " + req.path();
                       co_return res;
                     });
}

TEST(HttpServerHead, AHeadAnswerIsTheHeaderOfAGetWithoutItsBody) {
  const MemoryServed got = serve(
      "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /bb HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(got.exchanges.size(), 3u);
  const std::string getAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nbody of /a";
  const std::string headAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n";
  const std::string lastHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
      "Content-Length: 11\r\n\r\n";
  EXPECT_EQ(got.written, headAnswer + getAnswer + lastHead);
  EXPECT_TRUE(got.exchanges[0].keep) << "the connection goes on after a HEAD";
  EXPECT_EQ(got.exchanges[0].answer.body(), "body of /a") << "the handler's answer is kept";
}

TEST(HttpServerHead, AnErrorAnswerToAHeadCarriesItsLengthAndNoBody) {
  // A HEAD the handler answers 404: the length of the 404's text, none of it.
  const MemoryServed got =
      ServeMemory("HEAD /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "10.0.0.8",
                  ServerOptions{}, [](ServerRequest&) -> boost::asio::awaitable<ServerResponse> {
                    co_return plainResponse(http::status::not_found, "404 page not found\n", 11);
                  });
  ASSERT_EQ(got.exchanges.size(), 1u);
  EXPECT_TRUE(got.written.starts_with("HTTP/1.1 404 Not Found\r\n")) << got.written;
  EXPECT_TRUE(got.written.ends_with("Content-Length: 19\r\n\r\n")) << got.written;
}

}  // namespace
}  // namespace edge::net
