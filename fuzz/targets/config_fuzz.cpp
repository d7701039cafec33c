// Loading config.json: the file's bytes as they are, with or without a byte-order mark.
// A file that loads must save, and the saved file must load to the same record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/json.h"
#include "check.h"
#include "config/config.h"

namespace {

using namespace edge;

// The static initializer runs once per process, so every input reuses one directory. The process
// id in the name (4711 gives /tmp/edge-config-fuzz-4711) keeps parallel fuzzing processes out of
// each other's files.
const std::string& workDir() {
  static const std::string dir = [] {
    std::string d = "/tmp/edge-config-fuzz-" + std::to_string(::getpid());
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot write %s", path.c_str());
  // An empty input still leaves an empty file, since "wb" has already truncated the previous one.
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = workDir() + "/config.json";
  writeFile(path, data, size);
  auto cfg = config::Load(path);
  if (!cfg) return 0;
  FUZZ_CHECK(cfg->Validate().has_value(), "a loaded configuration does not validate");
  (void)cfg->WSURL("/ws/edge_agent");
  // Nothing here creates "saved", so Save has to make the directory itself or the next check
  // fails.
  const std::string saved = workDir() + "/saved/config.json";
  auto s = config::Save(saved, *cfg);
  // The macro evaluates its message arguments only on failure, so error() is not called on a
  // success.
  FUZZ_CHECK(s.has_value(), "a loaded configuration does not save: %s",
             s.error().message().c_str());
  auto again = config::Load(saved);
  FUZZ_CHECK(again.has_value(), "a saved configuration does not load: %s",
             again.error().message().c_str());
  auto a = json::Marshal(*cfg);
  auto b = json::Marshal(*again);
  // Either marshal may have failed when this fires, hence the fallbacks to "".
  FUZZ_CHECK(a && b && *a == *b, "save and load changed the configuration:\n%s\n%s",
             a ? a->c_str() : "", b ? b->c_str() : "");
  return 0;
}
