// Opening state.db, its locking and layout, and the settings records of the meta bucket.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/clock.h"
#include "store/store.h"
#include "store_fixture.h"
#include "support/run_binary.h"
#include "support/test_paths.h"

namespace edge::store::testing {
namespace {

using std::chrono::milliseconds;

class SettingsTest : public StoreTest {};

TEST_F(SettingsTest, NewFileHasEveryBucketTheMarkerAndPrivateMode) {
  // SetUp created the file under the process's own umask, so it is closed and deleted here to make
  // the open below create it again.
  ASSERT_TRUE(st_->Close().has_value());
  st_.reset();
  std::filesystem::remove(path_);

  const mode_t old = umask(0);  // the file must be private whatever the umask
  st_ = MustOpen();
  // Put back before the assertion, which returns on failure and would otherwise leave a umask of 0
  // to later tests in this process.
  umask(old);
  ASSERT_NE(st_, nullptr);
  // Both modes are read while the store is open, because SQLite normally deletes the -wal file
  // when the last connection closes.
  struct stat sb {};
  ASSERT_EQ(stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The WAL holds the same secrets and takes the database file's mode.
  ASSERT_EQ(stat((path_ + "-wal").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_TRUE(st_->Close().has_value());
  st_.reset();

  RawDB raw(path_);
  // RawDB lists tables by rowid in sqlite_schema, so this comparison fixes their creation order as
  // well as their names.
  EXPECT_EQ(raw.Tables(), (std::vector<std::string>{"bucket_seq", "meta", "exec", "events", "seq",
                                                    "event_idx", "event_stat"}));
  EXPECT_EQ(raw.Get("meta", "event_index_v1"), "1");
  EXPECT_EQ(raw.Text("PRAGMA auto_vacuum"), "2");  // incremental
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
}

TEST_F(SettingsTest, FreshFileHoldsNoRecords) {
  // Each getter answers on two levels: the outer value says whether the read worked, the inner one
  // whether a record exists. A missing record is a successful read with an empty inner value.
  auto c = st_->Credentials();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_FALSE(c->has_value());
  auto cfg = st_->Config();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_FALSE(cfg->has_value());
  auto s = st_->Suspension();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_FALSE(s->has_value());
  // Deleting what is not there is no error.
  EXPECT_TRUE(st_->Resume().has_value());
  EXPECT_TRUE(st_->ClearConfig().has_value());
}

TEST_F(SettingsTest, RecordsSurviveReopenAndAreReplacedWhole) {
  // PrevToken and PrevCredVersion are set here and left out of second, so a save that merged
  // fields would still show tok-0 and 7 after the reopen.
  Credentials first{.ServerURL = "https://cloud.example",
                    .AgentKey = "ak-1",
                    .Token = "tok-1",
                    .CredVersion = 1,
                    .NotAfter = 99,
                    .PrevToken = "tok-0",
                    .PrevCredVersion = 7};
  ASSERT_TRUE(st_->SaveCredentials(first).has_value());
  Credentials second{.ServerURL = "https://cloud.example",
                     .AgentKey = "ak-1",
                     .Token = "tok-2",
                     .CredVersion = 2,
                     .NotAfter = 100};
  ASSERT_TRUE(st_->SaveCredentials(second).has_value());
  proto::Config cfg{.ConfigVersion = 5,
                    .State = "active",
                    .Devices = {{.DeviceID = 7, .IP = "10.0.0.5", .Port = 80},
                                {.DeviceID = 8, .IP = "fe80::1", .Port = 8080}}};
  ASSERT_TRUE(st_->SaveConfig(cfg).has_value());
  ASSERT_TRUE(st_->Suspend("revoked", FromUnixMillis(1234)).has_value());
  Reopen();

  auto c = st_->Credentials();
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->Token, "tok-2");
  EXPECT_EQ((*c)->CredVersion, 2);
  EXPECT_EQ((*c)->PrevToken, "");  // the whole record was rewritten
  EXPECT_EQ((*c)->PrevCredVersion, 0);
  auto got = st_->Config();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->ConfigVersion, 5);
  ASSERT_EQ((*got)->Devices.size(), 2u);
  EXPECT_EQ((*got)->Devices[1].IP, "fe80::1");
  auto s = st_->Suspension();
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_EQ((*s)->Reason, "revoked");
  EXPECT_EQ((*s)->Since, 1234);

  ASSERT_TRUE(st_->ClearConfig().has_value());
  ASSERT_TRUE(st_->Resume().has_value());
  got = st_->Config();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  s = st_->Suspension();
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->has_value());
}

TEST_F(SettingsTest, StoredJSONIsCompactInFieldOrder) {
  ASSERT_TRUE(st_->SaveCredentials({.ServerURL = "https://c.example/<x>",
                                    .AgentKey = "ak",
                                    .Token = "t",
                                    .CredVersion = 1,
                                    .NotAfter = 2})
                  .has_value());
  // 2024-01-01 00:00:00.5 UTC, with sub-millisecond digits that are cut off.
  const SystemTime at = FromUnixMillis(1704067200500) + std::chrono::microseconds(999);
  ASSERT_TRUE(st_->Suspend("auth_failed", at).has_value());
  ASSERT_TRUE(st_->Close().has_value());
  st_.reset();

  RawDB raw(path_);
  EXPECT_EQ(raw.Get("meta", "credentials"),
            R"({"server_url":"https://c.example/\u003cx\u003e","agent_key":"ak","token":"t",)"
            R"("cred_version":1,"not_after":2})");
  // The time passed in was 1704067200500.999 ms; rounding to the nearest would have stored
  // 1704067200501.
  EXPECT_EQ(raw.Get("meta", "suspended"), R"({"reason":"auth_failed","since":1704067200500})");
}

TEST_F(SettingsTest, UndecodableRecordsAreErrorsWithoutTheStoredValue) {
  ASSERT_TRUE(st_->Close().has_value());
  st_.reset();
  {
    RawDB raw(path_);
    // Wrong kinds: a decoding error must not echo the secret next to it.
    raw.Put("meta", "credentials", R"({"token":"SECRET-TOKEN","cred_version":"SECRET-2"})");
    raw.Put("meta", "config", "{not json");
    raw.Put("meta", "suspended", R"({"since":1.5})");
  }
  // The open has to succeed on these three damaged records; the errors are expected only from the
  // getter that decodes each one.
  st_ = MustOpen();
  ASSERT_NE(st_, nullptr);

  auto c = st_->Credentials();
  ASSERT_FALSE(c.has_value());
  // Both planted strings begin with SECRET, so one search covers the token and the badly typed
  // cred_version.
  EXPECT_EQ(c.error().message().find("SECRET"), std::string::npos) << c.error().message();
  EXPECT_FALSE(st_->Config().has_value());
  EXPECT_FALSE(st_->Suspension().has_value());
  // A failed read changes nothing: a new record replaces the damaged one.
  ASSERT_TRUE(st_->Suspend("auth_failed", FromUnixMillis(5)).has_value());
  auto s = st_->Suspension();
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_EQ((*s)->Since, 5);
}

TEST_F(SettingsTest, OpenFailuresNameThePath) {
  // prepare sets up one failing path inside the test's directory; cause is the tail of the
  // expected message, in which %s stands for that path.
  struct Case {
    std::string name;
    std::function<std::string(const std::filesystem::path&)> prepare;  // returns the path
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"missing directory",
       [](const std::filesystem::path& d) { return (d / "nope" / "state.db").string(); },
       "open %s: no such file or directory"},
      {"not a database",
       [](const std::filesystem::path& d) {
         const auto p = (d / "junk.db").string();
         FILE* f = fopen(p.c_str(), "wb");
         // 8192 bytes of x lack the header string a SQLite file starts with, so the file can be
         // read but is not accepted as a database.
         const std::string junk(8192, 'x');
         fwrite(junk.data(), 1, junk.size(), f);
         fclose(f);
         return p;
       },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = c.prepare(dir_);
    auto s = Open(p);
    ASSERT_FALSE(s.has_value());
    std::string cause = c.cause;
    // With P for the path, the missing directory case expects "open state P: open P: no such file
    // or directory"; the other cause has no %s and stays as it is.
    if (auto i = cause.find("%s"); i != std::string::npos) cause.replace(i, 2, p);
    EXPECT_EQ(s.error().message(), "open state " + p + ": " + cause);
  }
}

TEST_F(SettingsTest, ClosedStoreRefusesWork) {
  ASSERT_TRUE(st_->Close().has_value());
  EXPECT_TRUE(st_->Close().has_value());  // a second close is harmless
  // Close leaves the object alive, so later calls on it are valid and report the closed state as
  // an ordinary error.
  auto c = st_->Credentials();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "store: closed");
  EXPECT_FALSE(st_->EnqueueEvent("", 0, proto::Event{.EventID = "e"}).has_value());
  st_.reset();
}

// Another process that opens the file while it is held waits about five seconds and
// fails with the lock error; once the holder closes, it gets in at once.
TEST_F(SettingsTest, SecondProcessWaitsForTheLockAndFails) {
  // Runs one child and returns its output, used below as a number of milliseconds, a space and the
  // outcome. The checks are EXPECT because a gtest ASSERT needs a function returning void; after a
  // failure the text still comes back.
  auto attempt = [this] {
    edge::testing::Process child(EDGE_STORE_CHILD, {"open", path_});
    std::string text;
    EXPECT_TRUE(child.ReadAll(text, std::chrono::seconds(30))) << "the child hung";
    auto status = child.Wait(std::chrono::seconds(10));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << text;
    return text;
  };
  const std::string blocked = attempt();  // while st_ holds the file
  // Without this stop, a missing space would give npos, and npos + 1 wraps to 0, so the whole text
  // would be compared as the outcome.
  ASSERT_NE(blocked.find(' '), std::string::npos) << blocked;
  EXPECT_EQ(blocked.substr(blocked.find(' ') + 1), "open state " + path_ + ": database is locked");
  // stol reads the leading number and stops at the space: output that starts with "5003 " gives
  // 5003 and passes, while "200 " would fail.
  EXPECT_GE(std::stol(blocked), 4500) << "gave up before the lock time-out";

  ASSERT_TRUE(st_->Close().has_value());
  st_.reset();
  const std::string later = attempt();
  ASSERT_NE(later.find(' '), std::string::npos) << later;
  EXPECT_EQ(later.substr(later.find(' ') + 1), "ok");
  EXPECT_LT(std::stol(later), 4500) << "waited for a lock nobody held";
}

}  // namespace
}  // namespace edge::store::testing
