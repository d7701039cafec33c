/*
 * Runs a self-diagnosis of an agent installation and reports the findings as text or JSON.
 * RunChecks goes in order from the config file through the data directory, store and credentials
 * to the server, the listening port and the devices, and turns each finding into a CheckResult.
 * Later checks depend on earlier ones through two shared records: Facts, filled by CheckStore and
 * CheckChannel and read by the checks after them, and Server, which holds the endpoint and the
 * proxy route. Network steps run as coroutines on short-lived io_contexts driven by the calling
 * thread, so a silent peer costs a bounded wait. When an agent is already running, its status file
 * and instance lock information stand in for a second session and a trial bind.
 */
#include "app/check.h"

#include <sqlite3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/stream_parser.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "agent/requests/device_client.h"
#include "agent/status/status_file.h"
#include "agent/version.h"
#include "base/fs.h"
#include "base/ip.h"
#include "base/json.h"
#include "net/connect.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "store/records.h"

#ifndef _WIN32
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#else
#include <ws2tcpip.h>
#endif

namespace edge::app {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// The hint stays empty on a pass, and FormatReport leaves out the remedy part for an empty hint.
CheckResult Pass(std::string name, std::string detail) {
  return {std::move(name), true, std::move(detail), ""};
}
CheckResult Failed(std::string name, std::string detail, std::string hint) {
  return {std::move(name), false, std::move(detail), std::move(hint)};
}

// Runs one coroutine on a private io_context for at most `limit` (plus a moment for it
// to unwind once cancelled); nullopt when it did not finish.
template <class T>
std::optional<T> RunFor(std::chrono::milliseconds limit,
                        std::function<asio::awaitable<T>(Cancellation)> body) {
  asio::io_context io;
  Cancellation ctx;
  std::optional<T> out;
  // The wrapper captures by reference, which works because the io_context runs on this very thread
  // while the locals are alive. A body that returns an error value still fills out; an empty out
  // means that no value was produced at all.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await body(ctx); }, asio::detached);
  io.run_for(limit);
  // Cancelling lets the body finish through its own error path, and a value it returns during this
  // extra second is still handed to the caller. The restart is needed because an io_context that
  // ran out of work stays stopped and would make the second run_for return at once.
  if (!out) {
    ctx.Cancel();
    io.restart();
    io.run_for(1s);
  }
  io.stop();
  return out;
}

// ---- config -----------------------------------------------------------------------

// Where a JSON text stops parsing: 1-based line and column, and the offending byte's
// offset; nullopt when it parses.
struct JsonStop {
  // The column counts characters while the offset counts bytes, so the two drift apart on lines
  // with Chinese text.
  int line = 1, column = 1;
  size_t offset = 0;
  std::string what;
};
std::optional<JsonStop> FindJsonError(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  const size_t n = p.write_some(text.data(), text.size(), ec);
  if (!ec) {
    // Text that breaks off early gives no error while it is being written; finish is what reports
    // it. For {"a": the stop then lies at the end of the text.
    p.finish(ec);
    if (!ec) return std::nullopt;
  }
  JsonStop s;
  s.offset = std::min(n, text.size());
  s.what = ec.message();
  for (size_t i = 0; i < s.offset; ++i) {
    if (text[i] == '\n') {
      ++s.line;
      s.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++s.column;
    }
  }
  return s;
}

// Sets out on success and leaves it untouched on failure, which is how RunChecks knows whether to
// go on. After a failed load the file is read again to tell three cases apart: unreadable, broken
// JSON with a position, or an entry that the loader refused.
CheckResult CheckConfig(const std::string& path, std::optional<config::Config>& out) {
  auto cfg = config::Load(path);
  if (cfg) {
    out = *cfg;
    return Pass("config",
                Sprintf("已加载 %s(服务端 %s,数据目录 %s)", path, cfg->ServerURL, cfg->DataDir));
  }
  auto data = ReadFile(path);
  if (!data) {
    return Failed("config", cfg.error().message(),
                  "用 -config 指定配置文件,或先运行 edge-agent init -server <地址>");
  }
  std::string_view text = *data;
  // A UTF-8 byte order mark is dropped before the scan, because the parser would stop on it and
  // hide the real error. Positions are then counted from the first visible character.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (auto stop = FindJsonError(text)) {
    // Looks at four bytes, from two before the stop to one after it, for a backslash. In
    // "C:\Users" the parser stops at U, offset 4; the window covers offsets 2 to 5 and finds the
    // backslash at 3, so the hint explains escaping in Windows paths. The clamp to 0 keeps the
    // unsigned subtraction from wrapping near the start.
    const size_t from = stop->offset >= 2 ? stop->offset - 2 : 0;
    const bool backslash = text.substr(from, 4).find('\\') != std::string_view::npos;
    std::string hint = "改正该位置的 JSON 写法";
    if (backslash) {
      hint =
          "JSON 里的反斜杠是转义符:Windows 路径要写成 \\\\ 或 /,如 "
          "\"C:\\\\ProgramData\\\\QuorvaneEdgeAgent\\\\data\" 或 "
          "\"C:/ProgramData/QuorvaneEdgeAgent/data\"";
    }
    return Failed(
        "config",
        Sprintf("解析配置 %s: 第 %d 行第 %d 列: %s", path, stop->line, stop->column, stop->what),
        hint);
  }
  // Reached when the scan found no JSON error, so the loader's own message is the best description
  // there is.
  return Failed("config", cfg.error().message(), "改正配置文件中的该项后再试");
}

// ---- data directory and store --------------------------------------------------------

std::string Bytes(uintmax_t n) {
  // The unit changes at exactly 1 GiB: 256 MiB prints as 256.0 MiB, and 1536 MiB as 1.5 GiB.
  if (n >= (1ull << 30)) return Sprintf("%.1f GiB", static_cast<double>(n) / (1ull << 30));
  return Sprintf("%.1f MiB", static_cast<double>(n) / (1ull << 20));
}

CheckResult CheckDataDir(const config::Config& cfg) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p = FsPath(cfg.DataDir);
  if (!fs::exists(p, ec)) {
    return Failed("data_dir", Sprintf("数据目录 %s 不存在", cfg.DataDir),
                  "先运行 edge-agent activate(它会建立数据目录),或改正 data_dir");
  }
  if (!fs::is_directory(p, ec)) {
    return Failed("data_dir", Sprintf("%s 不是目录", cfg.DataDir), "把 data_dir 改成一个目录");
  }
  bool writable = true;
#ifndef _WIN32
  // Creating a file in a directory takes search permission as well as write permission, hence both
  // flags.
  writable = ::access(cfg.DataDir.c_str(), W_OK | X_OK) == 0;
#else
  writable = (fs::status(p, ec).permissions() & fs::perms::owner_write) != fs::perms::none;
#endif
  const auto space = fs::space(p, ec);
  // Each filesystem call overwrites ec, so from here on it speaks for the space query alone. If
  // that query fails, the size is shown as unknown and the low-space test below is skipped instead
  // of failing the check.
  const std::string free = ec ? std::string("未知") : Bytes(space.available);
  if (!writable) {
    return Failed("data_dir", Sprintf("%s 不可写(可用空间 %s)", cfg.DataDir, free),
                  "以管理员身份运行,或给运行客户端的账户写权限");
  }
  // 256 shifted left by 20 is 256 MiB. Less than that fails the check even though the directory is
  // writable.
  if (!ec && space.available < (256ull << 20)) {
    return Failed("data_dir", Sprintf("%s 可写,但可用空间只有 %s", cfg.DataDir, free),
                  "清理磁盘,事件队列需要空间");
  }
  std::string detail = Sprintf("%s 可写,可用空间 %s", cfg.DataDir, free);
  // Windows: who may read the credentials, as the system reports it.
  if (const std::string dacl = platform::os::DaclText(cfg.DataDir); !dacl.empty()) {
    // Access rights wider than the expected list are mentioned in the detail but do not fail the
    // check.
    detail += dacl == platform::os::kProtectedDirDacl
                  ? Sprintf(",访问权限 %s(仅 SYSTEM 与 Administrators)", dacl)
                  : Sprintf(",访问权限 %s(较宽,客户端下次启动时收紧)", dacl);
  }
  return Pass("data_dir", detail);
}

// state.db opened for reading only. With no agent running it is opened immutable (no
// locks, no journal files made, nothing written in the data directory). Beside a running
// agent it is read as any reader of its write-ahead log reads it, through the index the
// agent keeps: what the agent has committed since its last checkpoint (a configuration
// pushed on its first run, a rotated token) lives only in that log, which an immutable
// open does not see. Such a read takes no lock that the agent's writes wait for.
class ReadOnlyStore {
 public:
  // Builds a SQLite URI from a plain path. The characters ?, # and % have a meaning in a URI and
  // are percent-encoded, or the path would be cut short or decoded wrongly; backslashes become
  // slashes. On Windows C:\data#1\state.db turns into file:/C:/data%231/state.db, followed by the
  // mode parameter.
  ReadOnlyStore(const std::string& path, bool agentRunning) {
    std::string uri = "file:";
    for (char c : path) {
      if (c == '?' || c == '#' || c == '%') {
        uri += Sprintf("%%%02X", static_cast<unsigned char>(c));
      } else {
        uri += c == '\\' ? '/' : c;
      }
    }
#ifdef _WIN32
    // "file:" takes up indexes 0 to 4, so a drive letter sits at 5 and its colon at 6. The slash
    // goes in at 5, in front of the letter.
    if (uri.size() > 6 && uri[6] == ':') uri.insert(5, "/");  // file:/C:/...
#endif
    uri += agentRunning ? "?mode=ro" : "?immutable=1";
    // The result is kept for opened() to report. SQLite usually hands out a handle even when
    // opening fails; it carries the error text and still has to be closed, so the destructor tests
    // the handle and not rc_.
    rc_ = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  }
  ~ReadOnlyStore() {
    if (db_ != nullptr) sqlite3_close(db_);
  }
  // The object owns the raw handle, and a copy would close it twice.
  ReadOnlyStore(const ReadOnlyStore&) = delete;
  ReadOnlyStore& operator=(const ReadOnlyStore&) = delete;

  // Call this before Verify or Meta, which use the handle without checking that the open
  // succeeded.
  Result<void> opened() const {
    if (rc_ == SQLITE_OK) return {};
    return Fail(Error(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc_)));
  }
  // PRAGMA quick_check: "ok" or the first problem.
  Result<void> Verify() {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &s, nullptr) != SQLITE_OK) {
      return Fail(Error(sqlite3_errmsg(db_)));
    }
    std::string first;
    const int rc = sqlite3_step(s);
    // The text is copied here because SQLite's pointer is no longer valid once the statement is
    // finalized.
    if (rc == SQLITE_ROW) first = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) return Fail(Error(sqlite3_errmsg(db_)));
    if (first != "ok") return Fail(Error(first));
    return {};
  }
  // A value of the meta bucket, or nullopt.
  Result<std::optional<std::string>> Meta(std::string_view key) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT v FROM meta WHERE k = ?1", -1, &s, nullptr) != SQLITE_OK) {
      return Fail(Error(sqlite3_errmsg(db_)));
    }
    // Bound as a blob because SQLite treats a blob and a text with the same bytes as different
    // values; the lookup matches keys that are stored as blobs.
    sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s);
    std::optional<std::string> v;
    if (rc == SQLITE_ROW) {
      const void* b = sqlite3_column_blob(s, 0);
      // The length comes from SQLite and not from a terminator, so values with zero bytes survive.
      // The copy has to be made before the finalize.
      v = std::string(static_cast<const char*>(b), static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
    // SQLITE_DONE means that the key is absent: the result is then a success holding nullopt,
    // distinct from a failed read.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(Error(sqlite3_errmsg(db_)));
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// What the checks after the store learn from it and from status.json.
struct Facts {
  bool running = false;
  long pid = 0;
  // Can be set with no agent running, since the file may remain from an earlier run. Its readers
  // look at running first.
  std::optional<agent::StatusSnapshot> status;
  std::optional<store::Credentials> creds;
  // The configuration stored in state.db, as opposed to the local config file. CheckDevices takes
  // its device list from here.
  std::optional<proto::Config> pushed;
  std::string store_error;  // the store could not be read
  std::string date;         // the server's Date header, when an answer had one
  int64_t server_time = 0;  // the welcome's server_time (Unix ms), 0 when none
  // The local time taken together with server_time. CheckClock compares these two, so time spent
  // between the checks does not count as skew.
  SystemTime server_time_at{};
};

// Gives both the time written inside the file and the age of the file itself. The age uses the
// file clock on both sides, so no conversion between clocks is needed, and it is shown as unknown
// if the file time cannot be read.
std::string StatusSummary(const agent::StatusSnapshot& st, const std::string& dataDir) {
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(FsPath(agent::StatusPath(dataDir)), ec);
  std::string age = "未知";
  if (!ec) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::filesystem::file_time_type::clock::now() - mtime)
                          .count();
    age = Sprintf("%d 秒前", secs);
  }
  int online = 0;
  const size_t devices = st.Devices ? st.Devices->size() : 0;
  if (st.Devices) {
    for (const auto& d : *st.Devices) online += d.Online ? 1 : 0;
  }
  return Sprintf("状态文件写于 %s(%s),connected=%s,设备 %d 台在线 / %d 台有记录", st.UpdatedAt, age,
                 st.Connected ? "true" : "false", online, devices);
}

// Fills the Facts that the later checks rely on, so it has to run before CheckCredentials,
// CheckChannel, CheckListen and CheckDevices. The instance test comes first because it decides how
// the database is opened.
CheckResult CheckStore(const config::Config& cfg, Facts& f) {
  f.running = platform::os::InstanceRunning(cfg.DataDir, &f.pid);
  if (auto st = agent::ReadStatus(cfg.DataDir)) f.status = *st;
  const std::string path = JoinPath({cfg.DataDir, "state.db"});
  std::error_code ec;
  const bool exists = std::filesystem::exists(FsPath(path), ec);
  if (exists) {
    ReadOnlyStore db(path, f.running);
    Result<void> r = db.opened();
    // The integrity scan is left out while an agent is using the database; the stored values are
    // still read.
    if (r && !f.running) r = db.Verify();
    if (r) {
      if (auto v = db.Meta("credentials"); v && *v) {
        store::Credentials c;
        if (json::Unmarshal(**v, c)) f.creds = c;
      }
      if (auto v = db.Meta("config"); v && *v) {
        proto::Config c;
        if (json::Unmarshal(**v, c)) f.pushed = c;
      }
    } else {
      f.store_error = r.error().message();
    }
  }
  // A running agent makes this check pass even if the read above failed. The error is not lost:
  // store_error stays in the Facts, and CheckCredentials reports it when no credentials were
  // obtained.
  if (f.running) {
    std::string detail = f.pid > 0 ? Sprintf("正由运行中的客户端使用(进程 %d)", f.pid)
                                   : std::string("正由运行中的客户端使用");
    if (f.status) detail += ";" + StatusSummary(*f.status, cfg.DataDir);
    return Pass("store", detail);
  }
  if (!exists) {
    return Failed("store", Sprintf("%s 不存在", path), "运行 edge-agent activate -code <激活码>");
  }
  if (!f.store_error.empty()) {
    return Failed("store", Sprintf("%s 无法读取: %s", path, f.store_error),
                  "数据库可能已损坏:停止客户端,备份数据目录后联系支持");
  }
  std::string detail = Sprintf("%s 完好", path);
  if (std::filesystem::exists(FsPath(path + "-wal"), ec)) {
    detail += "(上次未正常关闭,预写日志留待客户端启动时合并;以下读到的可能不是最新)";
  }
  return Pass("store", detail);
}

// Values above 100000000000 are taken as milliseconds: 1700000000000 is divided down to
// 1700000000, and 1700000000 is used as it is, so both print 2023-11-14 22:13:20 UTC. Zero and
// negative values mean that no expiry was given.
std::string ExpiryText(int64_t v) {
  if (v <= 0) return "未给出";
  // The server's number, as it sent it: seconds or milliseconds since 1970.
  const int64_t secs = v > 100000000000 ? v / 1000 : v;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Judges whether credentials exist and belong to the configured server. The expiry date is
// displayed but not compared with the current time.
CheckResult CheckCredentials(const config::Config& cfg, const Facts& f) {
  if (!f.creds) {
    // An unreadable store is kept apart from a missing activation, because activating again would
    // be the wrong advice for it.
    if (!f.store_error.empty()) {
      return Failed("credentials", "无法读取: " + f.store_error, "先解决 store 的问题");
    }
    return Failed("credentials", "尚未激活",
                  "在后台签发激活码后运行 edge-agent activate -code <激活码>");
  }
  const auto& c = *f.creds;
  std::string detail = Sprintf("已激活:agent_key=%s,凭据版本 %d,令牌有效期至 %s", c.AgentKey,
                               c.CredVersion, ExpiryText(c.NotAfter));
  if (!c.PrevToken.empty()) detail += ",凭据轮换待确认";
  auto trim = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  if (!c.ServerURL.empty() && trim(c.ServerURL) != trim(cfg.ServerURL)) {
    return Failed("credentials", detail + Sprintf(",但凭据属于 %s", c.ServerURL),
                  "server_url 改过:在新服务端重新 activate,或把 server_url 改回");
  }
  return Pass("credentials", detail);
}

// ---- the server ------------------------------------------------------------------

// getaddrinfo on a thread of its own, abandoned at the limit.
Result<std::vector<std::string>> Resolve(const std::string& host, const std::string& port,
                                         std::chrono::milliseconds limit) {
  // The thread may outlive this call, so it shares ownership of the promise and has its own copies
  // of host and port. A late answer is stored in the promise and dropped with it. Unlike a future
  // from std::async, this one does not block when destroyed, so the time limit holds.
  auto task = std::make_shared<std::promise<Result<std::vector<std::string>>>>();
  auto fut = task->get_future();
  std::thread([task, host, port] {
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      task->set_value(Fail(Error(Sprintf("lookup %s: %s", host, gai_strerror(rc)))));
      return;
    }
    std::vector<std::string> out;
    // Keeps at most eight distinct addresses, in the resolver's order.
    for (addrinfo* a = res; a != nullptr && out.size() < 8; a = a->ai_next) {
      char buf[64] = {};
      const void* src =
          a->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (inet_ntop(a->ai_family, src, buf, sizeof buf) != nullptr) {
        std::string s = buf;
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
      }
    }
    ::freeaddrinfo(res);
    task->set_value(out);
  }).detach();
  if (fut.wait_for(limit) != std::future_status::ready) {
    return Fail(Error(Sprintf("lookup %s: %d 秒内没有答复", host, limit.count() / 1000)));
  }
  return fut.get();
}

// Built once by RunChecks. If the proxy setting is invalid, proxy_error is set and via stays
// empty; via empty without an error means a direct connection.
struct Server {
  net::Endpoint ep;
  net::ProxySettings proxy;
  std::optional<net::ProxyURL> via;  // the proxy in force, if any
  std::string route;                 // Describe()
  Error proxy_error;
};

CheckResult CheckAddress(const Server& s, const CheckOptions& o) {
  if (ParseIP(s.ep.host))
    return Pass("server_address", Sprintf("%s 是 IP 地址,无需解析", s.ep.host));
  auto addrs = Resolve(s.ep.host, s.ep.port, o.step);
  if (addrs) {
    std::string list;
    for (const auto& a : *addrs) list += (list.empty() ? "" : ", ") + a;
    return Pass("server_address", Sprintf("%s 解析为 %s", s.ep.host, list));
  }
  // A proxy receives the host name and resolves it itself, so a local lookup failure is no
  // obstacle on that route.
  if (s.via) {
    return Pass("server_address", Sprintf("本机无法解析 %s(%s),经代理连接时由代理解析", s.ep.host,
                                          addrs.error().message()));
  }
  return Failed("server_address", addrs.error().message(),
                "检查 server_url 的拼写与本机 DNS 设置(ipconfig /all、nslookup)");
}

CheckResult CheckConnect(const Server& s, const CheckOptions& o) {
  // Tested before via, which is also empty when the proxy setting is invalid; otherwise the check
  // would go on to a direct connection.
  if (s.proxy_error) {
    return Failed("server_connect", "代理设置无效: " + s.proxy_error.message(),
                  "改正 proxy_url 或 HTTPS_PROXY / HTTP_PROXY(http://主机:端口)");
  }
  const std::string host = s.via ? s.via->host : s.ep.host;
  const std::string port = s.via ? s.via->port : s.ep.port;
  // The http scheme keeps the dial free of TLS even for an https server, and the target is the
  // proxy itself when there is one. A failure here therefore points to the network path and not to
  // certificates.
  const std::string url = "http://" + JoinHostPort(host, port);
  auto r = RunFor<Result<std::string>>(
      o.step, [&](Cancellation ctx) -> asio::awaitable<Result<std::string>> {
        net::DialOptions d;
        d.deadline = net::DeadlineAfter(o.step);
        d.proxy = net::ProxySettings{};  // this check is the TCP step alone
        auto st = co_await net::Dial(ctx, url, d);
        if (!st) co_return Fail(st.error());
        boost::system::error_code ec;
        // Shows the address that actually answered, which helps when a name has several. If the
        // socket cannot tell, the configured host is shown.
        const auto remote = st->tcp().socket().remote_endpoint(ec);
        std::string at =
            ec ? JoinHostPort(host, port) : JoinHostPort(remote.address().to_string(), port);
        st->close();
        co_return at;
      });
  // Two layers of result: an empty optional means that the dial did not end even after
  // cancellation, while an error inside it is the dial's own report.
  if (!r)
    return Failed("server_connect", Sprintf("连接 %s 超时", JoinHostPort(host, port)),
                  "检查防火墙与网络");
  if (!*r) {
    std::string hint =
        s.via ? "代理连不上:检查代理地址与端口,或代理是否在运行"
              : "检查防火墙是否放行出站连接、服务端端口是否正确;公司网络需代理时设置 proxy_url";
    return Failed("server_connect", r->error().message() + "(" + s.route + ")", hint);
  }
  return Pass("server_connect", Sprintf("TCP 已连通 %s(%s)", **r, s.route));
}

// Picks advice by searching the error text, case-sensitively. The certificate words are tried
// first, so a message that also contains "record" still gets the certificate advice. An empty
// text, as passed after a timeout, falls through to the general hint.
std::string TlsHint(const std::string& err, bool via_proxy) {
  auto has = [&](std::string_view w) { return err.find(w) != std::string::npos; };
  if (has("certificate") || has("verify") || has("issuer")) {
    std::string h =
        "证书不受信任:把签发它的根证书导入本机「受信任的根证书颁发机构」(Trusted Root)存储";
    if (via_proxy) h += ";经代理时也可能是代理在拦截并重签 HTTPS,请让网管放行该地址";
    return h;
  }
  if (has("wrong version") || has("http request") || has("packet length") || has("record") ||
      has("EOF")) {
    return "该端口不说 TLS:检查 server_url 的端口与 https://;也可能是拦截流量的代理或防火墙";
  }
  return "检查网络、代理与防火墙;若有拦截 HTTPS 的代理,请让网管放行该地址";
}

CheckResult CheckTls(const config::Config& cfg, const Server& s, const CheckOptions& o) {
  if (!s.ep.tls()) {
    return Pass("server_tls", "server_url 是 http://(allow_insecure_server 已开启),不使用 TLS");
  }
  if (s.proxy_error) return Failed("server_tls", "代理设置无效", "先解决 server_connect 的问题");
  using Out = Result<std::string>;
  // The outer limit is 500 ms longer than the dial's deadline, so that the dial can report its own
  // timeout before RunFor cancels it.
  auto r = RunFor<Out>(o.step + 500ms, [&](Cancellation ctx) -> asio::awaitable<Out> {
    net::DialOptions d;
    d.deadline = net::DeadlineAfter(o.step);
    d.insecure = cfg.AllowInsecureServer;
    d.proxy = s.proxy;
    d.extra_ca_pem = o.extra_ca_pem;
    auto st = co_await net::Dial(ctx, cfg.ServerURL, d);
    if (!st) co_return Fail(st.error());
    std::string detail = "握手成功";
    if (auto pc = st->peer_certificate()) {
      detail += Sprintf(",证书 %s,签发者 %s,有效期至 %s,链长 %d", pc->subject, pc->issuer,
                        pc->not_after, pc->chain_length);
    }
    if (cfg.AllowInsecureServer) detail += "(allow_insecure_server:未校验证书)";
    st->close();
    co_return detail;
  });
  if (!r) return Failed("server_tls", "TLS 握手超时", TlsHint("", s.via.has_value()));
  if (!*r)
    return Failed("server_tls", r->error().message(),
                  TlsHint(r->error().message(), s.via.has_value()));
  return Pass("server_tls", **r);
}

// The channel's upgrade with the stored credentials, and the welcome after it; the
// connection is closed at once, without a close frame, and nothing is sent after the
// upgrade request.
CheckResult CheckChannel(const config::Config& cfg, const Server& s, const CheckOptions& o,
                         Facts& f) {
  // With an agent running, its status file answers the question and no second session is opened
  // with the same credentials.
  if (f.running) {
    if (!f.status)
      return Failed("channel", "客户端正在运行,但没有状态文件", "稍候再试,或查看 edge-agent.log");
    if (f.status->Connected) {
      return Pass("channel",
                  Sprintf("客户端正在运行,已连上服务端(会话 %s);未另开会话", f.status->Session));
    }
    return Failed("channel",
                  "客户端正在运行,但未连上服务端(" + StatusSummary(*f.status, cfg.DataDir) + ")",
                  "查看 edge-agent.log 中的连接错误");
  }
  if (!f.creds)
    return Failed("channel", "尚未激活,无法握手", "运行 edge-agent activate -code <激活码>");
  if (!f.creds->PrevToken.empty()) {
    // A handshake with the new token would confirm the rotation in the agent's place.
    return Pass("channel", "凭据轮换待客户端确认:为免替它确认,未握手");
  }
  if (s.proxy_error) return Failed("channel", "代理设置无效", "先解决 server_connect 的问题");
  struct Out {
    int status = 0;  // 101 accepted, else the refusal's status, 0 no answer
    std::string error;
    std::string date;
    int64_t server_time = 0;
  };
  const std::string url = cfg.WSURL(agent::kChannelPath);
  auto r = RunFor<Out>(o.channel + 500ms, [&](Cancellation ctx) -> asio::awaitable<Out> {
    Out out;
    net::DialOptions d;
    d.deadline = net::DeadlineAfter(o.channel);
    d.insecure = cfg.AllowInsecureServer;
    d.proxy = s.proxy;
    d.extra_ca_pem = o.extra_ca_pem;
    auto st = co_await net::Dial(ctx, url, d);
    if (!st) {
      out.error = st.error().message();
      co_return out;
    }
    websocket::stream<net::Stream> ws(std::move(*st));
    beast::get_lowest_layer(ws).expires_after(o.channel);
    // The decorator below refers to this copy, which lives in the coroutine frame and so is still
    // there when the handshake builds its request.
    const store::Credentials c = *f.creds;
    ws.set_option(websocket::stream_base::decorator([&c](websocket::request_type& req) {
      req.set(beast::http::field::user_agent,
              std::string("edge-agent/") + std::string(agent::kAgentVersion));
      req.set(beast::http::field::authorization, "Bearer " + c.Token);
      req.set("X-Edge-Agent-Key", c.AgentKey);
      req.set("X-Edge-Protocol", agent::kProtocolVersion);
      req.set("X-Edge-Agent-Version", agent::kAgentVersion);
    }));
    ws.read_message_max(1 << 20);
    websocket::response_type res;
    std::string host = s.ep.HostPort();
    std::string target = url.substr(url.find('/', url.find("//") + 2));
    auto [ec] = co_await ws.async_handshake(res, host, target, asio::as_tuple(asio::use_awaitable));
    // Read before the error is examined, so a refused upgrade can also supply the server's date.
    out.date = std::string(res[beast::http::field::date]);
    if (ec) {
      out.status = res.result_int();
      out.error = ec.message();
      beast::get_lowest_layer(ws).close();
      co_return out;
    }
    out.status = 101;
    // The server speaks first: its welcome carries its clock.
    beast::get_lowest_layer(ws).expires_after(std::min<std::chrono::milliseconds>(o.channel, 3s));
    beast::flat_buffer buf;
    // The welcome is optional here. A failed read or another kind of message leaves server_time at
    // 0 and does not undo the accepted handshake.
    auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (!rec) {
      proto::Envelope env;
      if (json::Unmarshal(beast::buffers_to_string(buf.data()), env)) {
        proto::Welcome w;
        if (env.Type == "welcome" && json::Unmarshal(env.Data.text, w))
          out.server_time = w.ServerTime;
      }
    }
    beast::get_lowest_layer(ws).close();
    co_return out;
  });
  if (!r) return Failed("channel", "握手超时", "检查网络与代理;服务端可能过载");
  f.date = r->date;
  // The local clock is read right after the exchange so that both times belong to the same moment.
  if (r->server_time > 0) {
    f.server_time = r->server_time;
    f.server_time_at = std::chrono::system_clock::now();
  }
  if (r->status == 101) return Pass("channel", "握手成功,凭据有效(已立即断开)");
  if (r->status == 401) {
    return Failed("channel", "凭据被拒绝(401)",
                  "凭据已失效或已被吊销:在后台重新签发激活码,停止客户端后 edge-agent activate "
                  "-code <激活码>");
  }
  if (r->status > 0) {
    return Failed("channel", Sprintf("握手失败 HTTP %d", r->status),
                  "服务端拒绝了连接:检查 server_url 的路径前缀,或联系服务端管理员");
  }
  return Failed("channel", "握手失败: " + r->error, "先解决前面失败的检查");
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as Unix seconds; nullopt when it does not read so.
std::optional<int64_t> ParseHttpDate(const std::string& d) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char wd[4] = {}, mon[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  if (std::sscanf(d.c_str(), "%3s %d %3s %d %d:%d:%d", wd, &day, mon, &year, &hh, &mm, &ss) != 7) {
    return std::nullopt;
  }
  int m = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(mon) == kMonths[i]) m = i;
  }
  if (m < 0) return std::nullopt;
  // Days from civil (proleptic Gregorian), as in Howard Hinnant's algorithm.
  int y = year - (m < 2 ? 1 : 0);
  // Rounds the era down for negative years too, which keeps yoe between 0 and 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Counts months from March, so that the leap day falls at the end of the counted year; this is
  // why January and February were moved to the year before. With year 1994, m 10 and day 6, mp is
  // 8, doy 250, era 4, yoe 394 and doe 144155, which makes days 9075.
  const int mp = (m + 10) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

// Must run after CheckChannel, whose findings it prefers. The extra request is made only when that
// check left neither a date nor a server time.
CheckResult CheckClock(const config::Config& cfg, const Server& s, const CheckOptions& o,
                       Facts& f) {
  if (f.date.empty() && f.server_time == 0) {
    // No handshake of ours (the agent runs, or it failed): ask the server's root once.
    net::HttpClientOptions h;
    h.timeout = o.step;
    h.dial.insecure = cfg.AllowInsecureServer;
    h.dial.proxy = s.proxy;
    h.dial.extra_ca_pem = o.extra_ca_pem;
    // The first answer is enough, whatever its status, so redirects are not followed.
    h.max_redirects = 0;
    net::HttpRequest req;
    req.method = "HEAD";
    req.url = cfg.ServerURL;
    const Cancellation never;
    if (auto res = net::ExchangeSync(never, req, h)) f.date = res->Header("Date");
  }
  const auto now = std::chrono::system_clock::now();
  double skew = 0;
  std::string from;
  if (f.server_time > 0) {
    // Local minus server, in seconds: a local 1000500 ms against a server 1000000 ms gives +0.5, a
    // local clock that runs fast. A negative value means slow, and the report prints the size
    // without the sign.
    skew = static_cast<double>(UnixMillis(f.server_time_at) - f.server_time) / 1000.0;
    from = "welcome 的 server_time";
  } else if (auto t = ParseHttpDate(f.date)) {
    // The Date header counts whole seconds: so does the local clock here.
    const int64_t nowSeconds = UnixMillis(now) / 1000;
    skew = static_cast<double>(nowSeconds - *t);
    from = "服务端答复的 Date 头";
  } else {
    return Pass("clock", "服务端没有给出时间,无从比较");
  }
  const std::string detail = Sprintf("本机时钟比服务端%s %.0f 秒(依据 %s)", skew >= 0 ? "快" : "慢",
                                     skew >= 0 ? skew : -skew, from);
  // The limit applies in both directions, and a skew exactly equal to it still passes.
  if ((skew >= 0 ? skew : -skew) > static_cast<double>(o.max_clock_skew.count())) {
    return Failed("clock", detail, "校准本机时钟:开启 Windows 时间同步(w32tm /resync)");
  }
  return Pass("clock", detail);
}

CheckResult CheckListen(const config::Config& cfg, const Facts& f) {
  // The running agent holds the port itself, so a trial bind would fail against it.
  if (f.running) {
    return Pass("event_listen", Sprintf("%s 由运行中的客户端占用", cfg.EventListen));
  }
  auto hp = SplitHostPort(cfg.EventListen);
  if (!hp)
    return Failed("event_listen", Sprintf("event_listen 不合法: %q", cfg.EventListen),
                  "改正 event_listen");
  boost::system::error_code ec;
  // A value such as :8080 has no host part and is tried on all IPv4 interfaces.
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec)
    return Failed("event_listen", Sprintf("%s 不是 IP 地址", host),
                  "event_listen 的主机部分要写 IP,如 0.0.0.0");
  unsigned port = 0;
  std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  const asio::ip::tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  a.open(ep.protocol(), ec);
#ifndef _WIN32
  // On POSIX systems this lets the bind succeed despite old connections in TIME_WAIT. On Windows
  // the same option could let the bind share a port that another program holds, hiding the
  // conflict this check looks for.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  // Each step runs only if the previous one succeeded, so ec keeps the first failure for the
  // message.
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(1, ec);
  // Frees the port again at once, so that the agent can take it later.
  a.close();
  if (ec) {
    return Failed(
        "event_listen", Sprintf("无法监听 %s: %s", cfg.EventListen, ec.message()),
        Sprintf("端口被其他程序占用:用 netstat -ano | findstr :%s 找出占用者,或改 event_listen",
                hp->port));
  }
  return Pass("event_listen", Sprintf("%s 可以监听", cfg.EventListen));
}

std::vector<CheckResult> CheckDevices(const Facts& f, const CheckOptions& o) {
  std::vector<CheckResult> out;
  if (!f.pushed) return out;
  const auto& devs = f.pushed->Devices;
  // Sized before any probe starts: each probe writes to its own index, so results keep the device
  // order whichever finishes first. All probes run on this thread, so no lock is needed.
  out.resize(devs.size());
  // All probes at once, each under its own limit, as one pass of the prober.
  asio::io_context io;
  Cancellation ctx;
  for (size_t i = 0; i < devs.size(); ++i) {
    const auto& d = devs[i];
    const std::string name = Sprintf("device:%d", d.DeviceID);
    const std::string addr = JoinHostPort(d.IP, std::to_string(d.Port));
    // Set in advance as the timeout result; a probe that finishes replaces it.
    out[i] = Failed(name, Sprintf("%s 未在时限内答复", addr), "");
    // Checked before the cast to 16 bits, which would turn 65536 into port 0.
    if (d.Port < 0 || d.Port > 65535) {
      out[i] = Failed(name, Sprintf("dial tcp %s: invalid port", addr), "在后台改正该设备的端口");
      continue;
    }
    // The values that belong to one loop pass are captured by copy, since the probe bodies run
    // after the loop, inside run_for. What is captured by reference lives until the function
    // returns.
    asio::co_spawn(
        io,
        [&, i, name, addr, ip = d.IP,
         port = static_cast<uint16_t>(d.Port)]() -> asio::awaitable<void> {
          auto sock = co_await agent::DialTCP(io.get_executor(), ctx, ip, port, o.device);
          if (!sock) {
            out[i] = Failed(name, sock.error().message(),
                            "检查设备电源、网线与 IP 设置;在本机 ping 该地址,或在后台改正设备地址");
            co_return;
          }
          boost::system::error_code ec;
          sock->close(ec);
          out[i] = Pass(name, Sprintf("%s 可达(TCP)", addr));
        },
        asio::detached);
  }
  // Returns early once all probes are done. Otherwise the cancel and the second run give the
  // remaining ones a moment to unwind while the variables they refer to still exist.
  io.run_for(o.device + 1s);
  ctx.Cancel();
  io.restart();
  io.run_for(1s);
  return out;
}

}  // namespace

bool CheckReport::AllOK() const {
  for (const auto& c : Checks) {
    if (!c.OK) return false;
  }
  return true;
}

// The order of the calls matters: CheckStore fills the Facts for the checks after it, and
// CheckChannel supplies the times for CheckClock. Results are appended in the order of
// kCheckNames, with the devices last.
CheckReport RunChecks(const std::string& configPath, const CheckOptions& o) {
  CheckReport rep;
  std::optional<config::Config> cfg;
  rep.Checks.push_back(CheckConfig(configPath, cfg));
  if (!cfg) {
    // The remaining names are still reported, as failed and not examined, so the report has the
    // same entries when the config cannot be loaded. Index 0 is the config check already added.
    for (size_t i = 1; i < std::size(kCheckNames); ++i) {
      rep.Checks.push_back(Failed(kCheckNames[i], "未检查:配置无法加载", "先解决 config 的问题"));
    }
    return rep;
  }
  // Done before the proxy settings are built further down, so that the configured proxy is in
  // place when the route is worked out.
  net::SetConfiguredProxy(cfg->ProxyURL);
  Facts f;
  rep.Checks.push_back(CheckDataDir(*cfg));
  rep.Checks.push_back(CheckStore(*cfg, f));
  rep.Checks.push_back(CheckCredentials(*cfg, f));

  Server s;
  auto ep = net::ParseEndpoint(cfg->ServerURL);
  if (!ep) {
    // Starts at 4 because four results are already in the report. A check added before this point
    // has to move this number along with kCheckNames.
    for (size_t i = 4; i < std::size(kCheckNames); ++i) {
      rep.Checks.push_back(Failed(kCheckNames[i], ep.error().message(), "改正 server_url"));
    }
    return rep;
  }
  s.ep = *ep;
  s.proxy = net::ProxySettings::FromEnvironment();
  if (auto p = s.proxy.ProxyFor(s.ep)) {
    s.via = *p;
  } else {
    s.proxy_error = p.error();
  }
  s.route = s.proxy.Describe(s.ep);
  rep.Checks.push_back(CheckAddress(s, o));
  rep.Checks.push_back(CheckConnect(s, o));
  rep.Checks.push_back(CheckTls(*cfg, s, o));
  rep.Checks.push_back(CheckChannel(*cfg, s, o, f));
  rep.Checks.push_back(CheckClock(*cfg, s, o, f));
  rep.Checks.push_back(CheckListen(*cfg, f));
  for (auto& d : CheckDevices(f, o)) rep.Checks.push_back(std::move(d));
  return rep;
}

std::string FormatReport(const CheckReport& report) {
  std::string out;
  for (const auto& c : report.Checks) {
    out += Sprintf("[%s] %s: %s", c.OK ? "正常" : "失败", c.Name, c.Detail);
    if (!c.Hint.empty()) out += ";处理: " + c.Hint;
    out += "\n";
  }
  return out;
}

// The exit code is 0 when all checks pass or help was asked for, 1 when a check failed and 2 for
// bad arguments, so scripts can use it without reading the output.
int cmdCheck(const Args& args) {
  FlagSet fs("check");
  std::string* path = configFlag(fs);
  bool* asJSON = fs.Bool("json", false, "以 JSON 输出");
  if (auto r = fs.Parse(args); !r) return Is(r.error(), ErrHelp) ? 0 : 2;
  const CheckReport rep = RunChecks(*path);
  if (*asJSON) {
    // If the report cannot be serialized, an empty list is printed so that the output is still
    // valid JSON; the exit code still comes from the real results.
    auto text = json::Marshal(rep);
    platform::WriteText(stdout, (text ? *text : std::string("{\"checks\":[]}")) + "\n");
  } else {
    platform::WriteText(stdout, FormatReport(rep));
  }
  return rep.AllOK() ? 0 : 1;
}

}  // namespace edge::app
