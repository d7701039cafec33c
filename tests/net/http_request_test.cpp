// A connection read from bytes as the server reads it: requests one after the other on a
// kept connection, chunked bodies, the body limit, what an unread body does to the
// connection, and refusals of malformed requests.
#include "net/http_request.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <string>
#include <vector>

#include "net/http_server.h"

namespace edge::net {
namespace {

namespace http = boost::beast::http;

// An HTTP/1.1 answer (11 is Beast's number for that version) with no body and no Content-Length
// set here, so the "0" the first test finds in that field is filled in after the handler returns.
ServerResponse okAnswer() { return ServerResponse{http::status::ok, 11}; }

// `extra` is pasted between two header lines as it stands, so it must be empty or consist of whole
// lines that each end in CRLF. Content-Length comes last and is sent for an empty body too.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 10.0.0.2\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Splits the body into chunks of `piece` bytes, which must not be 0 or the loop would never
// advance. The 23-byte XML body cut by 4 gives five chunks of 4 and one of 3. Each chunk line
// carries an extension and the end a trailer, so the reader has to step over both to find the next
// request.
std::string chunkedPost(std::string_view path, std::string_view body, size_t piece) {
  std::string out = "POST " + std::string(path) +
                    " HTTP/1.1\r\nHost: 10.0.0.2\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += piece) {
    const std::string_view p = body.substr(i, piece);
    char size[20];
    // Chunk sizes are hexadecimal: a piece of 10 bytes is announced as "a", one of 60000 as
    // "ea60".
    std::snprintf(size, sizeof size, "%zx;ext=1\r\n", p.size());
    out += size + std::string(p) + "\r\n";
  }
  return out + "0\r\nX-Trailer: 1\r\n\r\n";
}

// What a handler saw of each request.
struct Seen {
  std::string path, remote, contentType;
  // Starts as a successful empty string, not an error, so a skipped body has a value here too.
  Result<std::string> body = std::string();
  bool read = false;
};

// Serves `bytes` in reads of every size given, checks that they all agree, and returns
// the exchanges with what the handler saw. The handler reads the body (up to `limit`)
// unless the path ends in "/skip".
std::vector<MemoryExchange> serve(std::string_view bytes, std::vector<Seen>& seen,
                                  size_t limit = 1024) {
  std::vector<MemoryExchange> first;
  // The full read size must stay first: its run fills `first` and `seen`, which the later runs are
  // measured against. Reads of 1 and 3 bytes make CRLFs, chunk lines and header names arrive
  // split.
  for (size_t reads : {kServerReadChunk, size_t{1}, size_t{3}}) {
    std::vector<Seen> s;
    auto handler = [&](ServerRequest& req) -> boost::asio::awaitable<ServerResponse> {
      Seen one;
      one.path = req.path();
      one.remote = req.remoteIP();
      // Copied into a string because the header hands out a view, while `Seen` is used after the
      // request is gone.
      one.contentType = std::string(req.header()[http::field::content_type]);
      if (!req.path().ends_with("/skip")) {
        one.read = true;
        one.body = co_await req.ReadBody(limit);
        // Holds after a failed first read as well: a body over the limit can't be asked for again
        // with better luck.
        EXPECT_FALSE(co_await req.ReadBody(limit)) << "a body read twice";
      }
      s.push_back(one);
      co_return okAnswer();
    };
    std::vector<MemoryExchange> x =
        ServeMemory(bytes, "10.0.0.8", ServerOptions{}, handler, reads).exchanges;
    if (reads == kServerReadChunk) {
      first = std::move(x);
      seen = std::move(s);
      continue;
    }
    EXPECT_EQ(x.size(), first.size()) << "reads of " << reads;
    // EXPECT_EQ on the sizes reports a difference but doesn't stop the function, so the shorter
    // length keeps the indexing in range.
    for (size_t i = 0; i < std::min(x.size(), first.size()); ++i) {
      EXPECT_EQ(x[i].answer.result_int(), first[i].answer.result_int()) << "reads of " << reads;
      EXPECT_EQ(x[i].keep, first[i].keep) << "reads of " << reads;
    }
  }
  return first;
}

TEST(HttpRequestBytes, ServesRequestsOneAfterTheOtherOnAKeptConnection) {
  // Four requests in one stream. The third says "Connection: close", so the fourth must stay
  // unserved although its bytes are already there, and three exchanges are expected.
  const std::string bytes =
      post("/edge/isapi/event", R"({"eventType":"a"})", "Content-Type: application/json\r\n") +
      chunkedPost("/edge/isapi/event/8", "<xml>chunked body</xml>", 4) +
      post("/edge/isapi/event%2F9", "last", "Connection: close\r\n") +
      post("/edge/isapi/event", "never served");
  std::vector<Seen> seen;
  auto x = serve(bytes, seen);
  ASSERT_EQ(x.size(), 3u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/edge/isapi/event");
  EXPECT_EQ(seen[0].remote, "10.0.0.8");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(*seen[0].body, R"({"eventType":"a"})");
  EXPECT_EQ(*seen[1].body, "<xml>chunked body</xml>");
  EXPECT_EQ(seen[2].path, "/edge/isapi/event/9") << "the path is percent-decoded";
  EXPECT_EQ(*seen[2].body, "last");
  EXPECT_TRUE(x[0].keep);
  EXPECT_TRUE(x[1].keep);
  EXPECT_FALSE(x[2].keep);
  for (const auto& e : x) {
    EXPECT_EQ(e.answer.result_int(), 200);
    EXPECT_EQ(e.answer[http::field::content_length], "0");
  }
}

TEST(HttpRequestBytes, BodyLimitHoldsToTheByte) {
  const std::string exact(64, 'a');
  const std::string over(65, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // Both framings meet the limit of 64. In chunks of 10, 64 bytes are six full chunks and one of
  // 4; 65 end in one of 5, so no single chunk is near the limit and only the running total can
  // exceed it.
  const Case cases[] = {
      {"declared, exact", post("/e", exact), true},
      {"declared, one more", post("/e", over), false},
      {"chunked, exact", chunkedPost("/e", exact, 10), true},
      {"chunked, one more", chunkedPost("/e", over, 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Seen> seen;
    auto x = serve(c.bytes, seen, 64);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*seen[0].body, exact);
    } else {
      EXPECT_TRUE(Is(seen[0].body.error(), ErrBodyTooLarge));
    }
  }
}

TEST(HttpRequestBytes, UnreadBodiesAreSkippedWhenSmallAndCloseTheConnectionOtherwise) {
  const std::string small(1000, 's');
  const std::string large(kDrainMax + 1, 'l');
  struct Case {
    const char* name;
    std::string first;
    // Out of two requests: 2 when the connection survives the first body and "/next" is answered,
    // 1 when it ends after the first answer.
    size_t served;
  };
  const Case cases[] = {
      {"small, declared", post("/x/skip", small), 2},
      {"small, chunked", chunkedPost("/x/skip", small, 100), 2},
      {"too large to skip, declared", post("/x/skip", large), 1},
      // Without a declared length the skipping stops in the first read past kDrainMax.
      {"too large to skip, chunked", chunkedPost("/x/skip", std::string(2 * kDrainMax, 'l'), 60000),
       1},
      {"withheld until 100 Continue", post("/x/skip", small, "Expect: 100-continue\r\n"), 1},
      {"read but too long", post("/x", large), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Seen> seen;
    auto x = serve(c.first + post("/next", "n"), seen);
    ASSERT_EQ(x.size(), c.served);
    // `keep` is what the server did with the connection, keep_alive() what its answer told the
    // client; the two must agree.
    EXPECT_EQ(x[0].keep, c.served == 2);
    EXPECT_EQ(x[0].answer.keep_alive(), c.served == 2);
    if (c.served == 2) {
      // Skipping one byte too many or too few would garble the request that follows, so its intact
      // body shows the skip ended exactly at the body's end.
      EXPECT_EQ(*seen[1].body, "n");
    }
  }
}

TEST(HttpRequestBytes, ContinueIsSentOnlyForABodyThatIsRead) {
  std::vector<Seen> seen;
  auto x = serve(post("/e", "body", "Expect: 100-continue\r\n"), seen);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_TRUE(x[0].continueSent);
  EXPECT_EQ(*seen[0].body, "body");
  // Refused at once by its declared length: no invitation to send it.
  x = serve(post("/e", std::string(2000, 'b'), "Expect: 100-continue\r\n"), seen);
  // The declared 2000 bytes exceed the default limit of 1024 in `serve`, which also replaces
  // `seen`, so seen[0] is now this request.
  ASSERT_EQ(x.size(), 1u);
  EXPECT_FALSE(x[0].continueSent);
  EXPECT_FALSE(seen[0].body);
}

TEST(HttpRequestBytes, MalformedRequestsAreRefusedAndEndTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: the connection ends without an answer
  };
  const Case cases[] = {
      {"no colon", "POST /e HTTP/1.1\r\nHost a\r\n\r\n", 400},
      {"bad version", "POST /e HTTP/9\r\n\r\n", 400},
      {"bad target", "POST /e%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"header over 64 KiB", "POST /e HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"both lengths", "POST /e HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"cut header", "POST /e HTTP/1.1\r\nHost:", 0},
      {"nothing", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Seen> seen;
    // Calls ServeMemory directly, since here reaching the handler is itself the failure.
    auto x = ServeMemory(c.bytes, "10.0.0.8", ServerOptions{},
                         [&](ServerRequest&) -> boost::asio::awaitable<ServerResponse> {
                           ADD_FAILURE() << "reached the handler";
                           co_return okAnswer();
                         })
                 .exchanges;
    // Input that stops before the header is complete leaves no exchange at all, so there is no
    // x[0] to look at.
    if (c.status == 0) {
      EXPECT_TRUE(x.empty());
      continue;
    }
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].answer.result_int(), c.status);
    EXPECT_FALSE(x[0].keep);
    EXPECT_FALSE(x[0].answer.keep_alive());
    EXPECT_FALSE(x[0].path.has_value());
  }
}

}  // namespace
}  // namespace edge::net

namespace edge::net {
namespace {

// A chunked request whose first chunk line is `line` (without its CRLF).
std::string chunkLine(std::string_view path, std::string_view line) {
  // The chunk data is fixed as "abcd", so `line` has to announce a size of 4.
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 10.0.0.2\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(line) +
         "\r\nabcd\r\n0\r\n\r\n";
}

TEST(HttpRequestChunkLines, ALongChunkLineIsAnswered400AndEndsTheConnection) {
  struct Case {
    const char* name;
    std::string line;  // the first chunk line; the rest of the body follows it
    bool refused;
  };
  // The limit counts the line without its CRLF: "4;" plus kChunkLineMax - 2 fillers is exactly
  // kChunkLineMax, one filler more is over. The zeros case is also one byte over, though its value
  // is still 4, so length alone decides.
  const Case cases[] = {
      {"short extension", "4;a=b", false},
      {"line at the limit", "4;" + std::string(kChunkLineMax - 2, 'x'), false},
      {"line one byte over", "4;" + std::string(kChunkLineMax - 1, 'x'), true},
      {"long extension", "4;" + std::string(64 * 1024, 'x'), true},
      {"leading zeros", std::string(kChunkLineMax, '0') + "4", true},
      // Longer than the read buffer may hold: refused without being held whole.
      {"line without end", "4;" + std::string(kServerHeaderLimit + 2 * kServerReadChunk, 'x'),
       true},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/e", "/x/skip"}) {  // read by the handler, or skipped
      SCOPED_TRACE(std::string(c.name) + " " + path);
      std::vector<Seen> seen;
      std::string bytes = chunkLine(path, c.line);
      // Cuts the 13 bytes after the line (CRLF, "abcd", CRLF, "0" and two CRLFs) and two fillers,
      // so the line runs straight into the "/next" request without an end of its own.
      if (std::string_view(c.name) == "line without end") bytes.resize(bytes.size() - 15);
      auto x = serve(bytes + post("/next", "n"), seen);
      ASSERT_FALSE(x.empty());
      if (c.refused) {
        ASSERT_EQ(x.size(), 1u);
        // The handler returns 200 on both paths, even when its ReadBody failed, so the 400 shows
        // that the server puts its own answer in place of the handler's.
        EXPECT_EQ(x[0].answer.result_int(), 400);
        EXPECT_EQ(x[0].answer.body(), "400 Bad Request");
        EXPECT_FALSE(x[0].keep);
      } else {
        ASSERT_EQ(x.size(), 2u);
        EXPECT_EQ(x[0].answer.result_int(), 200);
        // On "/x/skip" the handler never reads, and the recorded body stays empty.
        if (std::string_view(path) == "/e") {
          EXPECT_EQ(*seen[0].body, "abcd");
        }
      }
    }
  }
}

}  // namespace
}  // namespace edge::net
