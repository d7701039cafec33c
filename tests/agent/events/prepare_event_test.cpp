// The event the intake makes of a push's body: pictures removed only when a size rule
// asks, quoted-printable parts kept when decoding would forge a delimiter, and the paths
// routed to the intake.
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <string>
#include <vector>

#include "agent/events/intake.h"

namespace edge::agent {
namespace {

namespace http = boost::beast::http;

// ---- the event made of a push --------------------------------------------------------

const std::string kMultipart = "multipart/form-data; boundary=B";

// The closing delimiter and headers come on top of pictureBytes, so the body is always longer than
// the number asked for. The filler byte 0xff can't spell the delimiter "--B", which must match the
// boundary in kMultipart.
std::string pushBody(size_t pictureBytes) {
  return "--B\r\nContent-Type: application/json\r\n\r\n{\"eventType\":\"AccessControllerEvent\"}"
         "\r\n--B\r\nContent-Type: image/jpeg\r\n\r\n" +
         std::string(pictureBytes, '\xff') + "\r\n--B--\r\n";
}

// Each callback writes its name into asked before answering, so a test sees which ones ran and in
// what order. The vector is captured by reference and must outlive the returned stamp; overBudget
// is copied.
PushStamp stamp(bool overBudget, std::vector<std::string>& asked) {
  return PushStamp{[&asked, overBudget] {
                     asked.push_back("budget");
                     return overBudget;
                   },
                   [&asked] {
                     asked.push_back("id");
                     return std::string("18f0c3a2b4d5e6f7-0123456789ab");
                   },
                   [&asked] {
                     asked.push_back("time");
                     return int64_t{1766400000000};
                   }};
}

TEST(PrepareEvent, BuildsTheEventAndRemovesPicturesOnlyWhenASizeRuleAsks) {
  const std::string withPicture = pushBody(1000);
  // The expected body comes from stripImages itself, so this test pins when pictures are removed;
  // the exact bytes of a stripped body are pinned by the StripImages test below.
  const std::string withoutPicture = *stripImages(kMultipart, withPicture);
  // The picture alone fills kEventFrameLimit, so the whole body exceeds it. Only the picture's
  // length differs from withPicture, which is why the "over a frame" row can expect withoutPicture
  // too.
  const std::string huge = pushBody(kEventFrameLimit);
  struct Case {
    const char* name;
    std::string contentType, body;
    bool overBudget;
    PushedEvent::Verdict verdict;
    // Compared only for kQueue; the rows with another verdict leave it empty.
    std::string queued;
    // These tell which rule removed the pictures. Both stay false when nothing was removed, as for
    // a "{}" body at the budget, which is queued unchanged.
    bool budgetStripped, frameStripped;
    // The exact order of the callbacks. A heartbeat must ask none, even with the budget exceeded,
    // while a push refused as too large has already asked all three.
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"heartbeat",
       "application/json",
       R"({"eventType" : "HEARTBEAT"})",
       true,
       PushedEvent::kHeartbeat,
       "",
       false,
       false,
       {}},
      {"below the budget",
       kMultipart,
       withPicture,
       false,
       PushedEvent::kQueue,
       withPicture,
       false,
       false,
       {"budget", "id", "time"}},
      {"at the budget",
       kMultipart,
       withPicture,
       true,
       PushedEvent::kQueue,
       withoutPicture,
       true,
       false,
       {"budget", "id", "time"}},
      {"at the budget, not multipart",
       "application/json",
       "{}",
       true,
       PushedEvent::kQueue,
       "{}",
       false,
       false,
       {"budget", "id", "time"}},
      {"over a frame",
       kMultipart,
       huge,
       false,
       PushedEvent::kQueue,
       withoutPicture,
       false,
       true,
       {"budget", "id", "time"}},
      {"over a frame, not multipart",
       "application/json",
       std::string(kEventFrameLimit, 'j'),
       false,
       PushedEvent::kTooLarge,
       "",
       false,
       false,
       {"budget", "id", "time"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so calls made for an earlier row can't satisfy this one.
    std::vector<std::string> asked;
    const PushOrigin origin{8, 42, "10.0.0.8", c.contentType};
    PushedEvent e = prepareEvent(origin, c.body, stamp(c.overBudget, asked));
    EXPECT_EQ(e.verdict, c.verdict);
    EXPECT_EQ(e.budgetStripped, c.budgetStripped);
    EXPECT_EQ(e.frameStripped, c.frameStripped);
    EXPECT_EQ(asked, c.asked);
    if (c.verdict != PushedEvent::kQueue) continue;
    EXPECT_EQ(e.ev.Body, c.queued);
    EXPECT_EQ(e.ev.EventID, "18f0c3a2b4d5e6f7-0123456789ab");
    EXPECT_EQ(e.ev.DeviceID, 8u);
    EXPECT_EQ(e.ev.ConfigVersion, 42);
    EXPECT_EQ(e.ev.ReceivedAt, 1766400000000);
    EXPECT_EQ(e.ev.SourceIP, "10.0.0.8");
    EXPECT_EQ(e.ev.ContentType, c.contentType);
    // Holds for every queued row; for the huge body it shows that removing the picture was enough.
    EXPECT_TRUE(fitsFrame(e.ev));
  }
}

TEST(StripImages, KeepsAQuotedPrintablePartAsSentWhenDecodingWouldForgeADelimiter) {
  // Decoded, the first part would read "hello\r\n--B\r\nContent-Type: image/jpeg...":
  // a delimiter line and a forged picture part of its own.
  const std::string forged = "hello=0D=0A--B=0D=0AContent-Type: image/jpeg=0D=0A=0D=0Aforged";
  const std::string body =
      "--B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\n" +
      forged +
      "\r\n--B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\nplain =3D text\r\n--B\r\nContent-Type: "
      "image/jpeg\r\n\r\npicture\r\n--B--\r\n";
  auto stripped = stripImages(kMultipart, body);
  ASSERT_TRUE(stripped.has_value());
  // The first part keeps its encoding header and its =0D=0A text. The second is decoded, "=3D"
  // becoming "=", and loses that header; the picture part is gone. The first part's headers also
  // come out in a different order than they were sent, so the comparison depends on the order
  // written here.
  EXPECT_EQ(*stripped,
            "--B\r\nContent-Transfer-Encoding: quoted-printable\r\nContent-Type: "
            "text/plain\r\n\r\n" +
                forged + "\r\n--B\r\nContent-Type: text/plain\r\n\r\nplain = text\r\n--B--\r\n");
}

TEST(PrepareEvent, RoutesOnlyTheEventPaths) {
  for (const char* p : {"/edge/isapi/event", "/edge/isapi/event/", "/edge/isapi/event/8"}) {
    EXPECT_TRUE(isEventPath(p)) << p;
  }
  // "/edge/isapi/events" begins with the event path but doesn't end it at a slash, so a bare
  // prefix comparison would wrongly accept it.
  for (const char* p : {"/edge/isapi/events", "/edge/isapi", "/other", "/"}) {
    EXPECT_FALSE(isEventPath(p)) << p;
  }
  const HttpResponse nf = notFoundAnswer();
  EXPECT_EQ(nf.result_int(), 404);
  EXPECT_EQ(nf.body(), "404 page not found\n");
  const HttpResponse refused = textAnswer(http::status::forbidden, "unknown device");
  // textAnswer adds the newline: "unknown device" goes in without one.
  EXPECT_EQ(refused.body(), "unknown device\n");
  EXPECT_EQ(refused[http::field::content_type], "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace edge::agent
