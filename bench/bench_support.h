// What the benchmarks share: failing loudly, a free loopback port, the plain append +
// fdatasync that a store's rate is measured against, waiting for an agent's listener, and
// an agent run on a thread of its own over a state database of its own.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#if __has_include("support/fake_pusher.h")
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "agent/agent.h"
#include "agent/requests/device_client.h"
#include "store/store.h"
#include "support/fake_pusher.h"
#endif

namespace edge::bench {

// Ends the benchmark with `what` on standard error, prefixed with the program's name.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// A loopback port nobody listens on at this moment.
inline uint16_t FreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Appends size bytes and fdatasyncs, as a log would, in a file in dir: one call, one
// append and one fdatasync. The file goes with the object.
class RawAppend {
 public:
  RawAppend(const std::filesystem::path& dir, size_t size)
      : path_(dir / "raw-append.bin"), buf_(size, 'r') {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) Die("open " + path_.string());
  }
  RawAppend(const RawAppend&) = delete;
  RawAppend& operator=(const RawAppend&) = delete;
  ~RawAppend() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  void operator()(long = 0) {
    if (::write(fd_, buf_.data(), buf_.size()) != static_cast<ssize_t>(buf_.size())) Die("write");
    if (::fdatasync(fd_) != 0) Die("fdatasync");
  }

 private:
  std::filesystem::path path_;
  std::string buf_;
  int fd_ = -1;
};

// Appends with fdatasync per second: `count` of them, of size bytes each, in dir.
inline double RawSyncRate(const std::filesystem::path& dir, size_t size, int count) {
  RawAppend append(dir, size);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) append();
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

#if __has_include("support/fake_pusher.h")
// Waits (up to ten seconds) until the agent's event listener on 127.0.0.1:port takes a
// connection; ends the benchmark when it never does.
inline void WaitForListener(uint16_t port) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    edge::fake::FakePusher probe("127.0.0.1", port);
    if (probe.Connect()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Die("the listener never came up");
}

// What an agent of RunningAgent starts with.
struct AgentSetup {
  std::string serverURL;
  int devices = 1;        // mapped to 127.0.0.1:80, ids 1..devices
  bool enrolled = true;   // credentials for serverURL stored
  bool insecure = false;  // allow_insecure_server
  std::chrono::milliseconds backoffFirst{50};
  std::chrono::milliseconds backoffCap{100};
};

// One agent with its own state database in dir (made afresh), its event listener on a
// free loopback port, running on a thread of its own from Start until Stop (or the end of
// the object, which also closes the store and removes dir).
class RunningAgent {
 public:
  RunningAgent(const std::filesystem::path& dir, AgentSetup setup)
      : dir_(dir), setup_(std::move(setup)) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto st = edge::store::Open((dir_ / "state.db").string());
    if (!st) Die(st.error().message());
    st_ = std::move(*st);
    if (setup_.enrolled) {
      edge::store::Credentials c;
      c.ServerURL = setup_.serverURL;
      c.AgentKey = "bench";
      c.Token = "t";
      if (!st_->SaveCredentials(c)) Die("credentials");
    }
    edge::proto::Config pc;
    pc.ConfigVersion = 1;
    pc.State = "active";
    for (int i = 1; i <= setup_.devices; ++i) {
      pc.Devices.push_back({static_cast<uint64_t>(i), "127.0.0.1", 80});
    }
    if (!st_->SaveConfig(pc)) Die("config");
    port_ = FreePort();
    cfg_.ServerURL = setup_.serverURL;
    cfg_.DataDir = dir_.string();
    cfg_.EventListen = "127.0.0.1:" + std::to_string(port_);
    cfg_.AdvertiseIP = "127.0.0.1";
    cfg_.AllowInsecureServer = setup_.insecure;
    cfg_.EventQueueMaxMB = 1 << 20;
    cfg_.EventQueueMaxCount = 0;
    cfg_.EventRetentionDays = 30;
  }
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;
  ~RunningAgent() {
    Stop();
    (void)st_->Close();
    std::filesystem::remove_all(dir_);
  }

  edge::store::Store& store() { return *st_; }
  uint16_t port() const { return port_; }

  // Runs the agent and waits until its listener takes connections.
  void Start() {
    edge::agent::Options o;
    o.timings.backoffFirst = setup_.backoffFirst;
    o.timings.backoffCap = setup_.backoffCap;
    a_ = edge::agent::Agent::New(*st_, &log_, cfg_, o);
    done_ = std::async(std::launch::async, [this] { return a_->Run(ctx_); });
    WaitForListener(port_);
  }
  void Stop() {
    if (!done_.valid()) return;
    ctx_.Cancel();
    done_.get();
    a_.reset();
  }

 private:
  std::filesystem::path dir_;
  AgentSetup setup_;
  std::unique_ptr<edge::store::Store> st_;
  edge::config::Config cfg_;
  edge::Logger log_{std::vector<edge::Logger::Sink>{}};
  uint16_t port_ = 0;
  std::unique_ptr<edge::agent::Agent> a_;
  edge::Cancellation ctx_;
  std::future<edge::Result<void>> done_;
};

// Calls a device directly over keep-alive HTTP with the agent's own device client: the
// part of a round trip that is not the agent's.
class DirectCaller {
 public:
  explicit DirectCaller(uint16_t port)
      : port_(port),
        work_(boost::asio::make_work_guard(ioc_)),
        thread_([this] { ioc_.run(); }),
        client_(edge::agent::newDeviceClient(ioc_.get_executor(), {})) {}
  ~DirectCaller() {
    client_.reset();
    work_.reset();
    thread_.join();
  }
  DirectCaller(const DirectCaller&) = delete;
  DirectCaller& operator=(const DirectCaller&) = delete;
  // Microseconds of one small GET, from the call to the answer; nothing when the device
  // did not answer 200 (the benchmark ends in its own way).
  std::optional<double> CallMicros() {
    using Clock = std::chrono::steady_clock;
    edge::agent::DeviceCall call;
    call.method = "GET";
    call.host = "127.0.0.1";
    call.port = port_;
    call.path = "/ISAPI/System/deviceInfo";
    std::promise<edge::agent::DeviceResult> p;
    const auto t0 = Clock::now();
    boost::asio::co_spawn(boost::asio::make_strand(ioc_),
                          client_->Do({}, Clock::now() + std::chrono::seconds(30), std::move(call)),
                          [&p](const std::exception_ptr&, edge::agent::DeviceResult r) {
                            p.set_value(std::move(r));
                          });
    if (p.get_future().get().status != 200) return std::nullopt;
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }

 private:
  uint16_t port_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<edge::agent::DeviceClient> client_;
};
#endif

}  // namespace edge::bench
