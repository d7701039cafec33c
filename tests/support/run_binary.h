// Runs a program to completion with standard input from /dev/null, collecting its
// standard output and standard error; every wait is bounded.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace edge::testing {

struct RunResult {
  int status = -1;  // exit status; -1 when it did not exit normally within the limit
  std::string out;
  std::string err;
};

// Runs `program` with `args` and this process's environment, in which `env` replaces or
// adds variables. A program still running after `limit` is killed (status -1) and the
// test fails.
RunResult RunBinary(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace edge::testing
