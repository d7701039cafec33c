/*
 * Turns an activation reply into credentials or an error, looking at the status before deciding
 * which JSON shape to expect.
 */
#include "agent/enroll/enroll_reply.h"

#include "base/format.h"
#include "base/json.h"

namespace edge::agent {

Result<proto::ActivateResponse> ParseActivateReply(int status, std::string_view body) {
  if (status != 200) {
    proto::ActivateError failure;
    // Error bodies that are not valid JSON still report their status.
    if (!json::Unmarshal(body, failure)) failure.Error.clear();
    return Fail(Errorf("激活失败(HTTP %d): %s", status, failure.Error));
  }
  proto::ActivateResponse reply;
  if (!json::Unmarshal(body, reply) || reply.Token.empty() || reply.AgentKey.empty()) {
    return Fail(Error("激活响应无效"));
  }
  return reply;
}

}  // namespace edge::agent
