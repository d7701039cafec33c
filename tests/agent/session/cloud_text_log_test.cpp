// Texts the cloud sends (a session id, a configuration state, a device mapping, a close
// reason, a refused handshake's body, request ids kept in the journal) are quoted in log
// lines escaped and capped: none of them can start a line of its own.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/agent_fixture.h"
#include "proto/frame.h"

namespace edge::agent {
namespace {

// What a hostile cloud puts into its texts: a line break and a line of its own.
const std::string kForged = "\n2026/01/01 00:00:00 [会话] forged";
const std::string kForgedEscaped = "\\x0a2026/01/01 00:00:00 [会话] forged";

class CloudTextLogTest : public AgentTest {
 protected:
  // No line holds a line break but at its end, and none begins with the forged time.
  void ExpectNoForgedLine() {
    for (const auto& l : log.lines()) {
      const size_t nl = l.find('\n');
      EXPECT_TRUE(nl == std::string::npos || nl + 1 == l.size()) << "a second line in: " << l;
      EXPECT_FALSE(l.starts_with("2026/01/01 00:00:00")) << l;
    }
  }
};

struct QuotedLine {
  std::string name;
  std::string want;  // the start of the line, after its time stamp
};

TEST_F(CloudTextLogTest, EveryLineThatQuotesTheCloudIsEscaped) {
  // A refused handshake first, then a session whose welcome names a forged session id.
  cloud.QueueRefusal(403, "busy" + kForged);
  fake::WelcomeOptions wo;
  wo.session_id = "s1" + kForged;
  cloud.SetWelcome(wo);
  SaveCreds("t1");
  Start();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 10s));

  // A configuration whose state and one of whose mappings carry the forged line.
  proto::Config c;
  c.ConfigVersion = 4;
  c.State = "active" + kForged;
  c.Devices = {{7, "127.0.0.1", 80}, {8, "10.0.0.8" + kForged, 80}};
  auto text = proto::Encode(proto::kTypeConfig, c);
  ASSERT_TRUE(text);
  ASSERT_TRUE(cloud.SendText(*text));
  ASSERT_TRUE(cloud.WaitForFrame("config_ack", 10s));
  // A frame that does not read, then a close with a forged reason.
  ASSERT_TRUE(cloud.SendText("{\"type\":\"x\"" + kForged));
  boost::json::object close;
  close["reason"] = "bye" + kForged;
  ASSERT_TRUE(cloud.SendFrame("close", boost::json::serialize(close)));

  const std::vector<QuotedLine> lines = {
      {"refused handshake", "[连接] 握手失败 HTTP 403: busy" + kForgedEscaped},
      {"welcome", "[会话] 已建立 session=s1" + kForgedEscaped},
      {"config state", "[配置] 版本 4,状态 active" + kForgedEscaped + ",设备 1 台"},
      {"device mapping", "[配置] 忽略不合法的设备映射 {DeviceID:8 IP:10.0.0.8" + kForgedEscaped},
      {"close reason", "[连接] 会话结束: server closed: bye" + kForgedEscaped},
  };
  for (const auto& q : lines) {
    EXPECT_TRUE(log.waitFor(q.want)) << q.name;
  }
  EXPECT_TRUE(log.waitFor("[会话] 无法解析的帧: ")) << "unreadable frame";
  ExpectNoForgedLine();
}

TEST_F(CloudTextLogTest, TextsKeptFromAnEarlierRunAreEscaped) {
  // A request the cloud named, left executing by an earlier process, and a suspension.
  store::ExecRecord rec;
  rec.RequestID = "r1" + kForged;
  rec.OperationID = "op" + kForged;
  rec.DeviceID = 7;
  ASSERT_TRUE(st().ExecBegin(rec, RealNow()));
  ASSERT_TRUE(st().Suspend("server: revoked" + kForged, RealNow()));
  SaveCreds("t1");
  Start();
  const std::vector<QuotedLine> lines = {
      {"recovery", "[恢复] 请求 r1" + kForgedEscaped + "(操作 op" + kForgedEscaped + ",设备 7)"},
      {"suspension", "[暂停] 上次退出时处于暂停状态: server: revoked" + kForgedEscaped},
  };
  for (const auto& q : lines) {
    EXPECT_TRUE(log.waitFor(q.want)) << q.name;
  }
  ExpectNoForgedLine();
}

TEST_F(CloudTextLogTest, ALongTextIsCutWithAMarker) {
  fake::WelcomeOptions wo;
  wo.session_id = std::string(5000, 's');
  cloud.SetWelcome(wo);
  SaveCreds("t1");
  Start();
  ASSERT_TRUE(log.waitFor("[会话] 已建立 session="));
  auto got = log.matching("[会话] 已建立 session=");
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got[0].find(std::string(256, 's') + "…(截断,共 5000 字节)"), std::string::npos);
  EXPECT_LT(got[0].size(), 400u);
}

}  // namespace
}  // namespace edge::agent
