/*
 * Performs an HTTP/1.1 request and follows redirects, opening a new connection for each hop under
 * one deadline fixed at the start. Exchange validates the request, exchangeOnce dials, writes,
 * reads and closes, and Exchange then rewrites the request in place for the next hop. A failure up
 * to the response header is returned as an error; a later one is kept in body_error beside the
 * part of the body that arrived. ExchangeSync runs the same coroutine on a private io_context and
 * blocks until it ends.
 */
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
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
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

// Used for methods and header names: a token holds no space, colon or line break, so neither can
// spill into the rest of the request head.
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
    // CR and LF are below 0x20, so a value cannot end its line and start another header. c must be
    // unsigned: as a signed char, bytes above 0x7f would be negative and refused here.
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

// Returns the first match, ignoring case. An absent header and one with an empty value both give
// "". The sizes are compared first because std::equal gets no end for the second range.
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

// Exchange calls this for the first request and again after every redirect, so exchangeOnce can
// write the method and headers without checking them.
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

namespace {

// One request and its response, by the deadline of the whole exchange. `method` names
// the operation in errors (that of the first request of a chain of redirects).
asio::awaitable<Result<HttpResponse>> exchangeOnce(const Cancellation& ctx, const HttpRequest& req,
                                                   const HttpClientOptions& opts, Deadline deadline,
                                                   std::string_view method) {
  // The verb is that of the first request but the URL is this hop's: a POST sent on by a 303 to /b
  // reports its errors as Post with the URL of /b.
  const std::string op = Sprintf("%s %q", OpName(method), req.url);
  auto parsed = ParseRequestURL(req.url);
  if (!parsed) co_return Fail(Errorf("%s: %w", op, parsed.error()));

  DialOptions dial = opts.dial;
  // The tighter limit wins: the caller's dial deadline can shorten the connection phase but not
  // extend the exchange.
  dial.deadline = std::min(deadline, dial.deadline);
  auto stream = co_await Dial(ctx, req.url, dial);
  if (!stream) co_return Fail(Errorf("%s: %w", op, stream.error()));

  auto ex = co_await asio::this_coro::executor;
  StepGuard g(ex, ctx, deadline);
  Stream& s = *stream;
  // The action refers to the stream, which is declared before g; the guard is therefore destroyed
  // first and cannot close a stream that is gone.
  g.OnStop([&s] { s.close(); });
  auto failed = [&](const boost::system::error_code& ec) {
    // Stopping closes the socket, so the pending operation fails with a code that only reflects
    // the close. The guard's reason is the real cause and goes first.
    if (Error r = g.Reason()) return Errorf("%s: %w", op, r);
    return Error(Sprintf("%s: %s", op, ErrorText(ec)));
  };

  http::request<http::string_body> r;
  r.method_string(req.method);
  r.target(parsed->target);
  r.version(11);
  r.set(http::field::host, parsed->host);
  r.set(http::field::user_agent, "edge-agent");
  // insert adds a line for each pair, so a name given twice is sent twice.
  for (const auto& [k, v] : req.headers) r.insert(k, v);
  r.body() = req.body;
  r.prepare_payload();
  if (req.body.empty() && (req.method == "POST" || req.method == "PUT")) {
    r.content_length(0);
  }
  // The guard's timer handler may not have run yet, so the clock and the context are read directly
  // before anything is sent.
  if (Error e = g.Check()) co_return Fail(Errorf("%s: %w", op, e));
  auto [wec, wn] = co_await http::async_write(s, r, asio::as_tuple(asio::use_awaitable));
  // A write that succeeded just as the guard fired still counts as failed, since the socket has
  // been closed by then.
  if (wec || g.Reason()) co_return Fail(failed(wec));

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  // The parser's own limit would turn a long body into an error; the loop below enforces max_body
  // by truncating instead.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A HEAD response may announce a Content-Length but carries no body; without skip the parser
  // would wait for bytes that never come.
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
    // With max_body 20000 the first chunk is 16384 bytes; once it is full, room is 20001 - 16384 =
    // 3617. The loop ends as soon as the body exceeds max_body, so room is at least 1 on each
    // pass.
    std::size_t room = opts.max_body + 1 - res.body.size();
    chunk.resize(std::min<std::size_t>(room, 16 * 1024));
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
    // need_buffer only says that the chunk is full; the next pass supplies a fresh one.
    if (ec == http::error::need_buffer) ec = {};
    // The parser lowers size to the space left unused, so the difference is what it wrote.
    // Appending comes before the error check to keep bytes that arrived ahead of a failure.
    res.body.append(chunk.data(), chunk.size() - p.get().body().size);
    if (res.body.size() > opts.max_body) {
      res.body.resize(opts.max_body);
      res.truncated = true;
      break;
    }
    // A guard that fires after the last byte was parsed does not spoil a complete body.
    if (ec || (g.Reason() && !p.is_done())) {
      res.body_error = failed(ec);
      break;
    }
  }
  g.OnStop(nullptr);
  s.close();
  co_return res;
}

// Other 3xx answers, such as 304, go back to the caller as they are.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a Location header names, resolved against the URL that answered
// (RFC 3986, section 5); the fragment is dropped, it is never sent.
Result<std::string> resolveLocation(const std::string& base, std::string_view loc) {
  if (auto hash = loc.find('#'); hash != std::string_view::npos) loc = loc.substr(0, hash);
  auto ref = ParseURL(loc);
  if (!ref) return Fail(ref.error());
  auto b = ParseURL(base);
  if (!b) return Fail(b.error());
  if (!ref->scheme.empty()) return std::string(loc);
  if (ref->hasAuthority) return b->scheme + ":" + std::string(loc);
  // Only the path and query change: resolve them against the base's, then put back the
  // base's authority as written (the URL library cannot hold an IPv6 zone).
  const std::string baseText = "http://h" + b->Target();
  // The host h is a placeholder that makes the base parse as an absolute URL; only the path and
  // query of the result are used. Base /a/b?x=1 with ../c?y=2 gives /c?y=2.
  auto pathBase = boost::urls::parse_uri(baseText);
  auto pathRef = boost::urls::parse_relative_ref(loc);
  if (!pathBase || !pathRef) return Fail(Error(Sprintf("parse %q: invalid reference", loc)));
  boost::urls::url joined;
  if (auto r = boost::urls::resolve(*pathBase, *pathRef, joined); !r) {
    return Fail(Error(Sprintf("parse %q: %s", loc, r.error().message())));
  }
  std::string out = b->scheme + "://";
  if (b->hasUserinfo) out += b->userinfo + "@";
  out += b->HostPort();
  out += joined.encoded_path();
  if (joined.has_query()) out += "?" + std::string(joined.encoded_query());
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string HostOf(const std::string& url) {
  auto u = ParseURL(url);
  return u ? u->host : "";
}

}  // namespace

asio::awaitable<Result<HttpResponse>> Exchange(Cancellation ctx, HttpRequest req,
                                               HttpClientOptions opts) {
  // Taken once, before the loop: with a timeout of 30 s, a first hop that takes 20 s leaves 10 s
  // for all the others.
  const Deadline deadline = DeadlineAfter(opts.timeout);
  if (auto v = ValidateRequest(req); !v) co_return Fail(v.error());
  const std::string method = req.method;  // names the operation in every error
  for (int followed = 0;; ++followed) {
    auto res = co_await exchangeOnce(ctx, req, opts, deadline, method);
    // With max_redirects at zero or below, the redirect response itself is the result.
    if (!res || !IsRedirect(res->status) || opts.max_redirects <= 0) co_return res;
    const std::string loc = res->Header("Location");
    if (loc.empty()) co_return res;  // nowhere to go: the answer is this response
    const std::string op = Sprintf("%s %q", OpName(method), req.url);
    // followed counts the redirects already taken: with a maximum of 2, three requests can be
    // sent, and a redirect in the third answer is the error.
    if (followed >= opts.max_redirects) {
      co_return Fail(Error(Sprintf("%s: stopped after %d redirects", op, opts.max_redirects)));
    }
    auto next = resolveLocation(req.url, loc);
    if (!next) {
      co_return Fail(Error(
          Sprintf("%s: failed to parse Location header %q: %s", op, loc, next.error().message())));
    }
    auto from = ParseURL(req.url);
    auto to = ParseURL(*next);
    // Only the step from https down to http is refused; http to https is followed.
    if (from && to && from->scheme == "https" && to->scheme == "http") {
      co_return Fail(Error(Sprintf("%s: redirect to %q refused: it leaves TLS", op, *next)));
    }
    // 307 and 308 repeat the request with its body; 301, 302 and 303 turn it into a GET
    // without one (a HEAD stays a HEAD).
    const bool keepBody = res->status == 307 || res->status == 308;
    if (!keepBody) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.clear();
      // These headers describe the body that was just dropped. A PUT answered with 302, for
      // example, goes on as a GET without them.
      std::erase_if(req.headers, [](const auto& h) {
        return EqualFold(h.first, "Content-Type") || EqualFold(h.first, "Content-Length");
      });
    }
    // Credentials set for one host are not handed to another.
    if (HostOf(*next) != HostOf(req.url)) {
      std::erase_if(req.headers, [](const auto& h) {
        return EqualFold(h.first, "Authorization") || EqualFold(h.first, "Cookie");
      });
    }
    req.url = *next;
    // The new URL came from the server, so it is checked like the first one; a Location with a
    // scheme such as ftp ends here. op still names the URL that sent the redirect.
    if (auto v = ValidateRequest(req); !v) co_return Fail(Errorf("%s: %w", op, v.error()));
  }
}

Result<HttpResponse> ExchangeSync(const Cancellation& ctx, const HttpRequest& req,
                                  const HttpClientOptions& opts) {
  asio::io_context ioc(1);
  std::optional<Result<HttpResponse>> out;
  // Exchange receives its own copies of the arguments. The handler may write to out by reference
  // because run() below returns before out leaves scope.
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
  // out stays empty if run() returns without the completion handler having been called.
  if (!out) return Fail(Error("http exchange: did not complete"));
  return std::move(*out);
}

}  // namespace edge::net
