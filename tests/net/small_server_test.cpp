// The small read-only server: bounded header, no bodies, a deadline for an idle or slow
// client, a cap on connections, keep-alive, HEAD without a body, and Close.
#include "net/small_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <thread>

namespace edge::net {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// A blocking loopback client; every read is bounded by a 10-second time-out.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until `until` appears in what was read, or the peer closes (or the time-out).
  std::string ReadUntil(std::string_view until) {
    char buf[4096];
    while (got_.find(until) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = n == 0;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Everything until the peer closes; true in closed() when it did (not a time-out).
  std::string ReadAll() { return ReadUntil(std::string(1, '\0') + "never"); }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

class SmallServerTest : public ::testing::Test {
 protected:
  void Start(SmallServerOptions o = {}) {
    server_ = std::make_unique<SmallServer>(ioc_, o);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    server_->Serve([this](const SmallRequest& r) {
      ++served_;
      SmallResponse res{http::status::ok, 11};
      res.set(http::field::content_type, "text/plain");
      res.body() = "you asked for " + r.target + "\n";
      return res;
    });
    port_ = server_->local().port();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();  // ends once every connection is gone
  }
  bool WaitConnections(size_t n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (server_->connections() != n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  boost::asio::io_context ioc_;
  std::unique_ptr<SmallServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::atomic<int> served_{0};
};

TEST_F(SmallServerTest, KeepAliveAndHeadWithoutBody) {
  Start();
  Client c(port_);
  ASSERT_TRUE(
      c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string all = c.ReadAll();
  EXPECT_TRUE(c.closed());
  EXPECT_NE(all.find("Content-Length: 17\r\n\r\nyou asked for /a\n"), std::string::npos) << all;
  // The HEAD answer has the length of its body but none of it: the next answer follows.
  EXPECT_NE(all.find("Content-Length: 17\r\n\r\nHTTP/1.1 200 OK"), std::string::npos) << all;
  EXPECT_EQ(all.find("you asked for /b"), std::string::npos);
  EXPECT_NE(all.find("you asked for /c\n"), std::string::npos);
  EXPECT_EQ(served_, 3);
}

TEST_F(SmallServerTest, RefusesBadRequestsWith400AndCloses) {
  SmallServerOptions o;
  o.headerLimit = 1024;
  Start(o);
  const std::string cases[] = {
      "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
      "GET /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "NOT A REQUEST\r\n\r\n",
  };
  for (const std::string& req : cases) {
    Client c(port_);
    ASSERT_TRUE(c.Send(req));
    const std::string got = c.ReadAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << req.substr(0, 40) << got;
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(served_, 0);
}

TEST_F(SmallServerTest, AnIdleOrSlowClientIsCutAtTheHeaderDeadline) {
  SmallServerOptions o;
  o.headerTimeout = 200ms;
  Start(o);
  Client idle(port_);
  Client slow(port_);
  ASSERT_TRUE(slow.Send("GET /x HTTP/1.1\r\n"));  // and never the rest
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.ReadAll(), "");
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(slow.ReadAll(), "");
  EXPECT_TRUE(slow.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(WaitConnections(0));
}

TEST_F(SmallServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  SmallServerOptions o;
  o.maxConnections = 2;
  Start(o);
  auto a = std::make_unique<Client>(port_);
  Client b(port_);
  ASSERT_TRUE(WaitConnections(2));
  Client over(port_);
  ASSERT_TRUE(over.connected());
  EXPECT_EQ(over.ReadAll(), "");
  EXPECT_TRUE(over.closed());
  a.reset();  // a slot frees
  ASSERT_TRUE(WaitConnections(1));
  Client next(port_);
  ASSERT_TRUE(next.Send("GET /n HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(next.ReadAll().find("you asked for /n"), std::string::npos);
}

TEST_F(SmallServerTest, CloseCutsOpenConnections) {
  Start();
  Client c(port_);
  ASSERT_TRUE(WaitConnections(1));
  server_->Close();
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(c.closed());
  Client after(port_);
  EXPECT_FALSE(after.connected() && after.Send("GET / HTTP/1.1\r\n\r\n") &&
               !after.ReadAll().empty());
}

TEST_F(SmallServerTest, ListenTakesOnlyAnIPLiteral) {
  SmallServer s(ioc_, {});
  auto r = s.Listen("example.invalid:80");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "listen tcp example.invalid:80: address example.invalid: not an IP address");
  EXPECT_TRUE(s.Listen("localhost:0"));
  EXPECT_TRUE(s.local().address().is_loopback());
}

}  // namespace
}  // namespace edge::net
