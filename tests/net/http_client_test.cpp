/*
 * Drives ExchangeSync against an in-process TlsServer whose handler scripts the reply, then checks
 * the result and, in some tests, what the server recorded. Post builds the request and Opts the
 * limits, so a test states only what differs. Two kinds of failure are kept apart: one before the
 * reply's header is complete yields an error and no response, while one in the body yields a
 * response with the bytes that arrived and body_error set. The ValidateRequest cases at the end
 * call the check directly and need no server.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "net_test_util.h"
#include "support/tls_server.h"

// Designated initializers name only the options a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace edge::net {
namespace {

using namespace std::chrono_literals;
using edge::testing::Raw;
using edge::testing::TlsServer;

TlsServer::Reply Body(std::string body, int status = 200) {
  TlsServer::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The default max_body of 4096 is the limit that the sizes in BodyLimit are built around, so the
// two must change together.
HttpClientOptions Opts(std::chrono::nanoseconds timeout = 10s, std::size_t max_body = 4096) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.max_body = max_body;
  o.dial.insecure = true;
  o.dial.proxy = ProxySettings{};
  return o;
}

HttpRequest Post(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, PostsOverTlsAndReadsTheReply) {
  TlsServer server([](const TlsServer::Request&) {
    auto r = Body(R"({"ok":true})", 201);
    r.headers = {{"X-Reply", "yes"}};
    return r;
  });
  // The query holds an escape, and the server must see it exactly as written: %20 is neither
  // decoded nor escaped again. Post sets neither Host nor Content-Length, so those checked below
  // come from the client; the body {"k":1} is 7 bytes.
  auto res =
      ExchangeSync(Cancellation(), Post(server.URL() + "/a/b?x=1&y=%20", "{\"k\":1}"), Opts());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(res->Header("x-reply"), "yes");
  EXPECT_FALSE(res->truncated);
  EXPECT_FALSE(res->body_error);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/a/b?x=1&y=%20");
  EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Length").value_or(""), "7");
  EXPECT_EQ(reqs[0].Header("Host").value_or(""), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].body, "{\"k\":1}");
}

// Reaching the limit is not truncation, passing it is: 4096 bytes leave `truncated` false, 4097
// give 4096 bytes and true. A truncated body is still a success, so body_error stays empty.
TEST(HttpClient, BodyLimit) {
  struct Case {
    std::string name;
    TlsServer::Reply reply;
    std::size_t want_len;
    bool truncated;
  };
  // The length is repeated in hexadecimal as the chunk size below: 10000 is 0x2710. Changing one
  // without the other makes that reply malformed.
  const std::string big(10000, 'x');
  const Case cases[] = {
      {"exactly the limit", Body(std::string(4096, 'a')), 4096, false},
      {"one byte more", Body(std::string(4097, 'a')), 4096, true},
      {"far more", Body(big), 4096, true},
      {"chunked, far more",
       Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n" + big + "\r\n0\r\n\r\n"),
       4096, true},
      {"chunked, small",
       Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
       5, false},
      {"until close", Raw("HTTP/1.1 200 OK\r\n\r\n" + big), 4096, true},
      {"empty", Body(""), 0, false},
  };
  for (const auto& c : cases) {
    TlsServer server([&](const TlsServer::Request&) { return c.reply; });
    auto res = ExchangeSync(Cancellation(), Post(server.URL(), "{}"), Opts());
    ASSERT_TRUE(res) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->body.size(), c.want_len) << c.name;
    EXPECT_EQ(res->truncated, c.truncated) << c.name;
    EXPECT_FALSE(res->body_error) << c.name << ": " << res->body_error.message();
  }
}

// 13 of the 100 promised bytes arrive before the connection ends. The header was complete, so the
// status and the partial body are still returned.
TEST(HttpClient, BodyCutShortKeepsWhatArrived) {
  TlsServer server([](const TlsServer::Request&) {
    return Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"agent_key\":");
  });
  auto res = ExchangeSync(Cancellation(), Post(server.URL(), "{}"), Opts());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"agent_key\":");
  EXPECT_TRUE(res->body_error);
}

// The header and 7 bytes arrive, then the connection stays open, so only the timer can end the
// read. The time-out is reported in body_error, not as a failed exchange.
TEST(HttpClient, StalledBodyEndsAtTheTimeLimit) {
  TlsServer server([](const TlsServer::Request&) {
    return Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", /*hang=*/true);
  });
  // The limit covers the TLS handshake too: generous enough for a loaded machine.
  auto res = ExchangeSync(Cancellation(), Post(server.URL(), "{}"), Opts(2s));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "partial");
  EXPECT_TRUE(Is(res->body_error, ErrTimeout)) << res->body_error.message();
}

TEST(HttpClient, ServerThatNeverAnswers) {
  TlsServer::Reply hang;
  hang.raw = "";
  hang.hang = true;
  TlsServer server([&](const TlsServer::Request&) { return hang; });
  auto res = ExchangeSync(Cancellation(), Post(server.URL(), "{}"), Opts(300ms));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrTimeout)) << res.error().message();
  // rfind from position 0 can match only at the start, so this is a prefix test. The method reads
  // "Post" in the error text although the request says "POST".
  EXPECT_EQ(res.error().message().rfind("Post \"" + server.URL() + "\": ", 0), 0u)
      << res.error().message();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, CancellationEndsTheExchange) {
  TlsServer::Reply hang;
  hang.raw = "";
  hang.hang = true;
  TlsServer server([&](const TlsServer::Request&) { return hang; });
  Cancellation ctx;
  std::thread canceller([&] {
    // Cancel once the request is at the server, so the wait for the reply is what ends.
    server.WaitForRequests(1, 10s);
    ctx.Cancel();
  });
  // The 30s limit outlasts the canceller's 10s wait, so even if that wait runs out, the
  // cancellation comes before the time-out.
  auto res = ExchangeSync(ctx, Post(server.URL(), "{}"), Opts(30s));
  // Join before the first ASSERT: a failed one returns from the test, and destroying a thread that
  // is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled)) << res.error().message();
}

TEST(HttpClient, BrokenReplies) {
  struct Case {
    const char* name;
    TlsServer::Reply reply;
    const char* why;  // the end of the error text
  };
  // In the last case the status line arrives whole, yet there is no response to return, because
  // the header never ends.
  const Case cases[] = {
      {"closed without a reply", Raw(""), ": stream truncated"},  // no TLS close_notify
      {"not HTTP", Raw("SSH-2.0-OpenSSH\r\n\r\n"), ": bad version"},
      {"header cut short", Raw("HTTP/1.1 200 OK\r\nContent-Le"), ": stream truncated"},
  };
  for (const auto& c : cases) {
    TlsServer server([&](const TlsServer::Request&) { return c.reply; });
    auto res = ExchangeSync(Cancellation(), Post(server.URL(), "{}"), Opts());
    ASSERT_FALSE(res) << c.name;
    const std::string msg = res.error().message();
    // The exchange and the cause, not a time-out or a failure of some other step.
    EXPECT_EQ(msg.rfind("Post \"" + server.URL() + "\": ", 0), 0u) << c.name << ": " << msg;
    EXPECT_TRUE(msg.ends_with(c.why)) << c.name << ": " << msg;
  }
}

TEST(HttpClient, PlainHttp) {
  TlsServer server({.tls = false}, [](const TlsServer::Request&) { return Body("plain"); });
  auto res = ExchangeSync(Cancellation(), Post(server.URL(), ""), Opts());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "plain");
  // An empty body is still announced with an explicit length of 0.
  EXPECT_EQ(server.requests().at(0).Header("Content-Length").value_or(""), "0");
}

TEST(ValidateRequest, RefusesWhatCannotBeCarried) {
  struct Case {
    const char* name;
    HttpRequest req;
    bool ok;
  };
  // Takes a valid request and lets `f` change it, so a refusal can be put down to that one change.
  auto with = [](auto f) {
    HttpRequest r = Post("https://cloud.example.com/api/x", "{}");
    f(r);
    return r;
  };
  const Case cases[] = {
      {"good", with([](HttpRequest&) {}), true},
      {"method with a space", with([](HttpRequest& r) { r.method = "PO ST"; }), false},
      {"empty method", with([](HttpRequest& r) { r.method = ""; }), false},
      {"header value with CR LF", with([](HttpRequest& r) {
         // Written out as is, this value would end its line and start a second header.
         r.headers = {{"X-A", "1\r\nX-Injected: 2"}};
       }),
       false},
      {"header value with NUL", with([](HttpRequest& r) {
         // The explicit length keeps the NUL: built from the literal alone, the string would stop
         // at "a" and be valid.
         r.headers = {{"X-A", std::string("a\0b", 3)}};
       }),
       false},
      {"header name with a colon", with([](HttpRequest& r) {
         // A colon ends the name on the wire, so this would be read as header X with the value "A:
         // 1".
         r.headers = {{"X:A", "1"}};
       }),
       false},
      {"header value with a tab", with([](HttpRequest& r) {
         // HTTP allows a tab inside a field value, so control characters cannot all be refused
         // alike.
         r.headers = {{"X-A", "a\tb"}};
       }),
       true},
      {"other scheme", with([](HttpRequest& r) { r.url = "ftp://cloud.example.com/x"; }), false},
      {"not a URL", with([](HttpRequest& r) { r.url = "cloud example"; }), false},
      {"no host", with([](HttpRequest& r) { r.url = "https:///x"; }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateRequest(c.req).has_value(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace edge::net
