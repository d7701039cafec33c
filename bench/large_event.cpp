// Large events on the disk they run on. Every rate is printed beside a plain append +
// fdatasync of the same size in the same directory, measured in turns with it (the floor
// any durable commit pays), with the ratio of the two:
//   - store: EnqueueEvent of 1 KiB, 256 KiB and 4 MiB bodies, one thread, without a
//     pause (the copies of the write-ahead log back into the file included);
//   - burst: the same in bursts that end below the size at which that copy is made,
//     each after the copy housekeeping makes while the store is idle;
//   - intake: a multipart push (a JSON description and a JPEG picture) of 256 KiB and
//     4 MiB through the agent's listener into the store, one device on a keep-alive
//     connection;
//   - where the time of one event goes: each step of the road body -> base64 -> JSON ->
//     SQLite -> disk and back to an upload frame, timed alone (CPU only; the SQLite step
//     once on memory-backed storage, where a sync costs nothing, and once on the disk),
//     with the size of the write-ahead log the run left behind.
//
//   bench_large_event [directory] [seconds per rate]
//     (default: a fresh directory under the current one, 4 seconds, half of them for
//     the plain append)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/events/intake.h"
#include "base/base64.h"
#include "base/json.h"
#include "bench_support.h"
#include "proto/frame.h"
#include "store/store.h"
#include "support/fake_pusher.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace agent = edge::agent;
namespace fake = edge::fake;
using edge::bench::Die;
using edge::bench::FreePort;
using edge::bench::RawAppend;

std::chrono::duration<double> runFor{4.0};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string SizeName(size_t size) {
  if (size >= 1048576) return std::to_string(size / 1048576) + " MiB";
  return std::to_string(size / 1024) + " KiB";
}

// Calls op until `slice` is over (and at least `least` times); adds calls and time to the
// totals.
struct Tally {
  long calls = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? calls / seconds : 0; }
};

template <class Op>
void RunSlice(Tally& t, std::chrono::duration<double> slice, Op&& op, int least = 2) {
  const auto t0 = Clock::now();
  long n = 0;
  while (n < least || Clock::now() - t0 < slice) {
    op(t.calls + n);
    ++n;
  }
  t.calls += n;
  t.seconds += Seconds(Clock::now() - t0);
}

// The disk is shared with whatever else runs on the machine, and its speed drifts: the
// rate measured and the plain append + fdatasync beside it take turns in short slices
// over the whole run, so that both see the same disk.
constexpr int kSlices = 10;

// Microseconds per call of op, the best of five rounds of `reps` calls (CPU work only:
// the best round is the one least disturbed by the other programs on the machine).
template <class Op>
double Micros(int reps, Op op) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) op();
    best = std::min(best, Seconds(Clock::now() - t0) * 1e6 / reps);
  }
  return best;
}

// An event as the intake builds it, with a body of binary picture bytes.
edge::proto::Event MakeEvent(size_t bodySize) {
  edge::proto::Event e;
  e.DeviceID = 7;
  e.ConfigVersion = 3;
  e.ReceivedAt = 1700000000000;
  e.SourceIP = "192.168.1.64";
  e.ContentType = "multipart/form-data; boundary=MIME_boundary_7f3a";
  e.Body = edge::Bytes(fake::FakeJpeg(bodySize, 5));
  return e;
}

std::unique_ptr<edge::store::Store> MustOpen(const fs::path& p) {
  auto st = edge::store::Open(p.string());
  if (!st) Die(st.error().message());
  return std::move(*st);
}

int64_t FileSize(const fs::path& p) {
  struct stat s {};
  return ::stat(p.c_str(), &s) == 0 ? static_cast<int64_t>(s.st_size) : 0;
}

struct Ratio {
  Tally measured;
  Tally raw;
  int64_t walBytes = 0;  // the write-ahead log's size after the run
};

// EnqueueEvent of one event after the other, in a fresh file in dir, in turns with the
// plain append.
Ratio EnqueueRatio(const fs::path& dir, size_t size) {
  const fs::path p = dir / "enqueue.db";
  fs::remove(p);
  auto st = MustOpen(p);
  auto ev = MakeEvent(size);
  RawAppend raw(dir, size);
  Ratio out;
  const auto slice = runFor / kSlices;
  for (int i = 0; i < kSlices; ++i) {
    RunSlice(out.raw, slice, raw);
    RunSlice(out.measured, slice, [&](long n) {
      ev.EventID = "ev-" + std::to_string(n);
      if (auto r = st->EnqueueEvent("A", 0, ev); !r) Die(r.error().message());
    });
  }
  out.walBytes = FileSize(p.string() + "-wal");
  (void)st->Close();
  fs::remove(p);
  return out;
}

// The same in bursts that stay below the size at which the write-ahead log is copied
// back (24 MiB as stored), each after the copy that housekeeping makes while the store is
// idle: how an event fares when the disk is not also taking the copy of earlier events.
Ratio BurstRatio(const fs::path& dir, size_t size) {
  const fs::path p = dir / "burst.db";
  fs::remove(p);
  auto st = MustOpen(p);
  auto ev = MakeEvent(size);
  RawAppend raw(dir, size);
  Ratio out;
  const int burst =
      static_cast<int>(std::clamp<size_t>((24u << 20) / (size / 3 * 4 + 512), 2, 400));
  const auto slice = runFor / kSlices;
  for (int i = 0; i < kSlices; ++i) {
    RunSlice(out.raw, slice, raw);
    if (!st->Checkpoint()) Die("checkpoint");
    RunSlice(
        out.measured, std::chrono::seconds(0),
        [&](long n) {
          ev.EventID = "ev-" + std::to_string(n);
          if (auto r = st->EnqueueEvent("A", 0, ev); !r) Die(r.error().message());
        },
        burst);
  }
  out.walBytes = FileSize(p.string() + "-wal");
  (void)st->Close();
  fs::remove(p);
  return out;
}

// ---- the intake through the listener ---------------------------------------------------

// One enrolled agent with a single device mapped to 127.0.0.1; its server address is a
// loopback port nobody listens on, so it keeps dialling and never uploads.
class IdleAgent : public edge::bench::RunningAgent {
 public:
  explicit IdleAgent(const fs::path& dir)
      : RunningAgent(dir, {.serverURL = "https://127.0.0.1:" + std::to_string(FreePort()),
                           .backoffFirst = 1s,
                           .backoffCap = 2s}) {
    Start();
  }
};

Ratio IntakeRatio(const fs::path& dir, size_t size) {
  IdleAgent ra(dir / "agent");
  const auto push = fake::MultipartEvent(R"({"eventType":"AccessControllerEvent","serial":1})",
                                         {fake::FakeJpeg(size, 9)});
  fake::FakePusher dev("127.0.0.1", ra.port());
  fake::PushOptions o;
  o.content_type = push.content_type;
  RawAppend raw(dir, size);
  Ratio out;
  const auto slice = runFor / kSlices;
  for (int i = 0; i < kSlices; ++i) {
    RunSlice(out.raw, slice, raw);
    RunSlice(out.measured, slice, [&](long) {
      const auto r = dev.Push("/edge/isapi/event", push.body, o);
      if (r.status != 200) Die("push answered " + std::to_string(r.status) + " " + r.error);
    });
  }
  auto stats = ra.store().EventStats();
  if (!stats || stats->Count != out.measured.calls) Die("queue count does not match the pushes");
  return out;
}

// ---- where the time goes -------------------------------------------------------------

void Breakdown(const fs::path& dir, size_t size) {
  auto ev = MakeEvent(size);
  ev.EventID = agent::newEventID(edge::RealNow());
  const int reps = size >= 1048576 ? 20 : 200;
  const std::string b64 = edge::Base64Encode(ev.Body);
  edge::store::storedEvent se{.AgentKey = "bench", .Event = ev};
  const std::string stored = *edge::json::Marshal(se);

  std::string sink;
  const double copyUs = Micros(reps, [&] { sink.assign(ev.Body); });
  const double heartbeatUs = Micros(reps, [&] {
    if (agent::isHeartbeat(ev.Body)) Die("a picture read as a heartbeat");
  });
  const double fitsUs = Micros(reps, [&] {
    if (!agent::fitsFrame(ev)) Die("does not fit a frame");
  });
  const double b64Us = Micros(reps, [&] { sink = edge::Base64Encode(ev.Body); });
  const double encodeUs = Micros(reps, [&] { sink = *edge::json::Marshal(se); });
  const double parseUs = Micros(reps, [&] {
    edge::store::storedEvent back;
    if (!edge::json::Unmarshal(stored, back)) Die("decode");
  });
  const double unb64Us = Micros(reps, [&] { sink = *edge::Base64Decode(b64); });
  const double frameUs = Micros(reps, [&] { sink = *edge::proto::Encode("event", ev); });

  // SQLite with and without the disk: the same calls on memory-backed storage cost CPU
  // and page-cache copies only. Enqueueing is the mean over 96 MiB of records, so that
  // the copies of the write-ahead log back into the file are counted in their share.
  const int enqueues = static_cast<int>(std::max<size_t>(20, (96u << 20) / stored.size()));
  auto sqliteUs = [&](const fs::path& where) {
    fs::create_directories(where);
    const fs::path p = where / "steps.db";
    fs::remove(p);
    auto st = MustOpen(p);
    const auto t0 = Clock::now();
    for (int i = 0; i < enqueues; ++i) {
      ev.EventID = "step-" + std::to_string(i);
      if (!st->EnqueueEvent("bench", 0, ev)) Die("enqueue");
    }
    const double enq = Seconds(Clock::now() - t0) * 1e6 / enqueues;
    const double peek = Micros(reps / 4 + 1, [&] {
      auto got = st->PeekEvents("bench", 1);
      if (!got || got->size() != 1 || got->front().Event.Body.size() != size) Die("peek");
    });
    (void)st->Close();
    fs::remove_all(where);
    return std::pair(enq, peek);
  };
  const fs::path shm = fs::path("/dev/shm") / ("bench-large-" + std::to_string(::getpid()));
  const auto [memEnq, memPeek] = fs::exists("/dev/shm") ? sqliteUs(shm) : std::pair(0.0, 0.0);
  const auto [diskEnq, diskPeek] = sqliteUs(dir / "steps");

  std::printf("\n%s event (stored record %zu bytes), microseconds per step\n",
              SizeName(size).c_str(), stored.size());
  std::printf("  %-44s %10.1f\n", "memcpy of the body (reference)", copyUs);
  std::printf("  %-44s %10.1f\n", "intake: heartbeat filter over the body", heartbeatUs);
  std::printf("  %-44s %10.1f\n", "intake: frame size check", fitsUs);
  std::printf("  %-44s %10.1f\n", "base64 of the body", b64Us);
  std::printf("  %-44s %10.1f\n", "stored record JSON (base64 included)", encodeUs);
  std::printf("  %-44s %10.1f\n", "EnqueueEvent, memory-backed file", memEnq);
  std::printf("  %-44s %10.1f\n", "EnqueueEvent, on the disk", diskEnq);
  std::printf("  %-44s %10.1f\n", "generic JSON read of the stored record", parseUs);
  std::printf("  %-44s %10.1f\n", "  of which base64 decoding", unb64Us);
  std::printf("  %-44s %10.1f\n", "PeekEvents(1), memory-backed file", memPeek);
  std::printf("  %-44s %10.1f\n", "PeekEvents(1), on the disk", diskPeek);
  std::printf("  %-44s %10.1f\n", "upload: the event frame", frameUs);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  if (argc > 1) {
    dir = argv[1];
    fs::create_directories(dir);
  } else {
    std::string tmpl = (fs::current_path() / "large-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
  }
  if (argc > 2) runFor = std::chrono::duration<double>(std::atof(argv[2]));
  std::printf("directory %s\n\n", dir.c_str());

  std::printf("%-8s %-9s %14s %20s %7s %12s\n", "path", "body", "events/s", "append+fdatasync/s",
              "ratio", "WAL after");
  for (size_t size : {size_t{1024}, size_t{256 * 1024}, size_t{4 * 1048576}}) {
    const Ratio r = EnqueueRatio(dir, size);
    std::printf("%-8s %-9s %14.1f %20.1f %7.2f %10.1f MiB\n", "store", SizeName(size).c_str(),
                r.measured.rate(), r.raw.rate(), r.measured.rate() / r.raw.rate(),
                static_cast<double>(r.walBytes) / 1048576);
  }
  for (size_t size : {size_t{1024}, size_t{256 * 1024}, size_t{4 * 1048576}}) {
    const Ratio r = BurstRatio(dir, size);
    std::printf("%-8s %-9s %14.1f %20.1f %7.2f %10.1f MiB\n", "burst", SizeName(size).c_str(),
                r.measured.rate(), r.raw.rate(), r.measured.rate() / r.raw.rate(),
                static_cast<double>(r.walBytes) / 1048576);
  }
  for (size_t size : {size_t{256 * 1024}, size_t{4 * 1048576}}) {
    const Ratio r = IntakeRatio(dir, size);
    std::printf("%-8s %-9s %14.1f %20.1f %7.2f\n", "intake", SizeName(size).c_str(),
                r.measured.rate(), r.raw.rate(), r.measured.rate() / r.raw.rate());
  }
  for (size_t size : {size_t{256 * 1024}, size_t{4 * 1048576}}) Breakdown(dir, size);
  fs::remove_all(dir);
  return 0;
}
