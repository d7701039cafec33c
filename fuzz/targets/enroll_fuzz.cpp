// The enrollment reply: the first byte picks the HTTP status (200 most of the time), the
// rest is the body. A reply is either a usable identity or one of the two failures.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/enroll/enroll_reply.h"
#include "check.h"

using namespace edge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 200, 200, 200, 400, 401, 403, 404, 409, 500, 502, 0};
  const int status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = agent::ParseActivateReply(status, body);
  if (r) {
    FUZZ_CHECK(status == 200, "a reply of status %d was accepted", status);
    FUZZ_CHECK(!r->Token.empty() && !r->AgentKey.empty(), "an identity without token or key");
    return 0;
  }
  const std::string& msg = r.error().message();
  if (status == 200) {
    FUZZ_CHECK(msg == "激活响应无效", "unexpected failure text %s", msg.c_str());
  } else {
    const std::string prefix = "激活失败(HTTP " + std::to_string(status) + "): ";
    FUZZ_CHECK(msg.starts_with(prefix), "unexpected failure text %s", msg.c_str());
  }
  return 0;
}
