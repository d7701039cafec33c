// The health_listen key: off when empty, left out of the file when empty, and only an
// address of one interface written out as an IP (or localhost) with a numeric port.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "config/config.h"

namespace edge::config {
namespace {

TEST(HealthListenConfig, AcceptsOnlyAnExplicitAddressWithAPort) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:18091", true}, {"[::1]:18091", true},
      {"localhost:18091", true}, {"192.168.1.20:9100", true},
      {"[fe80::1]:9100", true},  {"127.0.0.1:0", true},
      {":18091", false},         {"0.0.0.0:18091", false},
      {"[::]:18091", false},     {"monitor.local:18091", false},
      {"127.0.0.1", false},      {"127.0.0.1:", false},
      {"127.0.0.1:http", false}, {"127.0.0.1:70000", false},
      {"127.0.0.1:-1", false},
  };
  for (const auto& [addr, ok] : cases) {
    EXPECT_EQ(ValidHealthListen(addr), ok) << addr;
    Config c = Default();
    c.ServerURL = "https://cloud.example";
    c.HealthListen = addr;
    auto r = c.Validate();
    EXPECT_EQ(r.has_value(), ok) << addr;
    if (!ok && !r) {
      EXPECT_EQ(r.error().message(), std::string("health_listen 不合法: \"") + addr + "\"");
    }
  }
}

class HealthListenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("health-listen-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path() const { return (dir_ / "config.json").string(); }
  std::filesystem::path dir_;
};

TEST_F(HealthListenFile, LeftOutWhenEmptyAndReadBackWhenSet) {
  Config c = Default();
  c.ServerURL = "https://cloud.example";
  ASSERT_TRUE(Save(path(), c));
  auto text = ReadFile(path());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("health_listen"), std::string::npos) << "off: no key, and no default";
  auto back = Load(path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->HealthListen, "");

  c.HealthListen = "127.0.0.1:18091";
  ASSERT_TRUE(Save(path(), c));
  text = ReadFile(path());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  \"health_listen\": \"127.0.0.1:18091\"\n}"), std::string::npos) << *text;
  back = Load(path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->HealthListen, "127.0.0.1:18091");
}

TEST_F(HealthListenFile, AFileWithAnAddressOnEveryInterfaceDoesNotLoad) {
  ASSERT_TRUE(WriteFile(
      path(), R"({"server_url":"https://cloud.example","health_listen":"0.0.0.0:18091"})", 0600));
  auto r = Load(path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "health_listen 不合法: \"0.0.0.0:18091\"");
}

}  // namespace
}  // namespace edge::config
