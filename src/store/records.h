// Settings records kept in the state database's meta bucket.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"

namespace edge::store {

// The agent's identity and bearer tokens. Token and PrevToken are secrets: never logged.
struct Credentials {
  std::string ServerURL;
  std::string AgentKey;
  std::string Token;
  int64_t CredVersion = 0;
  int64_t NotAfter = 0;
  std::string PrevToken;
  int64_t PrevCredVersion = 0;
  EDGE_RECORD(Credentials, EDGE_FIELD("server_url", ServerURL), EDGE_FIELD("agent_key", AgentKey),
              EDGE_FIELD("token", Token), EDGE_FIELD("cred_version", CredVersion),
              EDGE_FIELD("not_after", NotAfter), EDGE_FIELD_OPT("prev_token", PrevToken),
              EDGE_FIELD_OPT("prev_cred_version", PrevCredVersion))
};

// A suspension in force: why, and since when (Unix milliseconds, local clock).
struct Suspension {
  std::string Reason;
  int64_t Since = 0;
  EDGE_RECORD(Suspension, EDGE_FIELD("reason", Reason), EDGE_FIELD("since", Since))
};

}  // namespace edge::store
