// The flag parser: the input is an argument list, arguments separated by NUL bytes (as
// argv holds them), parsed against the flags of the init and activate subcommands. On
// success what is left over is the tail of the list; on failure the error says whether
// help was asked for or the flags were wrong.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/flags.h"
#include "check.h"

using namespace edge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(cur);

  app::FlagSet fs("init", sink);
  std::string* server = fs.String("server", "", "server");
  std::string* listen = fs.String("listen", "0.0.0.0:18090", "listen");
  fs.String("data", "C:\\ProgramData\\data", "data");
  fs.String("advertise-ip", "", "advertise");
  fs.String("config", "config.json", "config");
  fs.String("code", "", "code");
  auto r = fs.Parse(args);
  if (!r) {
    FUZZ_CHECK(Is(r.error(), app::ErrHelp) || Is(r.error(), app::ErrFlagParse),
               "a parse failure of neither kind: %s", r.error().message().c_str());
    return 0;
  }
  FUZZ_CHECK(server != nullptr && listen != nullptr, "flag values lost");
  const auto& rest = fs.Args();
  FUZZ_CHECK(rest.size() <= args.size(), "more arguments left than given");
  for (size_t i = 0; i < rest.size(); ++i) {
    FUZZ_CHECK(rest[i] == args[args.size() - rest.size() + i],
               "the arguments left are not the tail of the list");
  }
  (void)fs.Usage();
  return 0;
}
