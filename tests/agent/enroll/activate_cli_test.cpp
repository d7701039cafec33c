// The `activate` subcommand end to end: the built binary against a local TLS server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "config/config.h"
#include "store/store.h"
#include "support/connect_proxy.h"
#include "support/run_binary.h"
#include "support/test_paths.h"
#include "support/tls_server.h"

namespace edge::agent {
namespace {

using namespace std::chrono_literals;
using edge::testing::ConnectProxy;
using edge::testing::TlsServer;

// Runs the built binary with args and extra environment variables.
edge::testing::RunResult RunBinary(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) {
  return edge::testing::RunBinary(EDGE_AGENT_BINARY, args, env);
}

class ActivateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/activate-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes config.json for this server; returns its path.
  std::string WriteConfig(const std::string& server_url) {
    config::Config cfg = config::Default();
    cfg.ServerURL = server_url;
    cfg.DataDir = dir_ + "/data";
    std::string path = dir_ + "/config.json";
    auto r = config::Save(path, cfg);
    EXPECT_TRUE(r) << r.error().message();
    return path;
  }
  // The CA of the server as a file, for SSL_CERT_FILE: the binary then verifies the
  // server through its ordinary trust-store path.
  std::string WriteCA(const TlsServer& server) {
    std::string path = dir_ + "/ca.pem";
    EXPECT_TRUE(WriteFile(path, server.cert().ca_pem, 0644));
    return path;
  }

  std::string dir_;
};

TlsServer::Reply Json(int status, std::string body) {
  TlsServer::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

TEST_F(ActivateCommand, EnrollsAndStoresTheCredentials) {
  TlsServer server([](const TlsServer::Request&) {
    return Json(200, R"({"agent_key":"ak-9","token":"t-9","cred_version":4,"not_after":5})");
  });
  ConnectProxy proxy;  // named in the environment, but the server is on loopback
  const std::string config = WriteConfig(server.URL() + "/");
  auto o = RunBinary({"activate", "-config", config, "-code", " WXYZ-2345 "},
                     {{"SSL_CERT_FILE", WriteCA(server)}, {"HTTPS_PROXY", proxy.URL()}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "激活成功:agent_key=ak-9 凭据版本=4\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(proxy.connections(), 0);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/edge_agent/activate");
  EXPECT_NE(reqs[0].body.find(R"("code":"WXYZ-2345")"), std::string::npos) << reqs[0].body;

  auto st = store::Open(dir_ + "/data/state.db");
  ASSERT_TRUE(st) << st.error().message();
  auto creds = (*st)->Credentials();
  ASSERT_TRUE(creds && *creds);
  EXPECT_EQ((*creds)->AgentKey, "ak-9");
  EXPECT_EQ((*creds)->ServerURL, server.URL() + "/");
}

TEST_F(ActivateCommand, UntrustedServerAndRefusalsAreReported) {
  TlsServer server([](const TlsServer::Request&) {
    return Json(403, R"({"error":"activation code expired"})");
  });
  const std::string config = WriteConfig(server.URL());
  // Without the CA the certificate does not verify.
  auto untrusted = RunBinary({"activate", "-config", config, "-code", "C"},
                             {{"SSL_CERT_FILE", dir_ + "/none.pem"}});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(untrusted.err.rfind("错误: 连接 " + server.URL() + " 失败: ", 0), 0u) << untrusted.err;

  auto refused = RunBinary({"activate", "-config", config, "-code", "C"},
                           {{"SSL_CERT_FILE", WriteCA(server)}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "错误: 激活失败(HTTP 403): activation code expired\n");
  EXPECT_EQ(refused.out, "");
}

TEST_F(ActivateCommand, FailsWhileAnotherProcessHoldsTheStore) {
  TlsServer server(
      [](const TlsServer::Request&) { return Json(200, R"({"agent_key":"ak","token":"t"})"); });
  const std::string config = WriteConfig(server.URL());
  const std::string db = dir_ + "/data/state.db";
  ASSERT_TRUE(MkdirAll(dir_ + "/data", 0700));

  // Another process opens the store and keeps it until its input ends. It is spawned, not
  // forked: the TLS server's thread already runs here.
  edge::testing::Process holder(EDGE_STORE_CHILD, {"hold", db});
  ASSERT_EQ(holder.ReadLine(30s).value_or("(nothing)"), "ok") << "the holder could not open it";

  auto o = RunBinary({"activate", "-config", config, "-code", "C"},
                     {{"SSL_CERT_FILE", WriteCA(server)}});
  holder.CloseInput();
  auto held = holder.Wait(30s);
  EXPECT_TRUE(held && WIFEXITED(*held) && WEXITSTATUS(*held) == 0) << "the holder failed";

  EXPECT_EQ(o.status, 1);
  const std::string prefix = "错误: open state " + db + ": ";
  const std::string suffix = "(客户端正在运行时请先停止服务再激活)\n";
  EXPECT_EQ(o.err.rfind(prefix, 0), 0u) << o.err;
  EXPECT_TRUE(o.err.ends_with(suffix)) << o.err;
  EXPECT_GT(o.err.size(), prefix.size() + suffix.size()) << "the store's error is shown";
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace edge::agent
