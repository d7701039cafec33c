#include "agent/status_file.h"

#include "base/fs.h"
#include "base/json.h"

namespace edge::agent {

std::string StatusPath(const std::string& dataDir) { return JoinPath({dataDir, "status.json"}); }

Result<StatusSnapshot> ReadStatus(const std::string& dataDir) {
  auto data = ReadFile(StatusPath(dataDir));
  if (!data) return Fail(data.error());
  StatusSnapshot s;
  if (auto r = json::Unmarshal(*data, s); !r) return Fail(r.error());
  return s;
}

}  // namespace edge::agent
