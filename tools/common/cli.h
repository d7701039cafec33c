// Command-line and process helpers shared by the development tools: "--name value" and
// "--name=value" options, waiting for Ctrl+C or a termination signal, and writing a file
// atomically (a temporary file renamed over it).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace edge::devtools {

class Args {
 public:
  // `flags` are the options that take no value ("--help"), `options` those that take one;
  // any other is an error.
  static Result<Args> Parse(int argc, char** argv, const std::vector<std::string>& flags,
                            const std::vector<std::string>& options);

  bool Has(std::string_view name) const;
  // The last value given, or `def`.
  std::string Get(std::string_view name, std::string def = "") const;
  // Every value given, in order.
  std::vector<std::string> All(std::string_view name) const;
  // The last value as a number in [lo, hi], or `def` when absent.
  Result<long long> Int(std::string_view name, long long def, long long lo, long long hi) const;

 private:
  std::multimap<std::string, std::string, std::less<>> values_;
  std::vector<std::pair<std::string, std::string>> ordered_;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later; call
// first thing in main.
void BlockStopSignals();
// Waits for SIGINT or SIGTERM (blocked before by BlockStopSignals) and returns its number.
int WaitForStopSignal();

// Writes `text` to `path` by way of "path.tmp" and a rename, with the given mode.
Result<void> WriteFileAtomic(const std::string& path, std::string_view text, int mode = 0644);

}  // namespace edge::devtools
