/*
 * Checks the status snapshot from both ends: writeJSONFile puts a StatusSnapshot on disk as
 * indented JSON, and ReadStatus turns it back into a snapshot or an error. The fixture gives each
 * test its own data directory, and StatusPath names the file in it. The last test starts the built
 * binary, waits for its file to appear, reads it through the "status" command and checks that the
 * file outlives the agent.
 */
#include "agent/status/status_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "config/config.h"
#include "support/run_binary.h"
#include "support/test_paths.h"

namespace edge::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StatusFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "status_test.XXXXXX").string();
    // mkdtemp fills in the X characters of tmpl in place and returns that same buffer, which is
    // copied into dir_.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& text) { std::ofstream(StatusPath(dir_), std::ios::binary) << text; }
  std::string dir_;
};

// A trailing slash on the directory must not be doubled, and a relative directory stays relative.
TEST_F(StatusFile, PathIsInTheDataDirectory) {
  EXPECT_EQ(StatusPath("/var/lib/agent"), "/var/lib/agent/status.json");
  EXPECT_EQ(StatusPath("/var/lib/agent/"), "/var/lib/agent/status.json");
  EXPECT_EQ(StatusPath("data"), "data/status.json");
}

TEST_F(StatusFile, ReadErrors) {
  auto missing = ReadStatus(dir_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/status.json: no such file or directory");

  // Cut-off JSON, an empty file, two values of the wrong type and a negative device id. They must
  // fail with a message that differs from the one for a missing file, so the two conditions can be
  // told apart.
  for (const char* text : {"{", "", R"({"connected":"yes"})", R"({"devices":{}})",
                           R"({"pending_requests":[{"device_id":-1}]})"}) {
    Write(text);
    auto bad = ReadStatus(dir_);
    ASSERT_FALSE(bad) << text;
    EXPECT_FALSE(bad.error().message().empty());
    EXPECT_EQ(bad.error().message().find("no such file"), std::string::npos);
  }
}

// Devices is written even when unset, as null, while Session, Suspended, State, OrphanEvents and
// PendingRequests disappear when empty. Readers of the JSON have to cope with both forms.
TEST_F(StatusFile, EmptySnapshotLeavesOutTheOptionalKeys) {
  StatusSnapshot s;
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"version":"","platform":"","connected":false,"config_version":0,"devices":null,)"
            R"("device_count":0,"queued_events":0,"queue_bytes":0,"event_listen":"",)"
            R"("updated_at":""})");
}

// Compares the text before and after a round trip, so a field that is written but not read back
// shows up as a difference. The device id 18446744073709551615 is the largest 64-bit unsigned
// value and would not survive a detour through a double; the queue size 1 << 40 does not fit in 32
// bits.
TEST_F(StatusFile, RoundTripsEveryField) {
  StatusSnapshot s;
  s.Version = "0.3.1";
  s.Platform = "windows/amd64";
  s.Connected = true;
  s.Session = "sess";
  s.Suspended = store::Suspension{"agent_revoked", 1700000000123};
  s.ConfigVersion = -3;
  s.State = "disabled";
  s.Devices =
      std::vector<proto::DeviceStatus>{{9, true, 5, ""}, {18446744073709551615u, false, 6, "x"}};
  s.DeviceCount = 2;
  s.QueuedEvents = 4;
  s.OrphanEvents = 1;
  s.QueueBytes = 1LL << 40;
  s.PendingRequests = {{"r", "o", 9, "sess", "2026-12-22T10:00:00.5+08:00"}};
  s.EventListen = "[fe80::1]:18090";
  s.UpdatedAt = "2026-12-22T10:00:01+08:00";
  auto text = json::MarshalIndent(s);
  ASSERT_TRUE(text);
  Write(*text);

  auto back = ReadStatus(dir_);
  ASSERT_TRUE(back) << back.error().message();
  auto again = json::MarshalIndent(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
  ASSERT_TRUE(back->Suspended);
  EXPECT_EQ(back->Suspended->Reason, "agent_revoked");
  ASSERT_TRUE(back->Devices);
  EXPECT_EQ(back->Devices->at(1).DeviceID, 18446744073709551615u);
  EXPECT_EQ(back->PendingRequests.at(0).QueuedAt, "2026-12-22T10:00:00.5+08:00");
}

TEST_F(StatusFile, WriteReplacesTheFileWholeWithMode0644) {
  const std::string path = StatusPath(dir_);
  // With this mask a plain create with mode 0644 would end up as 0600. The mask belongs to the
  // whole process, so the old one is put back right after the writes.
  const mode_t old = ::umask(077);  // the mode holds whatever the umask
  StatusSnapshot s;
  s.Version = "0.3.1";
  s.QueuedEvents = 1;
  // Written twice, so that the second call has to replace an existing file; the count read back
  // must be 2.
  writeJSONFile(path, s);
  s.QueuedEvents = 2;
  writeJSONFile(path, s);
  ::umask(old);
  auto back = ReadStatus(dir_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->QueuedEvents, 2);
  std::ifstream f(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, *json::MarshalIndent(s));  // no newline after the closing brace
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  // No temporary file may stay beside the finished one.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// The running agent keeps the file current and `status` prints it: the built binary,
// not yet enrolled (so it never dials), writes its first snapshot at once.
TEST_F(StatusFile, StatusPrintsTheFileOfARunningAgent) {
  config::Config cfg = config::Default();
  cfg.ServerURL = "https://127.0.0.1:9";
  cfg.DataDir = (fs::path(dir_) / "data").string();
  cfg.EventListen = "127.0.0.1:0";
  cfg.AdvertiseIP = "127.0.0.1";
  const std::string configPath = (fs::path(dir_) / "config.json").string();
  ASSERT_TRUE(config::Save(configPath, cfg));
  const std::string out = (fs::path(dir_) / "agent.out").string();

  const char* const bin = EDGE_AGENT_BINARY;  // looked up before the fork, not in the child
  const pid_t agent = fork();
  ASSERT_GE(agent, 0);
  // The child sends its standard output and error to a file and becomes the agent. If exec fails
  // it leaves through _exit, so it neither runs the rest of the test nor the exit handlers
  // inherited from the parent.
  if (agent == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(bin, bin, "run", "-config", configPath.c_str(), nullptr);
    ::_exit(127);
  }
  // Asks the agent to stop with SIGTERM and polls for up to 10 seconds; after that it kills the
  // process and returns -1. In both cases the child is reaped, so this may be called only once.
  // Otherwise the result is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
  auto stopAgent = [&]() -> int {
    ::kill(agent, SIGTERM);
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      if (::waitpid(agent, &status, WNOHANG) == agent) return status;
    }
    ::kill(agent, SIGKILL);
    ::waitpid(agent, &status, 0);
    return -1;
  };

  bool written = false;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !written && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    written = fs::exists(StatusPath(cfg.DataDir));
  }
  if (!written) {
    // FAIL leaves the test at once, so the agent has to be stopped first or it would go on
    // running.
    stopAgent();
    FAIL() << "no status.json";
  }
  auto r = edge::testing::RunBinary(EDGE_AGENT_BINARY, {"status", "-config", configPath});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  \"version\": \"0.3.1\",\n  \"platform\": \"windows/amd64\",\n"
                       "  \"connected\": false,\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  \"event_listen\": \"127.0.0.1:0\",\n"), std::string::npos) << r.out;

  const int status = stopAgent();
  // -1 is the mark for a forced kill and not a wait status, so it is ruled out before the macros
  // look at the value.
  ASSERT_NE(status, -1) << "edge-agent did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The last snapshot stays after the stop.
  auto last = ReadStatus(cfg.DataDir);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_FALSE(last->Connected);
}

}  // namespace
}  // namespace edge::agent
