// What the crash test's child does and how its contents are made, shared by the child
// (store_child work) and the test that checks the file after each kill.
#pragma once

#include <functional>
#include <string>

#include "proto/messages.h"

namespace edge::store::testing {

// Contents derived from the id, so any stored copy can be checked for completeness.
inline std::string BodyFor(const std::string& id) {
  const size_t n = (std::hash<std::string>{}(id) % 48) * 1024 + id.size();
  std::string b;
  b.reserve(n);
  while (b.size() < n) b += id;
  b.resize(n);
  return b;
}

inline proto::HTTPResponse ReplyFor(const std::string& id) {
  proto::HTTPResponse r;
  r.RequestID = id;
  r.SessionID = "s";
  r.Status = 200;
  r.Body = Bytes(BodyFor(id));
  return r;
}

}  // namespace edge::store::testing
