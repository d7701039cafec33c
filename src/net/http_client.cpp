#include "net/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <exception>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/url.h"
#include "net/guard.h"

namespace edge::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Header values may hold visible characters, spaces and tabs, and bytes above 0x7f.
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// "POST" -> "Post", as Go names the operation in a client error.
std::string OpName(std::string_view method) {
  std::string s(method);
  for (std::size_t i = 1; i < s.size(); ++i) {
    s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  }
  return s;
}

struct Parsed {
  std::string target;  // origin-form: path and query
  std::string host;    // Host header: host[:port] as written in the URL
};

Result<Parsed> ParseRequestURL(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(Error(Sprintf("unsupported protocol scheme %q", u->scheme)));
  }
  if (u->hostText.empty()) return Fail(Error(Sprintf("parse %q: missing host", url)));
  Parsed p;
  p.target = u->Target();
  // An empty port is the scheme's default and is left out of the header.
  p.host = u->port.empty() ? u->hostText : u->HostPort();
  return p;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

Result<void> ValidateRequest(const HttpRequest& req) {
  if (!IsToken(req.method)) return Fail(Error(Sprintf("net/http: invalid method %q", req.method)));
  auto p = ParseRequestURL(req.url);
  if (!p) return Fail(p.error());
  for (const auto& [k, v] : req.headers) {
    if (!IsToken(k)) return Fail(Error(Sprintf("net/http: invalid header field name %q", k)));
    if (!IsFieldValue(v)) {
      return Fail(Error(Sprintf("net/http: invalid header field value for %q", k)));
    }
  }
  return {};
}

asio::awaitable<Result<HttpResponse>> Exchange(Cancellation ctx, HttpRequest req,
                                               HttpClientOptions opts) {
  const Deadline deadline = DeadlineAfter(opts.timeout);
  if (auto v = ValidateRequest(req); !v) co_return Fail(v.error());
  const std::string op = Sprintf("%s %q", OpName(req.method), req.url);
  auto parsed = ParseRequestURL(req.url);

  DialOptions dial = opts.dial;
  dial.deadline = std::min(deadline, dial.deadline);
  auto stream = co_await Dial(ctx, req.url, dial);
  if (!stream) co_return Fail(Errorf("%s: %w", op, stream.error()));

  auto ex = co_await asio::this_coro::executor;
  StepGuard g(ex, ctx, deadline);
  Stream& s = *stream;
  g.OnStop([&s] { s.close(); });
  auto failed = [&](const boost::system::error_code& ec) {
    if (Error r = g.Reason()) return Errorf("%s: %w", op, r);
    return Error(Sprintf("%s: %s", op, ErrorText(ec)));
  };

  http::request<http::string_body> r;
  r.method_string(req.method);
  r.target(parsed->target);
  r.version(11);
  r.set(http::field::host, parsed->host);
  r.set(http::field::user_agent, "edge-agent");
  for (const auto& [k, v] : req.headers) r.insert(k, v);
  r.body() = req.body;
  r.prepare_payload();
  if (req.body.empty() && (req.method == "POST" || req.method == "PUT")) {
    r.content_length(0);
  }
  if (Error e = g.Check()) co_return Fail(Errorf("%s: %w", op, e));
  auto [wec, wn] = co_await http::async_write(s, r, asio::as_tuple(asio::use_awaitable));
  if (wec || g.Reason()) co_return Fail(failed(wec));

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (req.method == "HEAD") p.skip(true);
  auto [hec, hn] = co_await http::async_read_header(s, buf, p, asio::as_tuple(asio::use_awaitable));
  if (hec || g.Reason()) co_return Fail(failed(hec));

  HttpResponse res;
  res.status = static_cast<int>(p.get().result_int());
  res.reason = std::string(p.get().reason());
  for (const auto& f : p.get()) {
    res.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  // Read one byte past the limit, to tell a body of exactly max_body bytes from a longer one.
  std::string chunk;
  while (!p.is_done()) {
    std::size_t room = opts.max_body + 1 - res.body.size();
    chunk.resize(std::min<std::size_t>(room, 16 * 1024));
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    res.body.append(chunk.data(), chunk.size() - p.get().body().size);
    if (res.body.size() > opts.max_body) {
      res.body.resize(opts.max_body);
      res.truncated = true;
      break;
    }
    if (ec || (g.Reason() && !p.is_done())) {
      res.body_error = failed(ec);
      break;
    }
  }
  g.OnStop(nullptr);
  s.close();
  co_return res;
}

Result<HttpResponse> ExchangeSync(const Cancellation& ctx, const HttpRequest& req,
                                  const HttpClientOptions& opts) {
  asio::io_context ioc(1);
  std::optional<Result<HttpResponse>> out;
  asio::co_spawn(ioc, Exchange(ctx, req, opts),
                 [&out](std::exception_ptr e, Result<HttpResponse> r) {
                   if (!e) {
                     out = std::move(r);
                     return;
                   }
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     out = Fail(Error(Sprintf("http exchange: %s", ex.what())));
                   } catch (...) {
                     out = Fail(Error("http exchange: unknown failure"));
                   }
                 });
  try {
    ioc.run();
  } catch (const std::exception& ex) {
    return Fail(Error(Sprintf("http exchange: %s", ex.what())));
  }
  if (!out) return Fail(Error("http exchange: did not complete"));
  return std::move(*out);
}

}  // namespace edge::net
