// New, Run and the connect loop; suspension; the clock and address helpers.
#include "agent/agent.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "agent/session/dial.h"
#include "agent/status/health.h"
#include "base/ip.h"
#include "net/http_server.h"
#include "store/store.h"

namespace edge::agent {

namespace asio = boost::asio;

const Error ErrCredentialsRejected{"凭据被拒绝"};
const Error ErrNoChannel{"websocket: close sent"};

namespace {

Duration defaultJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(
      0, std::chrono::nanoseconds(std::chrono::seconds(1)).count() - 1);
  return Duration(d(rng));
}

}  // namespace

std::unique_ptr<Agent> Agent::New(store::Store& st, Logger* logger, const config::Config& cfg,
                                  Options opts) {
  return std::unique_ptr<Agent>(new Agent(st, logger, cfg, std::move(opts)));
}

Agent::Agent(store::Store& st_, Logger* logger, const config::Config& cfg_, Options opts)
    : opts_(std::move(opts)),
      ownLog_(
          logger ? nullptr
                 : std::make_unique<Logger>(std::vector<Logger::Sink>{Logger::StreamSink(stdout)})),
      cfg(cfg_),
      st(st_),
      log(logger ? logger : ownLog_.get()),
      peerLog(log, LogLimiter::Settings{opts_.timings.peerLogLines, opts_.timings.peerLogWindow}),
      activity(log, cfg_.Debug()),
      now(opts_.now ? opts_.now : NowFn(&RealNow)),
      heartbeat(opts_.timings.heartbeat),
      eventSignal(asio::make_strand(ioc_)),
      statusDirty(asio::make_strand(ioc_)),
      probeNow(asio::make_strand(ioc_)) {
  if (!opts_.jitter) opts_.jitter = &defaultJitter;
  // The device HTTP client, shared by every request worker.
  DeviceClientSettings dc;
  dc.connectTimeout = opts_.timings.deviceConnectTimeout;
  dc.keepAlive = opts_.timings.deviceKeepAlive;
  dc.idleTimeout = opts_.timings.deviceIdleTimeout;
  dc.headerTimeout = opts_.timings.deviceHeaderTimeout;
  deviceClient = newDeviceClient(ioc_.get_executor(), std::move(dc));
}

Agent::~Agent() = default;

void Agent::markStatus() { statusDirty.Notify(); }
void Agent::signalEvents() { eventSignal.Notify(); }

bool Agent::isSuspended() {
  MutexLock l(mu);
  return suspended.has_value();
}

SystemTime Agent::serverNow() {
  MutexLock l(mu);
  return now() + std::chrono::duration_cast<SystemTime::duration>(clockOffset);
}

namespace {

// Runs handlers until the context runs out of work or is stopped, as io_context::run
// does, but while work is wanted, polls for up to `spin` after the last handler
// before it blocks for the next one. While polling it yields, so that other threads
// ready to run get the processor.
void runNetwork(asio::io_context& ioc, Duration spin, const WantedWork& wanted) {
  if (spin <= Duration::zero()) {
    ioc.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto window = std::chrono::duration_cast<Clock::duration>(spin);
  auto last = Clock::now();
  for (;;) {
    if (ioc.poll() > 0) {
      last = Clock::now();
      continue;
    }
    if (ioc.stopped()) return;
    if (Clock::now() - last < window && wanted.Wanted()) {
      std::this_thread::yield();
      continue;
    }
    if (ioc.run_one() == 0) return;
    last = Clock::now();
  }
}

}  // namespace

Result<void> Agent::Run(const Cancellation& ctx) {
  runCtx = ctx.Child();
  auto work = asio::make_work_guard(ioc_);
  const int n = opts_.ioThreads > 0 ? opts_.ioThreads : 2;
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([this] {
      // A handler that throws must not take the thread (and the agent) with it.
      for (;;) {
        try {
          runNetwork(ioc_, opts_.ioSpin, requestsRunning_);
          return;
        } catch (...) {
          log->Printf("[会话] 网络线程上的任务异常结束: %s",
                      loggable(describe(std::current_exception())));
        }
      }
    });
  }

  // The wait is on a condition variable, not a future: a thread blocked in a future's
  // bare futex call never runs a signal handler under ThreadSanitizer, which defers
  // handlers to the next call it intercepts, and the console's stop signal would be lost.
  std::mutex doneMu;
  std::condition_variable doneCv;
  std::optional<Result<void>> done;
  asio::co_spawn(asio::make_strand(ioc_), runMain(), [&](std::exception_ptr e, Result<void> r) {
    if (e) {
      const std::string what = describe(e);
      log->Printf("[会话] 运行循环异常结束: %s", loggable(what));
      r = Fail(Error("agent: run loop failed: " + what));
    }
    std::lock_guard l(doneMu);
    done = std::move(r);
    doneCv.notify_all();
  });
  Result<void> result;
  {
    std::unique_lock l(doneMu);
    doneCv.wait(l, [&] { return done.has_value(); });
    result = std::move(*done);
  }
  // Every exit: the listener is closed (runMain did), the run's cancellation fires, and
  // every counted task is awaited. The network threads then run out of work.
  if (listener_) listener_->Close();
  if (health_) health_->Close();
  runCtx.Cancel();
  wg.Wait();
  deviceClient->CloseIdle();  // idle device connections and their timers go with the run
  work.reset();
  for (auto& t : threads) t.join();
  // The last lines (the session's end among them) are written before Run returns.
  log->Flush(std::chrono::seconds(2));
  return result;
}

void Agent::spawnTask(asio::awaitable<void> task, std::string_view name) {
  wg.Add();
  asio::co_spawn(asio::make_strand(ioc_), std::move(task),
                 [this, name = std::string(name)](std::exception_ptr e) {
                   if (e) log->Printf("%s异常结束: %s", name, loggable(describe(e)));
                   wg.Done();
                 });
}

asio::awaitable<Result<void>> Agent::runMain() {
  // Requests a previous process left half-executed are settled first.
  auto recovered = co_await onStore([this] { return st.RecoverExecuting(now()); });
  if (!recovered) co_return Fail(Errorf("恢复执行日志: %w", recovered.error()));
  for (const auto& r : *recovered) {
    log->Printf("[恢复] 请求 %s(操作 %s,设备 %d)执行中断,记为结果未知", loggable(r.RequestID),
                loggable(r.OperationID), r.DeviceID);
  }
  auto stored = co_await onStore([this] { return st.Config(); });
  auto susp = co_await onStore([this] { return st.Suspension(); });
  auto stats = co_await onStore([this] { return st.EventStats(); });
  {
    MutexLock l(mu);
    if (stored && *stored) config = std::make_shared<const proto::Config>(**stored);
    if (susp && *susp) suspended = **susp;
    if (stats) {
      queueCount = stats->Count;
      queueBytes = stats->Bytes;
    }
  }
  if (susp && *susp) log->Printf("[暂停] 上次退出时处于暂停状态: %s", loggable((*susp)->Reason));

  net::ServerOptions lo;
  lo.headerTimeout = opts_.timings.listenHeaderTimeout;
  lo.requestTimeout = opts_.timings.listenRequestTimeout;
  lo.sourceQuota = [this](const std::string& ip) {
    std::shared_ptr<const proto::Config> current;
    {
      MutexLock l(mu);
      current = config;
    }
    return mappedSource(current.get(), ip) ? kMappedSourceConns : kUnmappedSourceConns;
  };
  lo.onTaskError = [this](const std::string& what) {
    peerLog.Printf("listener", "[事件] 设备连接任务异常结束: %s", loggable(what));
  };
  listener_ = std::make_unique<net::HttpServer>(ioc_, std::move(lo));
  if (auto r = listener_->Listen(cfg.EventListen); !r) {
    listener_.reset();
    co_return Fail(Errorf("监听设备事件 %s: %w", cfg.EventListen, r.error()));
  }
  listener_->Serve(eventHandler());
  startLoops();
  startHealth();

  co_await connectLoop();

  listener_->Close();
  co_return Result<void>{};
}

void Agent::startLoops() {
  spawnTask(proberLoop(), "[执行] 探测循环");
  spawnTask(housekeepingLoop(), "[事件] 清理循环");
  spawnTask(statusLoop(), "[会话] 状态文件循环");
  spawnTask(uploaderLoop(), "[事件] 上传循环");
}

asio::awaitable<void> Agent::connectLoop() {
  const Timings& t = opts_.timings;
  Duration delay = t.backoffFirst;
  auto pause = [&](Duration d) -> asio::awaitable<void> {
    if (opts_.onConnectWait) opts_.onConnectWait(d);
    co_await SleepFor(runCtx, d);
  };
  while (!runCtx.Cancelled()) {
    auto creds = co_await onStore([this] { return st.Credentials(); });
    if (!creds || !*creds) {
      log->Print("[连接] 尚未激活,请先运行 edge-agent activate");
      co_await pause(t.noCredentialsWait);
      continue;
    }
    auto ended = co_await connectOnce(runCtx, std::move(**creds));
    if (!ended) {
      // A refused handshake's error carries up to kRefusalBodyMax bytes of the server's
      // body, which the line keeps whole.
      log->Printf("[连接] %s", loggable(ended.error().message(), 2 * kRefusalBodyMax));
      metrics.connectFailed(ended.error());
    } else {
      log->Printf("[连接] 会话结束: %s", loggable(*ended));
      metrics.sessionEnded(*ended);
      delay = t.backoffFirst;
    }
    if (runCtx.Cancelled()) break;
    const Duration jitter = opts_.jitter();
    co_await pause(isSuspended() ? t.suspendedWait : delay + jitter);
    if (delay < t.backoffCap) delay *= 2;
  }
}

asio::awaitable<Result<ChannelPtr>> Agent::dial(const Cancellation& ctx, std::string agentKey,
                                                std::string token) {
  DialTarget target{cfg.WSURL(kChannelPath), cfg.ServerURL, std::move(agentKey), std::move(token)};
  DialSettings settings;
  settings.handshakeTimeout = opts_.timings.handshakeTimeout;
  settings.insecure = cfg.AllowInsecureServer;
  co_return co_await DialChannel(asio::make_strand(ioc_), ctx, std::move(target),
                                 std::move(settings));
}

asio::awaitable<Result<std::string>> Agent::connectOnce(const Cancellation& ctx,
                                                        store::Credentials creds) {
  SystemTime dialStart = now();
  auto c = co_await dial(ctx, creds.AgentKey, creds.Token);
  bool withPrev = false;
  if (!c && Is(c.error(), ErrCredentialsRejected) && !creds.PrevToken.empty()) {
    dialStart = now();
    c = co_await dial(ctx, creds.AgentKey, creds.PrevToken);
    withPrev = true;
  }
  if (!c) {
    if (Is(c.error(), ErrCredentialsRejected)) {
      std::string why = "auth_failed";
      co_await suspend(std::move(why));
      co_return Fail(
          Error("凭据被服务端拒绝,进入暂停;请在后台重新签发激活码后执行 edge-agent activate"));
    }
    co_return Fail(c.error());
  }
  if (withPrev) {
    // The server never learnt the rotated token: the previous one is current again.
    creds.Token = creds.PrevToken;
    creds.CredVersion = creds.PrevCredVersion;
    creds.PrevToken.clear();
    creds.PrevCredVersion = 0;
    co_await onStore([&] { return st.SaveCredentials(creds); });
  } else if (!creds.PrevToken.empty()) {
    // The rotated token is accepted: the previous one is no longer needed.
    creds.PrevToken.clear();
    creds.PrevCredVersion = 0;
    co_await onStore([&] { return st.SaveCredentials(creds); });
  }
  co_return co_await runSession(ctx, std::move(*c), dialStart);
}

asio::awaitable<void> Agent::suspend(std::string reason) {
  const SystemTime t = now();
  bool was;
  {
    MutexLock l(mu);
    was = suspended.has_value();
    suspended = store::Suspension{reason, UnixMillis(t)};
  }
  if (!was) log->Printf("[暂停] %s:停止执行命令,本地事件隔离保留", loggable(reason));
  co_await onStore([&] { return st.Suspend(reason, t); });  // a storage error is ignored
  markStatus();
}

asio::awaitable<void> Agent::resume() {
  std::optional<store::Suspension> was;
  {
    MutexLock l(mu);
    was.swap(suspended);
  }
  if (!was) co_return;
  log->Print("[暂停] 解除,恢复执行命令与事件上行");
  co_await onStore([&] { return st.Resume(); });  // a storage error is ignored
  markStatus();
}

namespace {

// Any globally routable address serves as the probe target: nothing is sent to it.
constexpr const char* kRouteProbe = "8.8.8.8:53";

}  // namespace

std::string Agent::advertiseIP() {
  if (!cfg.AdvertiseIP.empty()) return cfg.AdvertiseIP;
  std::string target, cached;
  {
    MutexLock l(mu);
    cached = advertise;
    if (config && !config->Devices.empty()) {
      const auto& d = config->Devices.front();
      target = JoinHostPort(d.IP, std::to_string(d.Port));
    }
  }
  if (target.empty()) {
    if (!cached.empty()) return cached;
    target = kRouteProbe;
  }
  auto hp = SplitHostPort(target);
  if (!hp) return cached;
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return cached;
  uint16_t portNum = 0;
  auto [p, perr] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (perr != std::errc() || p != port.data() + port.size()) return cached;
  asio::ip::udp::socket sock(ioc_);
  // Connecting a UDP socket sends nothing: it only lets the system pick the route.
  sock.connect(asio::ip::udp::endpoint(addr, portNum), ec);
  if (ec) return cached;
  auto local = sock.local_endpoint(ec);
  if (ec) return cached;
  std::string ip = local.address().to_string();
  MutexLock l(mu);
  advertise = ip;
  return ip;
}

std::string Agent::eventListenAddr() {
  auto hp = SplitHostPort(cfg.EventListen);
  std::string ip = advertiseIP();
  if (ip.empty()) return "";
  return JoinHostPort(ip, hp ? hp->port : "");
}

}  // namespace edge::agent
