// The fake cloud's TLS mode: the same server behind a TLS front, verified with the
// certificate authority the test made, refusing plain connections, and stopping promptly
// while a TLS connection is still open.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "net/http_client.h"
#include "support/fake_cloud.h"
#include "support/test_cert.h"

namespace edge::fake {
namespace {

using namespace std::chrono_literals;

FakeCloud::Options TlsOptions(const testing::TestCert& cert) {
  FakeCloud::Options o;
  o.tls_cert_pem = cert.cert_pem;
  o.tls_key_pem = cert.key_pem;
  return o;
}

Result<net::HttpResponse> Activate(const std::string& base, const std::string& ca) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/edge_agent/activate";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"code":"c1"})";
  net::HttpClientOptions o;
  o.timeout = 10s;
  o.dial.extra_ca_pem = ca;
  return net::ExchangeSync(Cancellation(), req, o);
}

TEST(FakeCloudTls, ServesVerifiedHttpsAndRecordsAsWithoutIt) {
  const auto cert = testing::MakeTestCert();
  FakeCloud cloud(TlsOptions(cert));
  ASSERT_TRUE(cloud.running());
  const std::string port = std::to_string(cloud.port());
  EXPECT_EQ(cloud.url(), "https://127.0.0.1:" + port);
  EXPECT_EQ(cloud.channel_url(), "wss://127.0.0.1:" + port + "/api/edge_agent/channel");

  auto ok = Activate(cloud.url(), cert.ca_pem);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(ok->body.find("\"agent_key\":\"agent-1\""), std::string::npos);
  ASSERT_TRUE(cloud.WaitForActivateRequests(1, 5s));
  EXPECT_EQ(cloud.ActivateRequests()[0].body, R"({"code":"c1"})");

  // Another authority's certificate is not trusted; plain HTTP gets no answer.
  EXPECT_FALSE(Activate(cloud.url(), testing::MakeTestCert().ca_pem));
  EXPECT_FALSE(Activate("http://127.0.0.1:" + port, ""));
  EXPECT_EQ(cloud.ActivateRequests().size(), 1u);
}

TEST(FakeCloudTls, StopCutsOpenConnectionsAndRestartKeepsThePort) {
  const auto cert = testing::MakeTestCert();
  FakeCloud cloud(TlsOptions(cert));
  const uint16_t port = cloud.port();
  // A connection that never finishes its handshake must not hold Stop up.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket idle(ioc);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const auto t0 = std::chrono::steady_clock::now();
  cloud.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(cloud.running());
  ASSERT_TRUE(cloud.Start());
  EXPECT_EQ(cloud.port(), port);
  auto again = Activate(cloud.url(), cert.ca_pem);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, 200);
}

}  // namespace
}  // namespace edge::fake
