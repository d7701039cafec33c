// A full run of the binary at log_level "debug" (enrollment, a pushed configuration, a
// device request whose query and body carry secrets, an event, a credential rotation),
// after which no log line holds the bearer tokens or the agent key.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "config/config.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "support/fake_cloud.h"
#include "support/fake_device.h"
#include "support/fake_pusher.h"
#include "support/run_binary.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Three different strings, so that a match in the log tells which secret got there.
constexpr const char* kAgentKey = "AK-5d1f0c9e-agent-key";
constexpr const char* kToken = "TOK-91be07c4a3-first";
constexpr const char* kToken2 = "TOK-2f6e88d01b-rotated";

// A file that cannot be opened gives an empty string, not an error. The search for secrets would
// pass on such a string, which is why the test first asserts that expected lines are present.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Plays the cloud, the device and the event source around the real binary, and waits for the
// answer to each step before starting the next, so the code handling that step has run by the time
// the log is read. Both the log file and the captured console output are searched.
TEST(LogSecrets, AFullDebugRunLogsNoTokenAndNoAgentKey) {
  std::string tmpl = (fs::temp_directory_path() / "log_secrets.XXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl itself, so it needs a writable buffer.
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string config = dir + "/config.json";
  const std::string logFile = dir + "/agent.log";

  edge::fake::FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  // The activation reply is how the agent key and the first token reach the agent.
  cloud.SetActivateReply(edge::fake::HttpReply::Status(
      200, std::string(R"({"agent_key":")") + kAgentKey + R"(","token":")" + kToken +
               R"(","cred_version":1,"not_after":0})"));
  cloud.SetAutoReply(edge::fake::AckEvents());
  edge::fake::FakeDevice device(edge::fake::FakeDevice::Options{});

  edge::config::Config cfg = edge::config::Default();
  cfg.ServerURL = cloud.url();
  cfg.AllowInsecureServer = true;
  cfg.DataDir = dir + "/data";
  cfg.LogFile = logFile;
  cfg.LogLevel = "debug";
  // A free loopback port for the event listener.
  {
    // The probe is destroyed at the end of this block, before the agent starts and needs the port.
    // Port 0 would not do here, because the pusher below takes the port number from
    // cfg.EventListen.
    edge::fake::FakeDevice probe(edge::fake::FakeDevice::Options{});
    cfg.EventListen = "127.0.0.1:" + std::to_string(probe.port());
  }
  ASSERT_TRUE(edge::config::Save(config, cfg));
  auto act = edge::testing::RunBinary(
      EDGE_AGENT_BINARY, {"activate", "-config", config, "-code", "ABCD-EFGH-JKLM-NPQR"});
  ASSERT_EQ(act.status, 0) << act.err;

  // Declared outside the block so that the output is still there after the process object is gone.
  std::string console;
  {
    edge::testing::Process agent(EDGE_AGENT_BINARY, {"run", "-config", config});
    ASSERT_TRUE(agent.started());
    // The configuration can only be sent once the agent has connected and said hello.
    ASSERT_TRUE(cloud.WaitForFrame("hello", 30s));

    edge::proto::Config pushed;
    pushed.ConfigVersion = 1;
    pushed.State = "active";
    pushed.Devices = {{7, "127.0.0.1", device.port()}};
    // Taken before the send, so that the wait below counts only a config_ack that arrived after
    // this point.
    const size_t from = cloud.frame_count();
    ASSERT_TRUE(cloud.SendText(*edge::proto::Encode(edge::proto::kTypeConfig, pushed)));
    ASSERT_EQ(cloud
                  .WaitForFrames(
                      [&](const edge::fake::Frame& f) {
                        return f.index >= from && f.type == "config_ack";
                      },
                      1, 15s)
                  .size(),
              1u);

    // A request whose query string and body carry the token.
    edge::proto::HTTPRequest req;
    req.RequestID = "req-secret-1";
    req.OperationID = "op-1";
    auto conn = cloud.Connection(cloud.latest_connection());
    ASSERT_TRUE(conn);
    // The request repeats what the agent already knows: the session of the current connection,
    // configuration version 1 and device 7 from the configuration pushed above.
    req.SessionID = conn->session_id;
    req.ConfigVersion = 1;
    req.DeviceID = 7;
    req.Method = "PUT";
    req.Path = "/ISAPI/AccessControl/UserInfo/Modify";
    req.RawQuery = std::string("format=json&token=") + kToken;
    // The range stops before the terminating null, so the body is exactly the text of the token.
    req.Body = edge::Bytes(kToken, kToken + std::strlen(kToken));
    // An absolute time in Unix milliseconds, 30 seconds ahead, which is longer than the 15 seconds
    // the test waits for the response.
    req.DeadlineMs = edge::UnixMillis(edge::RealNow()) + 30000;
    ASSERT_TRUE(cloud.SendText(*edge::proto::Encode(edge::proto::kTypeHTTPRequest, req)));
    ASSERT_EQ(cloud
                  .WaitForFrames(
                      [&](const edge::fake::Frame& f) {
                        return f.type == "http_response" &&
                               f.DataString("request_id") == "req-secret-1";
                      },
                      1, 15s)
                  .size(),
              1u);

    // An event from the device, uploaded and acknowledged.
    edge::fake::FakePusher pusher(
        "127.0.0.1",
        static_cast<uint16_t>(std::stoi(cfg.EventListen.substr(cfg.EventListen.rfind(':') + 1))));
    auto ev = edge::fake::MultipartEvent(R"({"eventType":"AccessControllerEvent"})", {});
    auto pushedEv = pusher.Push("/edge/isapi/event", ev.body, {.content_type = ev.content_type});
    EXPECT_EQ(pushedEv.status, 200);
    ASSERT_TRUE(cloud.WaitForFrame("event", 15s));

    // A rotation: the agent reconnects with the new token.
    edge::proto::RotateCredential rot;
    // The second token reaches the agent only through this message.
    rot.Token = kToken2;
    rot.CredVersion = 2;
    ASSERT_TRUE(cloud.SendText(*edge::proto::Encode(edge::proto::kTypeRotateCredential, rot)));
    // The first connection is the one that said hello; the second one shows that the agent acted
    // on the rotation.
    ASSERT_TRUE(cloud.WaitForConnection(2, 30s));

    // The process is ended and its output drained before the log file is read, so no line can be
    // added after the search.
    agent.CloseInput();
    agent.Kill();
    (void)agent.ReadAll(console, 10s);
    (void)agent.Wait(10s);
  }
  const std::string log = ReadAll(logFile);
  // Proves that debug lines were really written. Without this check an empty log, or one at a
  // higher level, would pass the search below for the wrong reason.
  ASSERT_NE(log.find("[调试] 请求 req-secret-1 设备 7 PUT /ISAPI/AccessControl/UserInfo/Modify"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[调试] 事件 "), std::string::npos) << log;
  // Searched line by line so that a failure shows the offending line and not the whole log.
  for (const std::string& text : {log, console}) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      for (const char* secret : {kAgentKey, kToken, kToken2}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "secret in log line: " << line;
      }
    }
  }
  fs::remove_all(dir);
}

}  // namespace
