// A command-line flag parser in the manner of Go's flag package: string flags written
// -name value, -name=value or --name; parsing stops at the first non-flag argument
// (or after "--"); -h and -help print the flag list.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace edge::app {

// -h or -help was given; the flag list has been printed. Exit status 0.
extern const Error ErrHelp;
// A flag was undefined, malformed or without its value; the error and the flag list
// have been printed. Exit status 2.
extern const Error ErrFlagParse;

class FlagSet {
 public:
  explicit FlagSet(std::string name, std::FILE* output = stderr)
      : name_(std::move(name)), output_(output) {}

  // Defines -name with a default and a help text. The returned pointer stays valid as
  // long as the set, and holds the value after Parse.
  std::string* String(const std::string& name, std::string def, std::string usage);

  // Defines a boolean -name: given alone it is true; -name=true / -name=false (also 1, 0)
  // set it explicitly. It never takes the next argument.
  bool* Bool(const std::string& name, bool def, std::string usage);

  // Parses the arguments after the subcommand. On failure, the message and the usage
  // have been written to the output, and the error wraps ErrHelp or ErrFlagParse.
  Result<void> Parse(const std::vector<std::string>& args);

  // What followed the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of NAME:\n" and one entry per flag, in name order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string def;
    std::unique_ptr<std::string> value;
    bool is_bool = false;
    std::unique_ptr<bool> flag;  // is_bool
  };
  Result<void> Failf(const Error& e);

  std::string name_;
  std::FILE* output_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace edge::app
