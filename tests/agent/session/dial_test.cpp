// The dial and its credentials: refusals, the previous-token fallback, suspension when
// every token is refused, and rotation.
#include "agent/agent_fixture.h"

namespace edge::agent {
namespace {

// The channel dial, driven against the fake cloud.
class DialTest : public AgentTest {};

using fake::Framing;

// Two 403 answers are queued, one for each way of framing the body, and the agent must log both in
// the same form. The second has no length and stays open, so its end cannot be learnt from the
// connection.
TEST_F(DialTest, RefusalOtherThan401IsAPassingFailureWithAtMost512BodyBytes) {
  const std::string body(1000, 'x');
  for (Framing f : {Framing::kContentLength, Framing::kNoLengthKeepOpen}) {
    cloud.QueueRefusal(403, body, f);
  }
  // The policy answers the dials after the queued ones; with 503 no session starts and no further
  // 403 line appears.
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503, "later"); });
  opts.timings.handshakeTimeout = 60s;  // a refusal must not wait for the time-out
  SaveCreds("t1");
  Start();
  const std::string want = "[连接] 握手失败 HTTP 403: " + std::string(512, 'x');
  // One line for each framing is needed within 10 s, far below the 60 s handshake time-out, so a
  // wait for the end of the body would fail here.
  ASSERT_TRUE(log.waitFor(want, 2, 10s));
  for (const auto& line : log.matching("HTTP 403")) {
    // The time stamp before the tag and the final newline are cut off so that the whole text can
    // be compared. waitFor alone would also accept a line with more than 512 x's; here a 513th one
    // fails.
    std::string text = line.substr(line.find("[连接]"));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(text, want);
  }
  EXPECT_FALSE(agent().isSuspended());
}

// Only one token is stored, so there is no previous one to fall back to and the first 401 already
// leads to suspension. Dialling goes on while suspended, which is how the second queued refusal is
// used up.
TEST_F(DialTest, Refusal401SuspendsAtOnceWithoutASecondDial) {
  for (Framing f : {Framing::kContentLength, Framing::kNoLengthKeepOpen}) {
    cloud.QueueRefusal(401, "bad token", f);
  }
  opts.timings.handshakeTimeout = 60s;
  SaveCreds("t1");
  Start();
  const std::string err =
      "[连接] 凭据被服务端拒绝,进入暂停;请在后台重新签发激活码后执行 edge-agent activate";
  ASSERT_TRUE(log.waitFor(err, 2, 10s));
  // The pause comes after the log line, so the test waits for two recorded pauses before it stops
  // the agent and looks at them.
  ASSERT_TRUE(waits.waitFor(2));
  Stop();
  // Each attempt dialled once; the pause after each is the flat suspended one.
  EXPECT_EQ(waits.waits()[0], opts.timings.suspendedWait);
  // Two refusals but one line: entering the suspension is logged once, not for each further 401.
  EXPECT_EQ(log.matching("[暂停] auth_failed:停止执行命令,本地事件隔离保留").size(), 1u);
  auto s = st().Suspension();
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->Reason, "auth_failed");
  EXPECT_TRUE(agent().isSuspended());
}

TEST_F(DialTest, RefusalIsDecidedOnItsStatusWhateverItsBody) {
  // A 9 MB body, and a body that never arrives, on connections the server keeps open.
  cloud.QueueRefusal(401, std::string(9u << 20, 'x'));
  cloud.QueueRefusal(401, "short", Framing::kBodyNeverArrives);
  cloud.QueueRefusal(403, "partial body", Framing::kBodyNeverArrives);
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503, "later"); });
  opts.timings.handshakeTimeout = 60s;
  SaveCreds("t1");
  const auto start = std::chrono::steady_clock::now();
  Start();
  const std::string rejected = "[连接] 凭据被服务端拒绝,进入暂停";
  ASSERT_TRUE(log.waitFor(rejected, 2, 20s));
  // The part of the body that did arrive is still quoted, although the rest never comes.
  ASSERT_TRUE(log.waitFor("[连接] 握手失败 HTTP 403: partial body", 1, 20s));
  // Far sooner than the handshake time-out: at most the short wait for a body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The large body must not surface as a read error in place of the 401.
  EXPECT_TRUE(log.matching("body limit").empty());
  Stop();
  auto s = st().Suspension();
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->Reason, "auth_failed");
}

// WebSocket compression is agreed through the Sec-WebSocket-Extensions header, so a request
// without it leaves the server nothing to accept.
TEST_F(DialTest, HandshakeOffersNoCompression) {
  SaveCreds("t1");
  Start();
  ASSERT_TRUE(cloud.WaitForAttempts(1, 10s));
  const auto at = cloud.Attempts().at(0);
  EXPECT_TRUE(at.is_upgrade);
  EXPECT_FALSE(at.HasHeader("Sec-WebSocket-Extensions"));
  EXPECT_FALSE(at.HasHeader("Sec-WebSocket-Protocol"));
}

TEST_F(DialTest, RepeatedRejectionMovesTheSuspensionTimeForward) {
  SystemTime clock = RealNow();
  std::mutex mu;
  // Each reading is one second later than the last, so two suspensions can never share a time. The
  // mutex guards against calls from several threads. The function refers to locals of this test,
  // so the agent has to be stopped before they go out of scope.
  opts.now = [&] {
    std::lock_guard l(mu);
    clock += 1s;
    return clock;
  };
  cloud.SetUpgradePolicy(fake::AcceptTokens({"nope"}));
  SaveCreds("t1");
  Start();
  ASSERT_TRUE(log.waitFor("凭据被服务端拒绝", 1));
  auto first = st().Suspension();
  ASSERT_TRUE(first && *first);
  // By the third rejection line the second rejection has been dealt with in full, so a later time
  // must have been stored by then.
  ASSERT_TRUE(log.waitFor("凭据被服务端拒绝", 3));
  Stop();
  auto later = st().Suspension();
  ASSERT_TRUE(later && *later);
  EXPECT_GT((*later)->Since, (*first)->Since);
  // The stored time moves, yet the suspension is announced only once.
  EXPECT_EQ(log.matching("停止执行命令").size(), 1u);
}

TEST_F(DialTest, NoAnswerNamesTheServerURL) {
  cfg.ServerURL = "http://127.0.0.1:1";  // nothing listens there
  SaveCreds("t1");
  Start();
  ASSERT_TRUE(log.waitFor("[连接] 连接 http://127.0.0.1:1 失败: "));
  EXPECT_FALSE(agent().isSuspended());
}

TEST_F(DialTest, HandshakeWithoutAnswerTimesOut) {
  // Long enough for a handshake on a loaded machine: the next attempt must get through.
  opts.timings.handshakeTimeout = 1500ms;
  // Only the first attempt is left without an answer; the queue is then empty and the following
  // dial is accepted.
  cloud.QueueUpgradeDecision(
      fake::UpgradeDecision::Refuse(fake::HttpReply::Status(200, "", Framing::kNoAnswer)));
  SaveCreds("t1");
  Start();
  ASSERT_TRUE(log.waitFor("[连接] 连接 " + cfg.ServerURL + " 失败: i/o timeout"));
  // The next attempt gets through.
  ASSERT_TRUE(cloud.WaitForFrame("hello", 5s));
  EXPECT_FALSE(agent().isSuspended());
}

// The stored path "/tenant/x/" loses its last slash before the channel path is added; otherwise
// the target would contain "x//api".
TEST_F(DialTest, ServerURLPathIsKeptAndATrailingSlashDropped) {
  cfg.ServerURL = cloud.url() + "/tenant/x/";
  SaveCreds("t1");
  Start();
  ASSERT_TRUE(cloud.WaitForAttempts(1, 5s));
  EXPECT_EQ(cloud.Attempts()[0].target, "/tenant/x/api/edge_agent/channel");
}

TEST_F(DialTest, RotatedTokenAcceptedDiscardsThePreviousOne) {
  SaveCreds("t1");
  Start();
  auto hello = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(
      cloud.SendFrame("rotate_credential", R"({"token":"t2","cred_version":2,"not_after":99})"));
  // The search starts after the hello, and the one for the next hello after this ack, so an
  // earlier frame cannot satisfy either wait.
  auto ack = cloud.WaitForFrame("rotate_ack", 5s, hello->index + 1);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->DataInt("cred_version"), 2);
  ASSERT_TRUE(log.waitFor("[凭据] 已收到新凭据 v2,重连确认"));
  ASSERT_TRUE(log.waitFor(EndReasonLine("credential_rotated")));
  // The next dial uses the new token; once accepted, the previous one is gone.
  ASSERT_TRUE(cloud.WaitForFrame("hello", 5s, ack->index + 1));
  EXPECT_EQ(cloud.Attempts().at(1).Token(), "t2");
  Stop();
  auto c = StoredCreds();
  EXPECT_EQ(c.Token, "t2");
  EXPECT_EQ(c.CredVersion, 2);
  EXPECT_EQ(c.NotAfter, 99);
  EXPECT_EQ(c.PrevToken, "");
  EXPECT_EQ(c.PrevCredVersion, 0);
}

TEST_F(DialTest, RotationKeepsThePreviousTokenUntilADialSucceeds) {
  SaveCreds("t1");
  // The server refuses everything after the rotation, so no dial settles it.
  cloud.QueueUpgradeDecision(fake::UpgradeDecision::Accept());
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });
  Start();
  auto hello = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(cloud.SendFrame("rotate_credential", R"({"token":"t2","cred_version":2})"));
  ASSERT_TRUE(log.waitFor(EndReasonLine("credential_rotated")));
  // The second attempt is the first one made with t2. Its 503 says nothing about the token, so
  // both tokens must still be stored: t2 as current and t1, version 1, as previous.
  ASSERT_TRUE(cloud.WaitForAttempts(2, 5s));
  Stop();
  auto c = StoredCreds();
  EXPECT_EQ(c.Token, "t2");
  EXPECT_EQ(c.PrevToken, "t1");
  EXPECT_EQ(c.PrevCredVersion, 1);
}

// The stored pair is t2 with version 2 and t1 with version 1. The dial with t2 gets 401, the one
// with t1 is accepted, and the store then holds t1 with version 1 and an empty previous token with
// version 0.
TEST_F(DialTest, UnknownRotatedTokenFallsBackToThePreviousOne) {
  // A rotation the server never learnt: the new token is refused, the old one accepted.
  SaveCreds("t2", "t1", 2, 1);
  cloud.SetUpgradePolicy(fake::AcceptTokens({"t1"}));
  Start();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 5s));
  auto at = cloud.Attempts();
  // Exactly two upgrades before the hello: the fallback follows the 401 directly and t2 is not
  // tried again.
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0].Token(), "t2");
  EXPECT_EQ(at[1].Token(), "t1");
  Stop();
  auto c = StoredCreds();
  EXPECT_EQ(c.Token, "t1");
  EXPECT_EQ(c.CredVersion, 1);
  EXPECT_EQ(c.PrevToken, "");
  EXPECT_EQ(c.PrevCredVersion, 0);
  EXPECT_FALSE(agent().isSuspended());
}

TEST_F(DialTest, BothTokensRefusedSuspends) {
  SaveCreds("t2", "t1", 2, 1);
  cloud.SetUpgradePolicy(fake::AcceptTokens({"t3"}));
  Start();
  ASSERT_TRUE(log.waitFor("凭据被服务端拒绝,进入暂停"));
  Stop();
  // Each round dials t2 and then t1, so the total is even; an odd one would mean that a round
  // ended after a single token.
  EXPECT_EQ(cloud.Attempts().size() % 2, 0u);  // both tokens on every attempt
  EXPECT_TRUE(agent().isSuspended());
  auto c = StoredCreds();  // nothing settled
  EXPECT_EQ(c.Token, "t2");
  EXPECT_EQ(c.PrevToken, "t1");
}

TEST_F(DialTest, FallbackDialFailingOtherwiseChangesNothing) {
  SaveCreds("t2", "t1", 2, 1);
  // The queue is used in order: t2 gets the 401 that starts the fallback, then t1 gets the 503.
  // One refused token and one undecided one do not amount to a rejection, so there is no
  // suspension and the stored pair stays as it was.
  cloud.QueueRefusal(401);
  cloud.QueueRefusal(503, "down");
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503, "down"); });
  Start();
  ASSERT_TRUE(log.waitFor("[连接] 握手失败 HTTP 503: down"));
  Stop();
  EXPECT_FALSE(agent().isSuspended());
  auto c = StoredCreds();
  EXPECT_EQ(c.Token, "t2");
  EXPECT_EQ(c.PrevToken, "t1");
}

TEST_F(DialTest, RotationWithEmptyTokenIsIgnored) {
  SaveCreds("t1");
  Start();
  auto hello = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(cloud.SendFrame("rotate_credential", R"({"token":"","cred_version":5})"));
  // The config frame serves as a marker: it is sent after the rotation, so once its ack arrives
  // the rotation has been read too, and the missing rotate_ack is a real result rather than one
  // that is merely late.
  ASSERT_TRUE(cloud.SendFrame("config", R"({"config_version":1,"state":"active","devices":[]})"));
  auto ack = cloud.WaitForFrame("config_ack", 5s, hello->index + 1);
  ASSERT_TRUE(ack);
  for (const auto& f : cloud.Frames()) EXPECT_NE(f.type, "rotate_ack");
  // A single connection shows that the ignored rotation did not trigger the reconnect that a valid
  // one causes.
  EXPECT_EQ(cloud.Connections().size(), 1u);
  Stop();
  EXPECT_EQ(StoredCreds().Token, "t1");
}

}  // namespace
}  // namespace edge::agent
