// The optional keys proxy_url and log_level, and the absolute-path rule of the service.
#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"

namespace {

using edge::config::Config;

// DataDir is set to an absolute path because the default one follows the ProgramData variable, and
// its fallback "C:\ProgramData" does not start with a slash.
Config Valid() {
  Config c = edge::config::Default();
  c.ServerURL = "https://cloud.example";
  c.DataDir = "/var/lib/edge";
  return c;
}

TEST(OptionalKeys, LeftOutWhenEmptyAndWrittenWhenSet) {
  Config c = Valid();
  auto text = edge::json::Marshal(c);
  ASSERT_TRUE(text);
  // Searching for the bare name shows that the key itself is absent, not merely written with an
  // empty value.
  EXPECT_EQ(text->find("proxy_url"), std::string::npos);
  EXPECT_EQ(text->find("log_level"), std::string::npos);
  c.ProxyURL = "http://proxy.corp:8080";
  c.LogLevel = "debug";
  text = edge::json::Marshal(c);
  ASSERT_TRUE(text);
  // The pattern has no space after the colon, so it also pins the compact form of Marshal's
  // output.
  EXPECT_NE(text->find(R"("proxy_url":"http://proxy.corp:8080")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("log_level":"debug")"), std::string::npos) << *text;
  // Reading the text into a fresh record closes the round trip, and Debug() must then follow from
  // the log level "debug".
  Config back;
  ASSERT_TRUE(edge::json::Unmarshal(*text, back));
  EXPECT_EQ(back.ProxyURL, c.ProxyURL);
  EXPECT_TRUE(back.Debug());
}

TEST(OptionalKeys, Validation) {
  struct Case {
    std::string proxy, level;
    std::string error;  // "" valid
  };
  const Case cases[] = {
      {"", "", ""},
      {"proxy.corp:3128", "info", ""},
      {"http://u:p@proxy.corp:3128", "debug", ""},
      {"https://proxy.corp:3128", "", "proxy_url 不合法"},
      {"http://proxy.corp:99999", "", "proxy_url 不合法"},
      {"http://:3128", "", "proxy_url 不合法"},
      {"", "verbose", "log_level 不合法"},
      {"", "DEBUG", "log_level 不合法"},
  };
  for (const Case& c : cases) {
    Config cfg = Valid();
    cfg.ProxyURL = c.proxy;
    cfg.LogLevel = c.level;
    auto r = cfg.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.proxy << " " << c.level << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.proxy << " " << c.level;
      // rfind with position 0 can match only at the start, so this is a prefix test and the rest
      // of the message stays free.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
      // The proxy's address may hold a password: never echoed.
      EXPECT_EQ(r.error().message().find("u:p@"), std::string::npos);
    }
  }
}

TEST(AbsolutePaths, RelativeDataDirOrLogFileIsRefusedByName) {
  Config c = Valid();
  EXPECT_TRUE(edge::config::RequireAbsolutePaths(c));
  c.DataDir = "data";
  auto r = edge::config::RequireAbsolutePaths(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("data_dir 是相对路径 \"data\"", 0), 0u)
      << r.error().message();
  EXPECT_NE(r.error().message().find("绝对路径"), std::string::npos);
  // DataDir is made absolute again so that the second refusal can only come from LogFile. An empty
  // LogFile, as in the first check, is accepted.
  c.DataDir = "/srv/data";
  c.LogFile = "logs/agent.log";
  r = edge::config::RequireAbsolutePaths(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("log_file 是相对路径", 0), 0u) << r.error().message();
}

}  // namespace
