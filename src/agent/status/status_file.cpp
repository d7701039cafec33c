/*
 * Keeps a JSON snapshot on disk: replaceFile swaps in new bytes through a temporary file, and
 * ReadStatus loads and decodes what stands at StatusPath.
 */
#include "agent/status/status_file.h"

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"

namespace edge::agent {

std::string StatusPath(const std::string& dataDir) { return JoinPath({dataDir, "status.json"}); }

Result<void> replaceFile(const std::string& path, std::string_view data) {
  // Beside path, so the rename stays within one directory.
  const std::string tmp = path + ".tmp";
  if (auto r = WriteFile(tmp, data, 0644); !r) return r;
  return Rename(tmp, path);  // replaces the old file in one step, wide paths on Windows
}

Result<StatusSnapshot> ReadStatus(const std::string& dataDir) {
  auto data = ReadFile(StatusPath(dataDir));
  if (!data) return Fail(data.error());
  StatusSnapshot s;
  if (auto r = json::Unmarshal(*data, s); !r) return Fail(r.error());
  return s;
}

}  // namespace edge::agent
