// Runs a program to completion with standard input from /dev/null, collecting its
// standard output and standard error; and a child process held by the test, with pipes
// to its standard input and output. Every wait is bounded. Children are started with
// posix_spawn, never fork: a test process has threads (servers, sanitizer helpers), and
// a forked copy of it may block for good on a lock one of them held at the fork.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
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

// A child process that lives as long as this object: one still running at destruction
// is killed (SIGKILL) and reaped, so a failed assertion never leaves it behind. Its
// standard input and output are pipes to the test; standard error is this process's.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // False when the program could not be started (the test has failed then).
  bool started() const { return pid_ > 0; }
  // Reads standard output until a whole line has arrived; the line without its newline,
  // or nothing at end of output or at the time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads standard output to its end into out (appending); false at the time-out.
  bool ReadAll(std::string& out, std::chrono::milliseconds timeout);
  // Closes the child's standard input: it reads end of file.
  void CloseInput();
  void Kill();
  // Waits for the child to end; its wait status, or nothing at the time-out (the child
  // is killed then).
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int in_ = -1;      // our end of its standard input
  int out_ = -1;     // our end of its standard output
  std::string buf_;  // output read but not yet returned by ReadLine
};

}  // namespace edge::testing
