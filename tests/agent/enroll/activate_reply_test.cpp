// The enrollment reply taken apart on its own: a usable identity, or the exact failure
// text the activate subcommand prints.
#include <gtest/gtest.h>

#include "agent/enroll/enroll_reply.h"

namespace edge::agent {
namespace {

TEST(ActivateReply, AcceptsOnlyA200WithTokenAndKey) {
  auto ok = ParseActivateReply(
      200, R"({"agent_key":"ak-1","token":"t-1","cred_version":3,"not_after":1799999999000})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->AgentKey, "ak-1");
  EXPECT_EQ(ok->Token, "t-1");
  EXPECT_EQ(ok->CredVersion, 3);
  EXPECT_EQ(ok->NotAfter, 1799999999000);
}

// The status is judged before the body: a 201 with a complete identity is still a refusal. A 200
// that cannot be used gives one fixed text whatever is wrong with it.
TEST(ActivateReply, Failures) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The text after the colon is the body's "error" member if that is a string. The number 7, an
  // HTML page or a missing member all leave it empty.
  const Case cases[] = {
      {200, R"({"agent_key":"ak","token":""})", "激活响应无效"},
      {200, R"({"token":"t"})", "激活响应无效"},
      {200, R"({"agent_key":"ak","token":"t","cred_version":"3"})", "激活响应无效"},
      {200, R"({"agent_key":"ak","token":"t")", "激活响应无效"},  // cut short
      {200, "", "激活响应无效"},
      {403, R"({"error":"激活码已使用"})", "激活失败(HTTP 403): 激活码已使用"},
      {409, R"({"error":7})", "激活失败(HTTP 409): "},
      {502, "<html>Bad Gateway</html>", "激活失败(HTTP 502): "},
      {201, R"({"agent_key":"ak","token":"t"})", "激活失败(HTTP 201): "},
  };
  for (const auto& c : cases) {
    auto r = ParseActivateReply(c.status, c.body);
    // Stops here on an unexpected success, because the next line reads the error, which exists
    // only on failure.
    ASSERT_FALSE(r.has_value()) << c.status << " " << c.body;
    EXPECT_EQ(r.error().message(), c.want) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace edge::agent
