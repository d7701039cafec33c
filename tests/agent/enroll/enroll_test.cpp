/*
 * Runs the enrollment exchange against a local TLS server and a real store in a fresh directory,
 * then checks the request, the stored state, the error text and the printed notice. A test first
 * calls Serve or ServeReply, which point the configuration and the trusted CA at a new server,
 * then Run, and then reads the server's requests, Stored and Notice. Each Serve replaces the
 * server, so its request count starts again at zero, while the store and the notice file last for
 * the whole test. The tests at the end call localIP directly, without the fixture.
 */
#include "agent/enroll/enroll.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "base/ip.h"
#include "base/url.h"
#include "net/http_client.h"
#include "proto/messages.h"
#include "store/store.h"
#include "support/connect_proxy.h"
#include "support/test_cert.h"
#include "support/tls_server.h"

// Designated initializers name only the options a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace edge::agent {
namespace {

using namespace std::chrono_literals;
using edge::testing::ConnectProxy;
using edge::testing::MakeTestCert;
using edge::testing::Raw;
using edge::testing::TlsServer;

TlsServer::Reply Reply(int status, std::string body) {
  TlsServer::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}
// The key in this reply decides whether a run changes the identity: over a seeded "ak-old" it is a
// new client, over a seeded "ak-new" the same one.
const char* kGood =
    R"({"agent_key":"ak-new","token":"tok-1","cred_version":3,"not_after":1900000000})";

// A store in a fresh directory, a configuration pointing at a local TLS server whose
// certificate the exchange trusts, and a file that collects the notice.
class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/enroll-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto st = store::Open(dir_ + "/state.db");
    ASSERT_TRUE(st) << st.error().message();
    st_ = std::move(*st);
    cfg_.DataDir = dir_;
    cfg_.EventRetentionDays = 30;
    opts_.timeout = 5s;
    // Explicit empty settings: a test starts without a proxy and names one itself if it needs it.
    opts_.dial.proxy = net::ProxySettings{};
    // Tests never look up a name: the local address is found for loopback literals only.
    opts_.local_ip = [this](std::string_view url) {
      // Counted before the check, so that a test can prove the hook was not called at all.
      ++localIPCalls_;
      auto u = ParseURL(url);
      auto ip = u ? ParseIP(u->host) : std::nullopt;
      // A host that is not a loopback literal fails the test and gets an empty address, and the
      // real localIP is not called for it.
      if (!ip || !ip->IsLoopback()) {
        ADD_FAILURE() << "the local address was looked for with " << url;
        return std::string();
      }
      return localIP(url);
    };
    // The system removes this file by itself once it is closed.
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after SetUp stopped at a failed assertion, when the file may not have
    // been opened.
    if (out_) std::fclose(out_);
    server_.reset();
    // The store is closed before its directory is deleted.
    st_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the server with this handler and points the configuration at it.
  void Serve(TlsServer::Handler h, TlsServer::Options o = {}) {
    server_.reset();
    server_.emplace(std::move(o), std::move(h));
    // The URL carries the new server's port and, unless the options name a certificate, the CA is
    // new as well. Both must be set again on every call.
    cfg_.ServerURL = server_->URL();
    opts_.dial.extra_ca_pem = server_->cert().ca_pem;
  }
  void ServeReply(TlsServer::Reply r) {
    Serve([r](const TlsServer::Request&) { return r; });
  }

  // Passes a fresh Cancellation that nobody cancels; a test of cancelling calls Activate itself.
  Result<store::Credentials> Run(std::string_view code = "CODE-1") {
    return Activate(Cancellation(), *st_, code, cfg_, out_, opts_);
  }

  // Returns all that was written since SetUp, not just by the last Run: the file is read from its
  // start and never emptied.
  std::string Notice() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, out_)) s.append(buf, n);
    return s;
  }
  // A store error is reported as a test failure and then looks like an empty store. An empty
  // result without such a failure means that no credentials are saved.
  std::optional<store::Credentials> Stored() {
    auto c = st_->Credentials();
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : std::nullopt;
  }
  // Leaves all that an activation may have to keep or drop: credentials with a previous token, a
  // pushed configuration and a suspension. A failed assertion in here ends only this helper, not
  // the calling test.
  void SeedIdentity(const std::string& key) {
    store::Credentials old;
    old.ServerURL = "https://old.example";
    old.AgentKey = key;
    old.Token = "tok-old";
    old.CredVersion = 1;
    old.PrevToken = "tok-older";
    old.PrevCredVersion = 1;
    ASSERT_TRUE(st_->SaveCredentials(old));
    proto::Config pushed;
    pushed.ConfigVersion = 7;
    pushed.State = "active";
    ASSERT_TRUE(st_->SaveConfig(pushed));
    ASSERT_TRUE(st_->Suspend("auth_failed", std::chrono::system_clock::now()));
  }
  // The key names the client the event belongs to, which is what the notice about a former
  // client's events goes by.
  void QueueEvent(const std::string& key, const std::string& id) {
    proto::Event ev;
    ev.EventID = id;
    ev.DeviceID = 1;
    ev.ReceivedAt = 1;
    ASSERT_TRUE(st_->EnqueueEvent(key, 0, ev));
  }

  std::string dir_;
  std::unique_ptr<store::Store> st_;
  config::Config cfg_;
  ActivateOptions opts_;
  std::FILE* out_ = nullptr;
  // Optional, so that a test can replace the server or take it away before the exchange.
  std::optional<TlsServer> server_;
  // Counts only calls through the hook set in SetUp; tests that install their own hook leave it
  // unchanged.
  int localIPCalls_ = 0;
};

TEST_F(EnrollTest, SendsTheRequestAndStoresTheCredentials) {
  ServeReply(Reply(200, kGood));
  // The outer spaces and the line feed must go, while the dashes inside the code stay.
  auto creds = Run("  ABCD-EFGH-JKLM-NPQR \n");
  ASSERT_TRUE(creds) << creds.error().message();

  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/edge_agent/activate");
  EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/json");
  // The body is compared as text, so the order of the members, the version and the platform string
  // are all fixed by this test and must be changed here together with the code.
  EXPECT_EQ(reqs[0].body, R"({"code":"ABCD-EFGH-JKLM-NPQR","agent_version":"0.3.1",)"
                          R"("platform":"windows/amd64","lan_ip":"127.0.0.1"})");

  EXPECT_EQ(creds->AgentKey, "ak-new");
  EXPECT_EQ(creds->Token, "tok-1");
  EXPECT_EQ(creds->CredVersion, 3);
  EXPECT_EQ(creds->NotAfter, 1900000000);
  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ServerURL, cfg_.ServerURL);
  EXPECT_EQ(stored->AgentKey, "ak-new");
  EXPECT_EQ(stored->Token, "tok-1");
  EXPECT_EQ(stored->PrevToken, "");
  EXPECT_EQ(Notice(), "");
}

TEST_F(EnrollTest, CodeIsTrimmedOfWhiteSpace) {
  ServeReply(Reply(200, kGood));
  // Only the ends are trimmed: "A 1" keeps its inner space. A code of nothing but white space is
  // still sent, as an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"  A1  ", "A1"},
      {"A1\r\n", "A1"},
      {"\tA1\v\f", "A1"},
      {"\xe3\x80\x80"
       "A1\xc2\xa0",
       "A1"},  // ideographic and no-break spaces
      {"A 1", "A 1"},
      {" ", ""},
  };
  for (const auto& [code, sent] : cases) {
    ASSERT_TRUE(Run(code));
  }
  auto reqs = server_->requests();
  // One server answers all the runs, so request i belongs to case i. The count makes sure that the
  // index below stays in range.
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto body = boost::json::parse(reqs[i].body).as_object();
    EXPECT_EQ(body["code"].as_string(), cases[i].second) << Quote(cases[i].first);
  }
}

TEST_F(EnrollTest, LanIPKeyIsPresentWhenEmpty) {
  ServeReply(Reply(200, kGood));
  // Stands for a machine whose address cannot be found: the member must then be sent as an empty
  // string and not left out.
  opts_.local_ip = [](std::string_view) { return std::string(); };
  ASSERT_TRUE(Run());
  EXPECT_EQ(server_->requests().at(0).body,
            R"({"code":"CODE-1","agent_version":"0.3.1","platform":"windows/amd64","lan_ip":""})");
}

TEST_F(EnrollTest, TrailingSlashesOfTheServerURLAreDropped) {
  ServeReply(Reply(200, kGood));
  const std::string base = server_->URL();
  // Slashes are dropped only at the end of the configured URL; a path such as /cloud stays in
  // front of the API path.
  const std::pair<std::string, std::string> cases[] = {
      {base + "/", "/api/edge_agent/activate"},
      {base + "///", "/api/edge_agent/activate"},
      {base + "/cloud/", "/cloud/api/edge_agent/activate"},
      {base + "/cloud", "/cloud/api/edge_agent/activate"},
  };
  for (const auto& [url, target] : cases) {
    cfg_.ServerURL = url;
    ASSERT_TRUE(Run()) << url;
    // The server is shared by the cases, so the last request is the one just made.
    EXPECT_EQ(server_->requests().back().target, target) << url;
    EXPECT_EQ(Stored()->ServerURL, url) << "stored as configured";
  }
}

TEST_F(EnrollTest, UntrustedCertificateFailsUnlessInsecureIsAllowed) {
  ServeReply(Reply(200, kGood));
  // The server keeps its certificate; only the trust in its CA is taken away.
  opts_.dial.extra_ca_pem.clear();
  auto r = Run();
  ASSERT_FALSE(r);
  const std::string prefix = "连接 " + cfg_.ServerURL + " 失败: ";
  EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(Stored());
  // Verification fails during the handshake, before the request with the activation code is sent.
  EXPECT_TRUE(server_->requests().empty());

  // The CA is still missing, so this switch alone makes the second run succeed.
  cfg_.AllowInsecureServer = true;
  auto ok = Run();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Stored()->AgentKey, "ak-new");
}

TEST_F(EnrollTest, RefusalsCarryTheStatusAndTheServersReason) {
  const std::string long_reason(5000, 'x');
  // The member name matches in any letter case, as "ERROR" shows, and a value that is not a string
  // counts as no reason. The 201 fails although its body is a complete identity.
  const struct {
    TlsServer::Reply reply;
    std::string want;
  } cases[] = {
      {Reply(403, R"({"error":"激活码已失效","code":"expired"})"),
       "激活失败(HTTP 403): 激活码已失效"},
      {Reply(400, R"({"ERROR":"bad <code>"})"), "激活失败(HTTP 400): bad <code>"},
      {Reply(500, "<html>Internal Server Error</html>"), "激活失败(HTTP 500): "},
      {Reply(502, R"({"error":5})"), "激活失败(HTTP 502): "},
      {Reply(404, ""), "激活失败(HTTP 404): "},
      // Only the first 4096 bytes are read, so a longer reason does not decode.
      {Reply(409, R"({"error":")" + long_reason + R"("})"), "激活失败(HTTP 409): "},
      {Reply(201, kGood), "激活失败(HTTP 201): "},
  };
  for (const auto& c : cases) {
    ServeReply(c.reply);
    auto r = Run();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(Stored()) << c.want;
  }
}

TEST_F(EnrollTest, InvalidSuccessRepliesStoreNothing) {
  // An existing identity gives a failed run something to damage: each case must leave all of it as
  // it was.
  SeedIdentity("ak-old");
  // With 5000 spaces inside a string, the closing quote and brace lie beyond the first 4096 bytes,
  // so the part that is read is not complete JSON.
  const std::string pad(5000, ' ');
  const struct {
    const char* name;
    TlsServer::Reply reply;
  } cases[] = {
      {"not JSON", Reply(200, "<html>hello</html>")},
      {"empty", Reply(200, "")},
      {"null", Reply(200, "null")},
      {"an array", Reply(200, "[]")},
      {"no token", Reply(200, R"({"agent_key":"ak-new","cred_version":3})")},
      {"empty token", Reply(200, R"({"agent_key":"ak-new","token":""})")},
      {"no agent_key", Reply(200, R"({"token":"tok-1"})")},
      {"wrong type", Reply(200, R"({"agent_key":"ak-new","token":"t","cred_version":"3"})")},
      {"fraction", Reply(200, R"({"agent_key":"ak-new","token":"t","cred_version":3.5})")},
      {"longer than 4096 bytes",
       Reply(200, R"({"agent_key":"ak-new","token":"t","pad":")" + pad + R"("})")},
      {"cut short", Raw("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"agent_key\":\"ak-new\"")},
      {"stalled", Raw("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"agent_key\"", true)},
  };
  for (const auto& c : cases) {
    // A short limit for the stalled body only: under a sanitizer on a loaded machine the
    // TLS handshake alone can take half a second.
    opts_.timeout = std::string_view(c.name) == "stalled" ? 500ms : 10s;
    ServeReply(c.reply);
    auto r = Run();
    ASSERT_FALSE(r) << c.name;
    // Once a 200 header has arrived, a body that breaks off or stalls is an invalid reply too, not
    // a connection failure. Compare ServerThatNeverAnswersFailsAtTheTimeLimit, where no header
    // comes.
    EXPECT_EQ(r.error().message(), "激活响应无效") << c.name;
    auto stored = Stored();
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->AgentKey, "ak-old") << c.name;
    EXPECT_EQ(stored->Token, "tok-old") << c.name;
    // The first dereference opens the store's result; what is left is an optional that is true
    // while a value is stored.
    EXPECT_TRUE(*st_->Config()) << c.name << ": pushed configuration kept";
    EXPECT_TRUE(*st_->Suspension()) << c.name << ": suspension kept";
  }
}

TEST_F(EnrollTest, ReplyIsDecodedFromItsFirst4096Bytes) {
  // A reply of exactly 4096 bytes, or a longer one whose first 4096 bytes hold the whole
  // object, is accepted.
  std::string exact = R"({"agent_key":"ak-new","token":"t","pad":")";
  // The opening text is 41 bytes and the closing quote and brace are 2, so 4053 fill characters
  // bring the body to 4096.
  exact += std::string(4096 - exact.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 4096u);
  // The object ends well before the limit and only spaces are cut off, so what is read still
  // decodes.
  const std::string padded = std::string(kGood) + std::string(6000, ' ');
  for (const std::string& body : {exact, padded}) {
    ServeReply(Reply(200, body));
    auto r = Run();
    EXPECT_TRUE(r) << r.error().message();
  }
}

TEST_F(EnrollTest, ServerThatNeverAnswersFailsAtTheTimeLimit) {
  // Sends nothing and keeps the connection open, so only the time limit can end the exchange.
  Serve([](const TlsServer::Request&) { return Raw("", /*hang=*/true); });
  opts_.timeout = 300ms;
  auto r = Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("连接 " + cfg_.ServerURL + " 失败: ", 0), 0u)
      << r.error().message();
  // The readable text wraps the cause, and Is must still find the timeout inside it.
  EXPECT_TRUE(Is(r.error(), net::ErrTimeout)) << r.error().message();
  EXPECT_FALSE(Stored());
}

TEST_F(EnrollTest, NoConnection) {
  ServeReply(Reply(200, kGood));
  // The configuration keeps the old URL, so the client dials a port that has just been closed.
  server_.reset();  // nothing listens there any more
  auto r = Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("连接 " + cfg_.ServerURL + " 失败: ", 0), 0u)
      << r.error().message();
  EXPECT_FALSE(Stored());
}

TEST_F(EnrollTest, CancelledBeforeTheExchange) {
  ServeReply(Reply(200, kGood));
  Cancellation ctx;
  // Cancelled before the call: the server would answer with a good reply, so stored credentials
  // would mean that the cancellation was ignored.
  ctx.Cancel();
  auto r = Activate(ctx, *st_, "CODE", cfg_, out_, opts_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), net::ErrCanceled)) << r.error().message();
  EXPECT_FALSE(Stored());
}

// Refused before anything is looked up: the local address is never searched for.
TEST_F(EnrollTest, RequestThatCannotBeBuiltIsReturnedUnchanged) {
  // These errors come without the "connection failed" text in front, since no connection was
  // tried. The second one quotes the URL with the API path already joined to it.
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://cloud.example.com", "unsupported protocol scheme \"ftp\""},
      {"https://cloud.example.com:abc",
       "parse \"https://cloud.example.com:abc/api/edge_agent/activate\": invalid port \":abc\" "
       "after host"},
  };
  for (const auto& [url, want] : cases) {
    cfg_.ServerURL = url;
    auto r = Run();
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_EQ(localIPCalls_, 0);
  EXPECT_FALSE(Stored());
}

TEST_F(EnrollTest, NewIdentityWithQueuedEventsPrintsTheNoticeAndDropsTheConfig) {
  SeedIdentity("ak-old");
  QueueEvent("ak-old", "e1");
  QueueEvent("ak-old", "e2");
  QueueEvent("ak-new", "e3");  // already the new key's: not an orphan
  cfg_.EventRetentionDays = 12;
  ServeReply(Reply(200, kGood));
  auto r = Run();
  ASSERT_TRUE(r) << r.error().message();
  // Of the three queued events only e1 and e2 belong to "ak-old", hence 2; the 12 is the retention
  // set above.
  EXPECT_EQ(Notice(),
            "注意:本机有 2 条属于原客户端(ak-old)的事件,不会经新客户端上传;保留 12 "
            "天后自动清理,需要时请联系管理员人工处置\n");
  EXPECT_FALSE(*st_->Config());
  EXPECT_FALSE(*st_->Suspension());
  auto stored = Stored();
  EXPECT_EQ(stored->AgentKey, "ak-new");
  EXPECT_EQ(stored->PrevToken, "");
  // The notice only reports: the former client's events stay queued next to the new one's, 2 + 1 =
  // 3.
  EXPECT_EQ(st_->EventStats()->Count, 3) << "the queue itself is left alone";
}

TEST_F(EnrollTest, NewIdentityWithoutOldEventsPrintsNothing) {
  SeedIdentity("ak-old");
  ServeReply(Reply(200, kGood));
  ASSERT_TRUE(Run());
  EXPECT_EQ(Notice(), "");
  // The configuration and the suspension go because the key changed, whether or not events were
  // queued.
  EXPECT_FALSE(*st_->Config());
  EXPECT_FALSE(*st_->Suspension());
}

TEST_F(EnrollTest, SameIdentityKeepsTheConfigAndLiftsTheSuspension) {
  // The seeded key equals the one in the reply, so this run renews an identity and does not
  // replace it.
  SeedIdentity("ak-new");
  QueueEvent("ak-new", "e1");
  ServeReply(Reply(200, kGood));
  ASSERT_TRUE(Run());
  EXPECT_EQ(Notice(), "");
  auto pushed = *st_->Config();
  ASSERT_TRUE(pushed);
  // The pushed configuration belongs to the client and survives a renewal, whereas the suspension
  // is lifted either way.
  EXPECT_EQ(pushed->ConfigVersion, 7);
  EXPECT_FALSE(*st_->Suspension());
  auto stored = Stored();
  EXPECT_EQ(stored->Token, "tok-1");
  EXPECT_EQ(stored->PrevToken, "") << "a leftover previous token is dropped";
  EXPECT_EQ(stored->PrevCredVersion, 0);
}

TEST_F(EnrollTest, StoreErrorIsReturned) {
  ServeReply(Reply(200, kGood));
  ASSERT_TRUE(st_->Close());
  auto r = Run();
  ASSERT_FALSE(r);
  // The store's error comes through as it is, with no activation text in front.
  EXPECT_EQ(r.error().message(), "store: closed");
}

TEST_F(EnrollTest, GoesThroughTheProxyForARemoteServer) {
  // The proxy ends every tunnel on 127.0.0.1, so "cloud.test" needs no name lookup; the
  // local address is fixed for the same reason.
  TlsServer::Options o;
  // The certificate must carry the name in the URL, because the client verifies the server's name
  // through the tunnel as well.
  o.cert = MakeTestCert({"cloud.test"}, {});
  Serve([](const TlsServer::Request&) { return Reply(200, kGood); }, o);
  ConnectProxy proxy;
  const std::string target = "cloud.test:" + std::to_string(server_->port());
  cfg_.ServerURL = "https://" + target + "/";
  // The no_proxy entry names a different host and so must not exempt this one.
  opts_.dial.proxy = net::ProxySettings{.https_proxy = proxy.URL(), .no_proxy = "other.test"};
  opts_.local_ip = [](std::string_view) { return std::string("192.0.2.10"); };
  auto r = Run();
  ASSERT_TRUE(r) << r.error().message();
  auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  // The proxy is given the name and not an address, so resolving it is left to the proxy.
  EXPECT_EQ(tunnels[0].target, target);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/edge_agent/activate");
  EXPECT_NE(reqs[0].body.find(R"("lan_ip":"192.0.2.10")"), std::string::npos);
}

TEST_F(EnrollTest, LoopbackServerIsNeverProxied) {
  ServeReply(Reply(200, kGood));
  ConnectProxy proxy;
  opts_.dial.proxy = net::ProxySettings{.https_proxy = proxy.URL()};
  ASSERT_TRUE(Run());
  // The proxy is configured but must not see even a connection; the one request below shows that
  // the server was reached directly.
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(server_->requests().size(), 1u);
}

// ---- redirects ---------------------------------------------------------------------

TlsServer::Reply Redirect(int status, std::string location) {
  TlsServer::Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// 307 and 308 repeat the POST with its body; 301, 302 and 303 turn it into a GET
// without body (nor Content-Type), as a standard HTTP client does.
TEST_F(EnrollTest, RedirectsAreFollowedWithTheMethodTheirStatusAsks) {
  const struct {
    int status;
    bool repeats;
  } cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  for (const auto& c : cases) {
    const int status = c.status;
    // Only the API path redirects. Any other target gets the good reply, so a second request ends
    // the chain.
    Serve([status](const TlsServer::Request& req) {
      if (req.target == "/api/edge_agent/activate") return Redirect(status, "/v2/activate");
      return Reply(200, kGood);
    });
    auto r = Run("CODE-7");
    ASSERT_TRUE(r) << status << ": " << r.error().message();
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 2u) << status;
    EXPECT_EQ(reqs[1].target, "/v2/activate") << status;
    if (c.repeats) {
      EXPECT_EQ(reqs[1].method, "POST") << status;
      // The body is repeated byte for byte, so the activation code reaches the second address as
      // well.
      EXPECT_EQ(reqs[1].body, reqs[0].body) << status;
      EXPECT_NE(reqs[1].body.find(R"("code":"CODE-7")"), std::string::npos) << status;
      EXPECT_EQ(reqs[1].Header("Content-Type").value_or(""), "application/json") << status;
    } else {
      EXPECT_EQ(reqs[1].method, "GET") << status;
      EXPECT_EQ(reqs[1].body, "") << status;
      EXPECT_FALSE(reqs[1].Header("Content-Type")) << status;
      // A GET without a body may leave the length out or send 0; both are accepted.
      EXPECT_EQ(reqs[1].Header("Content-Length").value_or("0"), "0") << status;
    }
    EXPECT_EQ(Stored()->AgentKey, "ak-new") << status;
  }
}

// A Location is resolved against the address that answered; an absolute one may name
// another server, which is verified like the first.
TEST_F(EnrollTest, RedirectTargetsAreResolvedAgainstTheAnsweringAddress) {
  // All servers here share one certificate, so the CA that Serve installs also covers the second
  // server.
  const auto cert = MakeTestCert();
  TlsServer::Options o;
  o.cert = cert;
  TlsServer other(o, [](const TlsServer::Request&) { return Reply(200, kGood); });
  // Cutting off "https:" leaves "//host:port", a reference that takes its scheme from the address
  // that answered.
  const std::string otherAuthority = other.URL().substr(std::string("https:").size());
  // A relative path replaces the last segment, "../" climbs one level further, dot segments are
  // folded, and a bare query keeps the whole path. The fragment is not sent to the server.
  const std::pair<std::string, std::string> cases[] = {
      {"v2?x=1", "/api/edge_agent/v2?x=1"},     {"../up", "/api/up"},    {"/a/./b/../c", "/a/c"},
      {"?q=1", "/api/edge_agent/activate?q=1"}, {"/frag#part", "/frag"},
  };
  for (const auto& [loc, want] : cases) {
    Serve(
        [loc](const TlsServer::Request& req) {
          if (req.method == "POST" && req.target == "/api/edge_agent/activate") {
            return Redirect(307, loc);
          }
          return Reply(200, kGood);
        },
        o);
    auto r = Run();
    ASSERT_TRUE(r) << loc << ": " << r.error().message();
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 2u) << loc;
    EXPECT_EQ(reqs[1].target, want) << loc;
  }
  for (const std::string& loc : {other.URL() + "/elsewhere", otherAuthority + "/elsewhere"}) {
    Serve([loc](const TlsServer::Request&) { return Redirect(308, loc); }, o);
    auto r = Run();
    ASSERT_TRUE(r) << loc << ": " << r.error().message();
    EXPECT_EQ(server_->requests().size(), 1u);
  }
  auto reqs = other.requests();
  // This server lives through both rounds of the loop, so it has one request from each form of the
  // address.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/elsewhere");
  EXPECT_EQ(reqs[0].method, "POST");
}

// Ten redirects are followed; the eleventh fails the exchange.
TEST_F(EnrollTest, AtMostTenRedirectsAreFollowed) {
  // The failing chain goes first: after the successful one the store would hold credentials and
  // the check that nothing is stored could not pass.
  for (const int hops : {11, 10}) {
    Serve([](const TlsServer::Request& req) {
      // Skips "/hop/"; stoi then reads the digits and stops at the question mark, if there is one.
      const int n = std::stoi(req.target.substr(std::string("/hop/").size()));
      if (n < 100) return Redirect(302, "/hop/" + std::to_string(n + 1));
      return Reply(200, kGood);
    });
    // The first hop is /hop/(100 - hops): after `hops` redirects the server answers 200.
    cfg_.ServerURL = server_->URL() + "/hop/" + std::to_string(100 - hops) + "?";
    auto r = Run();
    if (hops == 10) {
      ASSERT_TRUE(r) << r.error().message();
      // From /hop/90 to /hop/100 there are ten redirects and, with the first request, eleven
      // requests.
      EXPECT_EQ(server_->requests().size(), 11u);
    } else {
      ASSERT_FALSE(r);
      // Starting at /hop/89, ten redirects lead to /hop/99, whose own redirect is the eleventh.
      // The text still says Post, although a 302 has turned the later requests into GETs.
      EXPECT_EQ(r.error().message(), "连接 " + cfg_.ServerURL + " 失败: Post \"" + server_->URL() +
                                         "/hop/99\": stopped after 10 redirects");
      EXPECT_EQ(server_->requests().size(), 11u);
      EXPECT_FALSE(Stored());
    }
  }
}

// Never from https to plain http, not even with the insecure switch.
TEST_F(EnrollTest, RedirectFromHttpsToHttpIsRefused) {
  TlsServer::Options plain;
  plain.tls = false;
  // This server would answer with a good reply, so only the refusal itself can make the run fail.
  TlsServer http(plain, [](const TlsServer::Request&) { return Reply(200, kGood); });
  const std::string target = http.URL() + "/activate";
  for (const bool insecure : {false, true}) {
    Serve([target](const TlsServer::Request&) { return Redirect(307, target); });
    cfg_.AllowInsecureServer = insecure;
    auto r = Run();
    ASSERT_FALSE(r) << insecure;
    EXPECT_EQ(r.error().message(), "连接 " + cfg_.ServerURL + " 失败: Post \"" + cfg_.ServerURL +
                                       "/api/edge_agent/activate\": redirect to \"" + target +
                                       "\" refused: it leaves TLS");
  }
  // Connections are counted, not requests: the plain server must not even be dialled.
  EXPECT_EQ(http.connections(), 0);
  EXPECT_FALSE(Stored());
}

// Every hop is verified and proxied by the same rules as the first.
TEST_F(EnrollTest, RedirectedHopsUseTheSameTlsAndProxyRules) {
  // Another server whose certificate comes from a CA we do not trust.
  TlsServer untrusted([](const TlsServer::Request&) { return Reply(200, kGood); });
  const std::string bad = untrusted.URL() + "/x";
  // The CA set by Serve is that of the redirecting server only, so the first hop verifies and the
  // second must not.
  Serve([bad](const TlsServer::Request&) { return Redirect(307, bad); });
  auto r = Run();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos)
      << r.error().message();
  // A 307 would repeat the POST with the activation code, so it matters that the handshake fails
  // before anything is sent.
  EXPECT_TRUE(untrusted.requests().empty());
  cfg_.AllowInsecureServer = true;
  r = Run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(untrusted.requests().size(), 1u);

  // A loopback server is reached directly; the name it redirects to goes through the
  // proxy (which ends every tunnel on 127.0.0.1, so no name is looked up).
  cfg_.AllowInsecureServer = false;
  TlsServer::Options o;
  // One certificate serves both servers: the loopback address for the first hop and cloud.test for
  // the second. That way the single CA in the options is enough.
  o.cert = MakeTestCert({"localhost", "cloud.test"}, {"127.0.0.1"});
  TlsServer remote(o, [](const TlsServer::Request&) { return Reply(200, kGood); });
  const std::string remoteTarget = "cloud.test:" + std::to_string(remote.port());
  const std::string loc = "https://" + remoteTarget + "/activate";
  Serve([loc](const TlsServer::Request&) { return Redirect(302, loc); }, o);
  ConnectProxy proxy;
  opts_.dial.proxy = net::ProxySettings{.https_proxy = proxy.URL()};
  r = Run();
  ASSERT_TRUE(r) << r.error().message();
  auto tunnels = proxy.tunnels();
  // Exactly one tunnel: the choice between proxy and direct connection is made for each hop by its
  // own host, and the first hop is on loopback.
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, remoteTarget);
  ASSERT_EQ(remote.requests().size(), 1u);
  EXPECT_EQ(remote.requests()[0].method, "GET");
}

// A redirect without a Location, and the 3xx codes that are not redirects to follow,
// are answers in their own right.
TEST_F(EnrollTest, OtherThreeHundredsAreAnswers) {
  TlsServer::Reply noLocation;
  // No headers are set, so there is no Location to follow.
  noLocation.status = 302;
  const struct {
    TlsServer::Reply reply;
    std::string want;
  } cases[] = {
      {noLocation, "激活失败(HTTP 302): "},
      {Redirect(300, "/elsewhere"), "激活失败(HTTP 300): "},
      {Redirect(304, "/elsewhere"), "激活失败(HTTP 304): "},
      {Redirect(305, "/elsewhere"), "激活失败(HTTP 305): "},
  };
  for (const auto& c : cases) {
    ServeReply(c.reply);
    auto r = Run();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    // A single request proves that /elsewhere was not visited, even where a Location was given.
    EXPECT_EQ(server_->requests().size(), 1u) << c.want;
  }
}

// One time limit covers the whole chain.
TEST_F(EnrollTest, TheTimeLimitCoversEveryHop) {
  Serve([](const TlsServer::Request& req) {
    if (req.target == "/api/edge_agent/activate") return Redirect(307, "/slow");
    return Raw("", /*hang=*/true);
  });
  // Long enough for both hops' TLS handshakes under a sanitizer on a loaded machine.
  opts_.timeout = 2s;
  auto r = Run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), net::ErrTimeout)) << r.error().message();
  // Two requests show that the first hop was completed and that the time ran out while waiting for
  // the second.
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST(LocalIP, Table) {
  EXPECT_EQ(localIP("https://127.0.0.1:8443/x"), "127.0.0.1");
  EXPECT_EQ(localIP("https://127.0.0.1"), "127.0.0.1");     // port 443 assumed
  EXPECT_EQ(localIP("http://127.0.0.1"), "127.0.0.1");      // 443 whatever the scheme
  EXPECT_EQ(localIP("https://127.0.0.1:/x"), "127.0.0.1");  // an empty port too
  for (const char* bad :
       {"", "::not a url", "https://", "https:///path", "https://127.0.0.1:abc", "//127.0.0.1"}) {
    EXPECT_EQ(localIP(bad), "") << bad;
  }
}

TEST(LocalIP, IPv6LiteralWithoutPort) {
  // The brackets belong to the URL only and must not appear in the result. An empty string is
  // taken as a machine without IPv6 loopback, and the test is skipped.
  std::string got = localIP("https://[::1]");
  if (got.empty()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(got, "::1");
}

}  // namespace
}  // namespace edge::agent
