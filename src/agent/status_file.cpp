/*
 * Replaces and reads back the JSON status snapshot. New bytes go to a temporary file, which
 * renameOver moves onto the target with the platform's own call; ReadStatus decodes the file at
 * StatusPath.
 */
#include "agent/status_file.h"

#include <cerrno>
#include <cstdio>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace edge::agent {

namespace {

// Moves from onto to, replacing to in one step.
Result<void> renameOver(const std::string& from, const std::string& to) {
#ifdef _WIN32
  // rename() of the C runtime refuses an existing target.
  if (!::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(Errorf("rename %s %s: error %d", from, to, static_cast<int>(::GetLastError())));
  }
#else
  // POSIX rename() replaces an existing target by itself, so no flag is needed here.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Errorf("rename %s %s: %s", from, to, ErrnoText(errno)));
  }
#endif
  return {};
}

}  // namespace

std::string StatusPath(const std::string& dataDir) { return JoinPath({dataDir, "status.json"}); }

Result<void> replaceFile(const std::string& path, std::string_view data) {
  // Same directory as path: rename() fails with EXDEV across file systems.
  const std::string tmp = path + ".tmp";
  // Returning here keeps a partly written .tmp from being moved over path.
  if (auto r = WriteFile(tmp, data, 0644); !r) return r;
  return renameOver(tmp, path);
}

Result<StatusSnapshot> ReadStatus(const std::string& dataDir) {
  auto data = ReadFile(StatusPath(dataDir));
  if (!data) return Fail(data.error());
  StatusSnapshot s;
  if (auto r = json::Unmarshal(*data, s); !r) return Fail(r.error());
  return s;
}

}  // namespace edge::agent
