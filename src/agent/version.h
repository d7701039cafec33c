// What the agent says it is: to the server at the handshake, in "hello" and at enrollment.
#pragma once

#include <string_view>

namespace edge::agent {

inline constexpr std::string_view kAgentVersion = "0.3.1";
inline constexpr std::string_view kPlatform = "windows/amd64";

}  // namespace edge::agent
