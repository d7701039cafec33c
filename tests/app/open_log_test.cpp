// The log file of `run`: rotated at start only when above 50 MiB, appended otherwise,
// its directory created.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/commands.h"

namespace {

namespace fs = std::filesystem;

std::string FileText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives each test a path that does not exist yet. The process id keeps test processes running side
// by side apart, and a directory left under the same id is removed first.
class OpenLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("openlog-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// 50 MiB is 50 * 1024 * 1024 = 52428800 bytes. A file of exactly that size is still appended to;
// one byte more moves it to agent.log.1.
TEST_F(OpenLog, RotatesOnlyAboveFiftyMiB) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (const Case& c : {Case{52428800, false}, Case{52428801, true}}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path log = dir_ / "agent.log";
    { std::ofstream(dir_ / "agent.log.1") << "older generation"; }
    { std::ofstream(log) << "old"; }
    fs::resize_file(log, c.size);  // sparse: quick to make
    auto f = edge::app::openLog(log.string());
    ASSERT_TRUE(f) << f.error().message();
    // Written through the returned stream and closed before the sizes are read, since buffered
    // bytes would not count yet. The line is 9 bytes long, so the appended file ends at 52428809.
    std::fputs("new line\n", *f);
    std::fclose(*f);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir_ / "agent.log.1"), c.size);  // replaced the older one
      EXPECT_EQ(FileText(log), "new line\n");
    } else {
      EXPECT_EQ(FileText(dir_ / "agent.log.1"), "older generation");
      EXPECT_EQ(fs::file_size(log), c.size + 9);  // appended
    }
  }
}

TEST_F(OpenLog, CreatesTheDirectoryAndAFileWithMode0644) {
  // None of the three directories above the file exists at this point, not even dir_.
  const fs::path log = dir_ / "a" / "b" / "agent.log";
  auto f = edge::app::openLog(log.string());
  ASSERT_TRUE(f) << f.error().message();
  std::fclose(*f);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(OpenLog, UnwritablePathFailsWithTheFileSystemError) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "file") << "x"; }
  // A directory where a file should be: the open fails and names the path.
  auto f = edge::app::openLog((dir_ / "file" / "agent.log").string());
  ASSERT_FALSE(f);
  // The parent of the log path is a regular file, so no directory can be made there; the message
  // has to contain that parent path.
  EXPECT_NE(f.error().message().find((dir_ / "file").string()), std::string::npos)
      << f.error().message();
}

}  // namespace
