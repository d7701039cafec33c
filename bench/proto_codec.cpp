// Channel frame codec on the heaviest frame the agent sends: an "event" carrying an 8 MiB
// body (about 11 MiB of base64). Encode, and Decode followed by reading the record, are
// reported as body bytes per second and as a fraction of memcpy of the same bytes
// measured in the same run.
//
// On glibc, freed blocks of this size go back to the kernel and every iteration would
// mostly measure page faults on fresh memory; main keeps them in the heap instead
// (pass --fresh_pages to measure with the allocator's defaults).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <map>
#include <random>
#include <string>

#include "proto/frame.h"
#include "proto/messages.h"

namespace {

constexpr size_t kBodySize = 8 << 20;

const edge::proto::Event& BigEvent() {
  static const edge::proto::Event ev = [] {
    edge::proto::Event e;
    e.EventID = "0123456789abcdef0123456789abcdef";
    e.DeviceID = 7;
    e.ConfigVersion = 12;
    e.ReceivedAt = 1700000000000;
    e.SourceIP = "192.168.1.64";
    e.ContentType = "multipart/form-data; boundary=MIME_boundary";
    e.Body.resize(kBodySize);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= kBodySize; i += 8) {
      const uint64_t v = rng();
      std::memcpy(e.Body.data() + i, &v, 8);
    }
    return e;
  }();
  return ev;
}

const std::string& BigFrame() {
  static const std::string frame = edge::proto::Encode(edge::proto::kTypeEvent, BigEvent()).value();
  return frame;
}

void BM_Memcpy(benchmark::State& state) {
  const auto& src = BigEvent().Body;
  std::string dst(kBodySize, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBodySize);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const auto& ev = BigEvent();
  for (auto _ : state) {
    auto frame = edge::proto::Encode(edge::proto::kTypeEvent, ev);
    if (!frame) state.SkipWithError(frame.error().message().c_str());
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
  state.counters["frame_bytes"] = static_cast<double>(BigFrame().size());
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_DecodeRead(benchmark::State& state) {
  const auto& frame = BigFrame();
  for (auto _ : state) {
    auto env = edge::proto::Decode(frame);
    if (!env) {
      state.SkipWithError(env.error().message().c_str());
      break;
    }
    auto ev = edge::proto::ReadData<edge::proto::Event>(*env);
    if (!ev || ev->Body.size() != kBodySize) {
      state.SkipWithError("event did not read back");
      break;
    }
    benchmark::DoNotOptimize(ev->Body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
}
BENCHMARK(BM_DecodeRead)->Unit(benchmark::kMillisecond);

// Only Decode (envelope split and parse of data), to see where the time goes.
void BM_DecodeOnly(benchmark::State& state) {
  const auto& frame = BigFrame();
  for (auto _ : state) {
    auto env = edge::proto::Decode(frame);
    benchmark::DoNotOptimize(env->Data.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

// Prints each codec benchmark's throughput as a fraction of memcpy's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto mem = rate_.find("BM_Memcpy");
    if (mem == rate_.end() || mem->second <= 0) return;
    std::printf("\nthroughput relative to memcpy (%.0f MiB/s):\n", mem->second / (1 << 20));
    for (const auto& [name, rate] : rate_) {
      if (name == "BM_Memcpy") continue;
      std::printf("  %-16s %8.0f MiB/s of body  = 1/%.1f of memcpy\n", name.c_str(),
                  rate / (1 << 20), mem->second / rate);
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  bool fresh_pages = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--fresh_pages") {
      fresh_pages = true;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
#if defined(__GLIBC__)
  if (!fresh_pages) {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BigFrame();  // build the input outside the timed runs
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
