// The server's reply to an enrollment, taken apart without any I/O: the new identity on
// 200, otherwise the failure text the activate subcommand prints.
#pragma once

#include <string_view>

#include "base/error.h"
#include "proto/messages.h"

namespace edge::agent {

// A 200 reply whose body is an ActivateResponse with a token and an agent key gives that
// response; a 200 reply that is not fails with "激活响应无效"; any other status fails
// with "激活失败(HTTP <status>): <the body's error member, or empty>".
Result<proto::ActivateResponse> ParseActivateReply(int status, std::string_view body);

}  // namespace edge::agent
