// A full disk under the built agent: its data directory (state.db, status.json and the
// log file) on a small tmpfs that a filler file runs full. While it is full a push is
// answered 503 "store failed"; nothing already queued is lost or damaged; the agent keeps
// running and keeps its session although its log file and status.json cannot be
// written; once the filler is removed intake resumes by itself. And a kill while the disk
// is full, with a device call in progress: the agent starts again on the full disk (or,
// when it cannot settle its journal there, fails with a clear error and starts once space
// is back), loses nothing queued, and takes events again by itself once there is room.
//
// Mounting needs root (CI runs as root); elsewhere the test is skipped.
#include <sys/mount.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/base64.h"
#include "campaign.h"
#include "proto/frame.h"
#include "support/fake_cloud.h"
#include "support/fake_device.h"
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

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Lines of a log that are not one whole line each: lines that do not begin with the
// logger's time stamp ("2026/12/22 13:01:02 ", what is left of a line a failed write cut)
// or that hold a second one (a cut line with the next glued to it).
std::vector<std::string> TornLines(const std::string& log) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  auto stamp_at = [&](const std::string& line, size_t at) {
    if (line.size() < at + shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      const char c = line[at + i];
      if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> torn;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;  // the break after a cut that left nothing in the file
    bool whole = stamp_at(line, 0);
    for (size_t at = 1; whole && at < line.size(); ++at) whole = !stamp_at(line, at);
    if (!whole) torn.push_back(line);
  }
  return torn;
}

bool WaitForLog(const fs::path& log, std::string_view what, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (ReadFile(log).find(what) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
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
  // Each refusal logs a line. More refusals, until the log file's last page is full and
  // a refusal's line does not reach the file (the logger writes it within moments when
  // it can).
  for (int i = 0; i < 400; ++i) {
    auto r = push(100000);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 503) << r.body;
    if (r.status == 503) ++refused;
    const auto logged = [&] {
      return Count(ReadFile(log), "[事件] 入队失败") >= static_cast<size_t>(refused);
    };
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (!logged() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    if (!logged()) break;
  }
  // A status write falls into the full period (it follows a change by a second); the
  // file it replaces stays whole.
  std::this_thread::sleep_for(2500ms);
  const fs::path status = d.data / "status.json";
  EXPECT_NE(StatusQueued(status), -2) << ReadFile(status);
  const size_t logged_refusals = Count(ReadFile(log), "[事件] 入队失败");
  EXPECT_LT(logged_refusals, static_cast<size_t>(refused))
      << "every log line fitted: the log writes never failed";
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
  // lost, but the file is still its log, and the next line starts a line of its own.
  ASSERT_TRUE(cloud.SendText("not a frame", session));
  EXPECT_TRUE(WaitForLog(log, "[会话] 无法解析的帧", 30s)) << Tail(log);
  EXPECT_NE(ReadFile(log).find("[会话] 已建立"), std::string::npos) << Tail(log);
  const auto torn = TornLines(ReadFile(log));
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn log lines, first: " << torn.front();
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
      "%d (first at push %d), lost %zu, session kept %s, refusals logged while full %zu of "
      "%d\n",
      accepted.size(), before_full, refused, first_refusal, missing,
      cloud.latest_connection() == session ? "yes" : "no", logged_refusals, refused);
}

std::string DoorRequest(const std::string& id, const std::string& session) {
  proto::HTTPRequest r;
  r.RequestID = id;
  r.OperationID = "op-" + id;
  r.SessionID = session;
  r.ConfigVersion = kConfigVersion;
  r.DeviceID = 7;
  r.Method = "PUT";
  r.Path = "/ISAPI/AccessControl/RemoteControl/door/1";
  r.Body = "<RemoteControlDoor><cmd>open</cmd></RemoteControlDoor>";
  r.DeadlineMs = UnixMillis(RealNow()) + 600000;
  return proto::Encode(proto::kTypeHTTPRequest, r).value();
}

// A kill while the disk is full; with `call_held`, while a device holds a door opening,
// so that the next start has a journal entry to settle, which needs a write.
void KillWhileFull(bool call_held) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root; full-disk test skipped";
  fake::FakeCloud cloud;  // never acknowledges: every event stays queued
  fake::FakeDevice door;  // holds the one request it gets: the kill comes during the call
  fake::DeviceReply hold;
  hold.never_answer = true;
  door.SetReply(hold);
  const uint16_t port = FreePort();
  AgentDir d(call_held ? "campaign-full-disk-kill-call" : "campaign-full-disk-kill", cloud.url(),
             port);
  TmpfsMount tmpfs(d.data, "6m");
  if (!tmpfs.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs on " << d.data << " (" << tmpfs.error()
                 << "); full-disk test skipped";
  }
  d.cfg.LogFile = (d.data / "edge-agent.log").string();
  ASSERT_TRUE(d.Prepare({{7, "127.0.0.1", door.port()}}));
  const fs::path log = d.cfg.LogFile;

  std::map<int, std::string> accepted;  // serial -> body, every push answered 200
  int serial = 0, refused = 0;
  auto push = [&](size_t picture) {
    ++serial;
    auto m = fake::MultipartEvent(fake::JsonEvent(serial),
                                  {fake::FakeJpeg(picture, static_cast<uint8_t>(serial))});
    fake::PushOptions o;
    o.content_type = m.content_type;
    o.timeout = 20s;
    fake::FakePusher dev("127.0.0.1", port);
    auto r = dev.Push("/edge/isapi/event", m.body, o);
    if (r.ok && r.status == 200) accepted[serial] = m.body;
    if (r.ok && r.status == 503) {
      EXPECT_EQ(r.body.find("store failed"), 0u) << r.body;
      ++refused;
    }
    return r;
  };

  auto agent = std::make_unique<AgentProcess>(d);
  ASSERT_TRUE(agent->started());
  auto hello = cloud.WaitForFrame("hello", 30s);
  ASSERT_TRUE(hello) << Tail(d.out);
  auto conn = cloud.Connection(hello->connection);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 5; ++i) {
    auto r = push(50000);
    ASSERT_TRUE(r.ok) << r.error << Tail(d.out);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  if (call_held) {
    // A door opening that the device holds: "executing" in the journal at the kill.
    ASSERT_TRUE(cloud.SendText(DoorRequest("door-1", conn->session_id), hello->connection));
    ASSERT_TRUE(door.WaitForRequests(1, 30s)) << Tail(d.out);
  }

  // Full, until the store refuses.
  const fs::path filler = d.data / "filler";
  ASSERT_GT(FillUp(filler), 0u);
  for (int i = 0; i < 200 && refused == 0; ++i) {
    auto r = push(100000);
    ASSERT_TRUE(r.ok) << r.error << Tail(d.out);
    ASSERT_TRUE(r.status == 200 || r.status == 503) << r.status << " " << r.body;
  }
  ASSERT_GT(refused, 0) << "the store never ran out of room";
  const size_t before_kill = accepted.size();
  ASSERT_TRUE(agent->alive()) << Tail(d.out);
  agent->Kill();

  // A start on the full disk. With nothing to settle it needs no write and comes up (and
  // keeps refusing pushes while there is no room). With a journal entry to settle it
  // comes up when the write-ahead log still has room for that, or fails at once with its
  // reason, having started nothing.
  const fs::path status = d.data / "status.json", status_tmp = d.data / "status.json.tmp";
  fs::remove(status_tmp);  // a write cut by the kill may have left one
  const std::string status_before = ReadFile(status);
  const size_t from = cloud.frame_count();
  agent = std::make_unique<AgentProcess>(d);
  ASSERT_TRUE(agent->started());
  bool started_while_full = false;
  {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (cloud.WaitForFrame("hello", 100ms, from)) {
        started_while_full = true;
        break;
      }
      if (!agent->alive()) break;
    }
  }
  if (!call_held) {
    EXPECT_TRUE(started_while_full)
        << "no start on a full disk with nothing to settle" << Tail(d.out);
  }
  if (started_while_full) {
    auto r = push(100000);
    ASSERT_TRUE(r.ok) << r.error << Tail(d.out);
    EXPECT_EQ(r.status, 503) << r.body;
    // The status loop's first write has no room: it leaves its temporary file short,
    // the status file as it was, and the agent running.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(status_tmp) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(fs::exists(status_tmp)) << "no status write while full";
    EXPECT_EQ(ReadFile(status), status_before);
    EXPECT_TRUE(agent->alive()) << Tail(d.out);
  } else {
    ASSERT_FALSE(agent->alive()) << "neither a session nor an exit within 30 s" << Tail(d.out);
    EXPECT_TRUE(WIFEXITED(agent->exit_status()) && WEXITSTATUS(agent->exit_status()) == 1)
        << "status " << agent->exit_status() << Tail(d.out);
    // The reason is on the console: the journal could not be settled.
    EXPECT_NE(Tail(d.out).find("错误: 恢复执行日志"), std::string::npos) << Tail(d.out);
  }

  // Room again. A running agent takes events by itself; one that had stopped starts now.
  fs::remove(filler);
  if (!started_while_full) {
    agent = std::make_unique<AgentProcess>(d);
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(cloud.WaitForFrame("hello", 30s, from)) << Tail(d.out);
  }
  const size_t connections_before = cloud.Connections().size();
  bool resumed = false;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!resumed && std::chrono::steady_clock::now() < end) {
    auto r = push(50000);
    ASSERT_TRUE(r.ok) << r.error << Tail(d.out);
    resumed = r.status == 200;
    if (!resumed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(resumed) << "intake did not resume once space was freed" << Tail(d.out);
  for (int i = 0; i < 3; ++i) {
    auto r = push(50000);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200) << r.body;
  }
  if (call_held) {
    // The call cut by the kill is settled: a repeat is answered "result_unknown" and the
    // device is not called again.
    const int latest = cloud.latest_connection();
    auto now_conn = cloud.Connection(latest);
    ASSERT_TRUE(now_conn);
    const size_t frames_before_repeat = cloud.frame_count();
    ASSERT_TRUE(cloud.SendText(DoorRequest("door-1", now_conn->session_id), latest));
    auto answer = cloud.WaitForFrame("http_response", 30s, frames_before_repeat);
    ASSERT_TRUE(answer) << Tail(d.out);
    EXPECT_EQ(answer->DataString("request_id"), "door-1");
    EXPECT_EQ(answer->DataString("error_kind"), "result_unknown") << answer->data;
    EXPECT_EQ(answer->DataString("error_message"), "request previously unknown") << answer->data;
    EXPECT_EQ(door.Requests().size(), 1u);
  }
  // The status file is written again and counts every queued event.
  {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (StatusQueued(status) != static_cast<int64_t>(accepted.size()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(StatusQueued(status), static_cast<int64_t>(accepted.size())) << ReadFile(status);
  }
  EXPECT_TRUE(agent->alive()) << Tail(d.out);
  EXPECT_EQ(cloud.Connections().size(), connections_before) << "the session was lost";
  agent->Kill();

  // Every event answered 200, before the kill and after, is queued once and whole.
  auto st = store::Open(d.db.string());
  ASSERT_TRUE(st) << st.error().message();
  auto verified = (*st)->Verify();
  EXPECT_TRUE(verified) << verified.error().message();
  auto q = (*st)->PeekEvents(kAgentKey, 100000);
  ASSERT_TRUE(q) << q.error().message();
  std::map<std::string, int> queued;
  for (const auto& e : *q) ++queued[std::string(e.Event.Body)];
  size_t lost = 0;
  for (const auto& [s, body] : accepted) {
    if (queued[body] != 1) {
      ++lost;
      ADD_FAILURE() << "event " << s << " queued " << queued[body] << " times";
    }
  }
  EXPECT_EQ(q->size(), accepted.size());
  auto stats = (*st)->EventStats();
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->Count, static_cast<int64_t>(accepted.size()));
  if (call_held) {
    auto rec = (*st)->ExecGet("door-1");
    ASSERT_TRUE(rec) << rec.error().message();
    ASSERT_TRUE(rec->has_value());
    EXPECT_EQ((*rec)->State, "unknown");
  }
  ASSERT_TRUE((*st)->Close());
  // The log is still a log: the start after the kill wrote its line, on a line of its own.
  EXPECT_GE(Count(ReadFile(log), "启动,服务端"), 2u) << Tail(log);
  const auto torn = TornLines(ReadFile(log));
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn log lines, first: " << torn.front();
  std::printf(
      "[campaign] full disk, killed while full%s: events answered 200 %zu (%zu before the "
      "kill), refused 503 %d, lost %zu, start on the full disk: %s, intake resumed by "
      "itself%s\n",
      call_held ? " during a door call" : "", accepted.size(), before_kill, refused, lost,
      started_while_full ? "came up" : "failed with its reason, came up once space was back",
      call_held ? ", the interrupted call answered \"result_unknown\"" : "");
}

TEST(FullDisk, AKillWhileFullLosesNothingAndTheAgentStartsOnTheFullDisk) { KillWhileFull(false); }

TEST(FullDisk, AKillWhileFullDuringADeviceCallLosesNothingAndSettlesTheCall) {
  KillWhileFull(true);
}

}  // namespace
}  // namespace edge::campaign
