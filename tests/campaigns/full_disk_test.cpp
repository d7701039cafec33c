// A full disk under the built agent: its data directory (state.db, status.json and the
// log file) on a small tmpfs that a filler file runs full. While it is full a push is
// answered 503 "store failed"; nothing already queued is lost or damaged; the agent keeps
// running and keeps its session although its log file and status.json cannot be
// written; once the filler is removed intake resumes by itself.
//
// Mounting needs root (CI runs as root); elsewhere the test is skipped.
#include <sys/mount.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <map>

#include "campaign.h"
#include "support/fake_cloud.h"
#include "support/fake_pusher.h"

namespace edge::campaign {
namespace {

// A tmpfs of `size` mounted on `where` for the guard's lifetime.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& where, const std::string& size) : where_(where) {
    const std::string opts = "size=" + size + ",mode=0755";
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    // Detached, so an open descriptor left behind cannot keep it mounted.
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

// queued_events from status.json; -1 when the file is missing, -2 when it is not whole.
int64_t StatusQueued(const fs::path& path) {
  if (!fs::exists(path)) return -1;
  boost::system::error_code ec;
  auto v = boost::json::parse(ReadFile(path), ec);
  if (ec || !v.is_object()) return -2;
  const auto* q = v.as_object().if_contains("queued_events");
  return q != nullptr && q->is_int64() ? q->as_int64() : -2;
}

// Writes zeros into `path` until the file system refuses; the bytes written.
size_t FillUp(const fs::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  const std::string chunk(64 * 1024, '\0');
  size_t total = 0;
  for (;;) {
    const ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

TEST(FullDisk, IntakeRefusesWhileFullKeepsWhatIsQueuedAndResumesWhenSpaceIsFreed) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root; full-disk test skipped";
  fake::FakeCloud cloud;  // accepts the channel and never acknowledges: events stay queued
  const uint16_t port = FreePort();
  AgentDir d("campaign-full-disk", cloud.url(), port);
  TmpfsMount tmpfs(d.data, "6m");
  if (!tmpfs.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs on " << d.data << " (" << tmpfs.error()
                 << "); full-disk test skipped";
  }
  d.cfg.LogFile = (d.data / "edge-agent.log").string();
  ASSERT_TRUE(d.Prepare({{7, "127.0.0.1", 80}}));
  const fs::path log = d.cfg.LogFile;

  AgentProcess agent(d);
  ASSERT_TRUE(agent.started());
  auto hello = cloud.WaitForFrame("hello", 30s);
  ASSERT_TRUE(hello) << Tail(log) << Tail(d.out);
  const int session = hello->connection;

  fake::FakePusher dev("127.0.0.1", port);
  std::map<int, std::string> accepted;  // serial -> body, every push answered 200
  int serial = 0;
  auto push = [&](size_t picture) {
    ++serial;
    auto m = fake::MultipartEvent(fake::JsonEvent(serial),
                                  {fake::FakeJpeg(picture, static_cast<uint8_t>(serial))});
    fake::PushOptions o;
    o.content_type = m.content_type;
    o.timeout = 20s;
    auto r = dev.Push("/edge/isapi/event", m.body, o);
    if (r.ok && r.status == 200) accepted[serial] = m.body;
    return r;
  };

  // Some events queued while there is room.
  for (int i = 0; i < 5; ++i) {
    auto r = push(50000);
    ASSERT_TRUE(r.ok) << r.error << Tail(d.out);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const size_t before_full = accepted.size();

  // Full: the filler takes what is left; pushes go on until the store gives up (the
  // database may still have a few free pages), and then every push is refused.
  const fs::path filler = d.data / "filler";
  ASSERT_GT(FillUp(filler), 0u);
  int refused = 0, first_refusal = 0;
  for (int i = 0; i < 200 && refused == 0; ++i) {
    auto r = push(100000);
    ASSERT_TRUE(r.ok) << r.error << Tail(d.out);
    if (r.status == 503) {
      EXPECT_EQ(r.body.find("store failed"), 0u) << r.body;
      refused = 1;
      first_refusal = serial;
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }
  ASSERT_EQ(refused, 1) << "the store never ran out of room";
  for (int i = 0; i < 5; ++i) {
    auto r = push(100000);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 503) << r.body;
    if (r.status == 503) ++refused;
  }
  // A status write falls into the full period (it follows a change by a second); the
  // file it replaces stays whole.
  std::this_thread::sleep_for(2500ms);
  const fs::path status = d.data / "status.json";
  EXPECT_NE(StatusQueued(status), -2) << ReadFile(status);
  ASSERT_TRUE(agent.alive()) << "the agent ended on a full disk, status " << agent.exit_status()
                             << Tail(d.out);
  // The session holds: the same connection, still open, no new hello.
  auto conn = cloud.Connection(session);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->open) << conn->read_error;
  EXPECT_EQ(cloud.latest_connection(), session);

  // Space again: intake takes events without a restart.
  fs::remove(filler);
  bool resumed = false;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!resumed && std::chrono::steady_clock::now() < end) {
    auto r = push(50000);
    ASSERT_TRUE(r.ok) << r.error;
    if (r.status == 200) {
      resumed = true;
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(resumed) << "intake did not resume once space was freed" << Tail(d.out);
  for (int i = 0; i < 3; ++i) {
    auto r = push(50000);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // status.json is written again and counts every queued event.
  const auto status_end = std::chrono::steady_clock::now() + 30s;
  while (StatusQueued(status) != static_cast<int64_t>(accepted.size()) &&
         std::chrono::steady_clock::now() < status_end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(StatusQueued(status), static_cast<int64_t>(accepted.size())) << ReadFile(status);
  // So is the log file: the agent's lines written while the disk was full are there or
  // lost, but the file is still its log.
  EXPECT_NE(ReadFile(log).find("[会话] 已建立"), std::string::npos) << Tail(log);
  EXPECT_TRUE(agent.alive());
  conn = cloud.Connection(session);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->open) << conn->read_error;
  agent.Kill();

  // Every event answered 200, before, during and after, is queued as it came.
  auto st = store::Open(d.db.string());
  ASSERT_TRUE(st) << st.error().message();
  auto verified = (*st)->Verify();
  EXPECT_TRUE(verified) << verified.error().message();
  auto q = (*st)->PeekEvents(kAgentKey, 100000);
  ASSERT_TRUE(q) << q.error().message();
  std::map<std::string, int> queued;
  for (const auto& e : *q) ++queued[std::string(e.Event.Body)];
  size_t missing = 0;
  for (const auto& [s, body] : accepted) {
    if (queued[body] != 1) {
      ++missing;
      ADD_FAILURE() << "event " << s << " queued " << queued[body] << " times";
    }
  }
  EXPECT_EQ(q->size(), accepted.size());
  ASSERT_TRUE((*st)->Close());
  std::printf(
      "[campaign] full disk: events answered 200 %zu (%zu before the disk filled), refused 503 "
      "%d (first at push %d), lost %zu, session kept %s\n",
      accepted.size(), before_full, refused, first_refusal, missing,
      cloud.latest_connection() == session ? "yes" : "no");
}

}  // namespace
}  // namespace edge::campaign
