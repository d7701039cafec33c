/*
 * Exercises file, directory, path and environment helpers against the real file system, mostly
 * inside a temporary directory created and removed around each fixture test. The main concerns are
 * exact permission bits whatever the umask, error messages that name the operation and the path,
 * and UTF-8 names. The umask, the environment and errno belong to the process or thread, so tests
 * that change the first two put them back and the one that reads errno clears it first. The path
 * tests at the end work on text alone.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace edge {
namespace {

class FsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the template must be a writable array and dir_
  // may be set only afterwards. A failed ASSERT here makes the framework skip the test body.
  void SetUp() override {
    char tmpl[] = "/tmp/edge-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The quotes keep the path a single shell word. This relies on dir_ coming from the template
  // above, which contains no quote character.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // The mask drops the file type bits and keeps the permissions plus setuid, setgid and sticky.
  // The -1 for a failed stat cannot equal a real mode, so a missing file fails the comparison.
  static int ModeOf(const std::string& p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return -1;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

// Restores the process umask at the end of a scope.
struct UmaskGuard {
  // umask() returns the previous mask while setting the new one, so one call both saves and
  // installs.
  explicit UmaskGuard(mode_t m) : old(umask(m)) {}
  ~UmaskGuard() { umask(old); }
  mode_t old;
};

TEST_F(FsTest, WriteFileModeIgnoresUmask) {
  // With mask 077 a plain create with 0644 would end up as 0600, so the check on the public file
  // shows that the mode is applied despite the umask. The decimal mask in the names (63 and 18)
  // gives each pass new files, which matters because an existing file keeps its mode.
  for (mode_t mask : {mode_t(077), mode_t(022)}) {
    UmaskGuard g(mask);
    const std::string secret = JoinPath({dir_, "secret" + std::to_string(mask)});
    const std::string pub = JoinPath({dir_, "public" + std::to_string(mask)});
    ASSERT_TRUE(WriteFile(secret, "s", 0600));
    ASSERT_TRUE(WriteFile(pub, "p", 0644));
    EXPECT_EQ(ModeOf(secret), 0600);
    EXPECT_EQ(ModeOf(pub), 0644);
  }
}

TEST_F(FsTest, WriteFileTruncatesAndKeepsAnExistingMode) {
  const std::string p = JoinPath({dir_, "f"});
  ASSERT_TRUE(WriteFile(p, "a long first content", 0600));
  // 0640 differs from the 0600 requested by the writes, so the later mode check can tell a kept
  // mode from a reapplied one.
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFile(p, "short", 0600));
  // The second text is shorter than the first, so leftover bytes would show. The "?" fallback
  // keeps a failed read distinct from an empty file, which matters for the last check.
  EXPECT_EQ(ReadFile(p).value_or("?"), "short");
  EXPECT_EQ(ModeOf(p), 0640);
  ASSERT_TRUE(WriteFile(p, "", 0600));
  EXPECT_EQ(ReadFile(p).value_or("?"), "");
}

TEST_F(FsTest, ReadFileRoundTripsBinaryAndLargeData) {
  std::string data(300000, '\0');
  // 31 is odd, so the low byte of i * 31 runs through all 256 values before repeating. The data
  // thus holds NUL, newline and high bytes, which a text-mode or C-string path would damage.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  const std::string p = JoinPath({dir_, "bin"});
  ASSERT_TRUE(WriteFile(p, data, 0644));
  auto r = ReadFile(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, data);
}

TEST_F(FsTest, ErrorsNameOperationAndPath) {
  // The parent directory "none" does not exist, so even a write that may create the file fails at
  // open.
  const std::string missing = JoinPath({dir_, "none", "config.json"});
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  auto w = WriteFile(missing, "x", 0600);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "open " + missing + ": no such file or directory");
  // A directory can be opened for reading and fails at the read itself, which is why the message
  // starts with "read" and not "open".
  auto d = ReadFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(PathError("mkdir", "/x", EACCES).message(), "mkdir /x: permission denied");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
}

TEST_F(FsTest, MkdirAll) {
  for (mode_t mask : {mode_t(077), mode_t(022)}) {
    UmaskGuard g(mask);
    const std::string top = JoinPath({dir_, "m" + std::to_string(mask)});
    const std::string deep = JoinPath({top, "b", "c"});
    // Creates three levels at once. The checks on top and deep show that intermediate directories
    // get the exact mode too: under mask 077 they would otherwise be 0700.
    ASSERT_TRUE(MkdirAll(deep, 0755));
    EXPECT_EQ(ModeOf(deep), 0755);
    EXPECT_EQ(ModeOf(top), 0755);
    const std::string priv = JoinPath({top, "private"});
    ASSERT_TRUE(MkdirAll(priv, 0700));
    EXPECT_EQ(ModeOf(priv), 0700);
    EXPECT_TRUE(MkdirAll(deep, 0700));  // existing: no error, mode untouched
    EXPECT_TRUE(MkdirAll(deep + "/", 0700));
    EXPECT_EQ(ModeOf(deep), 0755);
  }

  const std::string file = JoinPath({dir_, "file"});
  ASSERT_TRUE(WriteFile(file, "x", 0600));
  auto r = MkdirAll(file, 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + file + ": not a directory");
  auto under = MkdirAll(JoinPath({file, "sub"}), 0700);
  ASSERT_FALSE(under);
  // Searched for rather than compared whole, so the test does not fix which part of the path the
  // message names.
  EXPECT_NE(under.error().message().find("not a directory"), std::string::npos);
}

TEST_F(FsTest, UnicodePathsThroughStdFilesystemAndStdio) {
  const std::string dir = JoinPath({dir_, "张三", "数据"});
  ASSERT_TRUE(MkdirAll(dir, 0700));
  const std::string file = JoinPath({dir, "日志.log"});
  // FsPath reads the string as UTF-8 whatever the locale; PathString gives it back.
  EXPECT_EQ(PathString(FsPath(file)), file);
  EXPECT_EQ(PathString(FsPath(file).filename()), "日志.log");

  std::FILE* f = OpenStdFile(file, "ab");
  ASSERT_NE(f, nullptr);
  // Two characters of three bytes each plus the newline make the 7 bytes expected below.
  std::fputs("一行\n", f);
  std::fclose(f);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(FsPath(file), ec), 7u);
  auto back = ReadFile(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "一行\n");

  // Cleared first so that ENOENT can only come from this call, whose parent directory is missing.
  errno = 0;
  EXPECT_EQ(OpenStdFile(JoinPath({dir_, "无", "x"}), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FsTest, RenameReplacesTheTargetAndNamesBothPathsOnFailure) {
  const std::string a = JoinPath({dir_, "状态.json.tmp"});
  const std::string b = JoinPath({dir_, "状态.json"});
  ASSERT_TRUE(WriteFile(a, "new", 0644));
  ASSERT_TRUE(WriteFile(b, "old", 0644));
  ASSERT_TRUE(Rename(a, b));
  EXPECT_EQ(*ReadFile(b), "new");
  EXPECT_FALSE(ReadFile(a));

  // The first rename used up the source, so repeating it must fail, and the target must keep its
  // new content.
  auto missing = Rename(a, b);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rename " + a + " " + b + ": no such file or directory");
  EXPECT_EQ(*ReadFile(b), "new");
}

// An unset variable reads as an empty string, so callers cannot tell it from one set to nothing.
TEST(Env, GetEnvReadsUtf8AndEmptyWhenUnset) {
  ASSERT_EQ(::setenv("EDGE_FS_TEST_VAR", "C:\\ProgramData\\张三", 1), 0);
  EXPECT_EQ(GetEnv("EDGE_FS_TEST_VAR"), "C:\\ProgramData\\张三");
  ASSERT_EQ(::unsetenv("EDGE_FS_TEST_VAR"), 0);
  EXPECT_EQ(GetEnv("EDGE_FS_TEST_VAR"), "");
}

TEST(SystemErrorText, IsTheErrnoTextHere) {
  EXPECT_EQ(SystemErrorText(EADDRINUSE), "address already in use");
  EXPECT_EQ(SystemErrorText(ENOENT), ErrnoText(ENOENT));
}

// JoinPath skips empty parts, joins with a slash and then simplifies the text without looking at
// the disk. A ".." cancels the part before it, stops at the root of an absolute path, and stays in
// a relative one when nothing is left to cancel.
TEST(Path, JoinAndDir) {
  const std::pair<std::string, std::string> joins[] = {
      {JoinPath({"a", "b"}), "a/b"},
      {JoinPath({"a", "", "b"}), "a/b"},
      {JoinPath({"", ""}), ""},
      {JoinPath({"", "a"}), "a"},
      {JoinPath({"/", "a"}), "/a"},
      {JoinPath({"a/", "/b/"}), "a/b"},
      {JoinPath({"a/b", "../c"}), "a/c"},
      {JoinPath({"a", "../.."}), ".."},
      {JoinPath({"/a", "../../.."}), "/"},
      {JoinPath({"./a", "."}), "a"},
      {JoinPath({"a", "."}), "a"},
      {JoinPath({"..", "a"}), "../a"},
      {JoinPath({"/data", "state.db"}), "/data/state.db"},
  };
  for (const auto& [got, want] : joins) EXPECT_EQ(got, want);
  // DirName cuts after the last slash and then simplifies: "a/../b/c" becomes "a/../b" and then
  // "b". A trailing slash counts as that last slash, so "a/b/" gives "a/b".
  const std::pair<const char*, const char*> dirs[] = {
      {"", "."},       {"a", "."},        {"/", "/"},
      {"/a", "/"},     {"a/b", "a"},      {"a/b/", "a/b"},
      {"/x//y", "/x"}, {"a/../b/c", "b"}, {"/etc/edge/config.json", "/etc/edge"},
  };
  for (const auto& [in, want] : dirs) EXPECT_EQ(DirName(in), want) << in;
}

}  // namespace
}  // namespace edge
