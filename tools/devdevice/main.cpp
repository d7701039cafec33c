// edge-devdevice: a simulated access-control device on loopback for trying the agent on
// one machine.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <string>

#include "common/cli.h"
#include "devdevice/devdevice.h"

namespace {

// Goes to stdout for --help and to stderr after a parse error. The option names here and in the
// lists given to Args::Parse must be kept in step by hand.
constexpr const char* kUsage =
    R"(edge-devdevice: a simulated access-control device for edge-agent, on loopback only

usage: edge-devdevice [options]
  --port N            HTTP port (default: any free port)
  --device-id N       its id in the cloud's configuration; pushes go to /edge/isapi/event/N
  --push-to URL       the agent's event listener, e.g. http://127.0.0.1:18090
  --heartbeat-sec N   push a heartbeat this often (default 0: only when asked)
  --auth USER:PASS    require these Basic credentials on every /ISAPI/ path
  --name NAME         its device name (default "dev door 1")
  --ready-file PATH   once listening, write {"url"} there

GET / lists its paths. Ctrl+C stops it.
)";

// Returns 2 for bad arguments, 1 when the device cannot start or the ready file cannot be written,
// and 0 after help or a normal stop.
int Run(int argc, char** argv) {
  // Stays ahead of dev.Start(): on POSIX a new thread inherits its creator's signal mask, so
  // blocking must come before threads are made.
  edge::devtools::BlockStopSignals();
  auto args = edge::devtools::Args::Parse(
      argc, argv, {"help"},
      {"port", "device-id", "push-to", "heartbeat-sec", "auth", "name", "ready-file"});
  if (!args) {
    std::fprintf(stderr, "edge-devdevice: %s\n\n%s", args.error().message().c_str(), kUsage);
    return 2;
  }
  // Tested before the numeric options are read, so a number out of range does not keep the help
  // from being shown.
  if (args->Has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto port = args->Int("port", 0, 0, 65535);
  auto id = args->Int("device-id", 0, 0, 999999999999LL);
  auto hb = args->Int("heartbeat-sec", 0, 0, 3600);
  // Reports the first bad value in the order port, id, heartbeat. Past this loop all three can be
  // dereferenced, and their limits make the narrowing casts below lossless, such as 65535 into
  // uint16_t.
  for (auto* r : {&port, &id, &hb}) {
    if (!*r) {
      std::fprintf(stderr, "edge-devdevice: %s\n", r->error().message().c_str());
      return 2;
    }
  }
  edge::devdevice::Options o;
  o.port = static_cast<uint16_t>(*port);
  o.device_id = static_cast<uint64_t>(*id);
  o.heartbeat_sec = static_cast<int>(*hb);
  o.push_to = args->Get("push-to");
  o.auth = args->Get("auth");
  // Passes the default from Options back in, so the name is kept when the option is absent.
  o.name = args->Get("name", o.name);
  edge::devdevice::DevDevice dev(o);
  if (auto r = dev.Start(); !r) {
    std::fprintf(stderr, "edge-devdevice: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("edge-devdevice is up at %s (loopback only)%s%s\n", dev.url().c_str(),
              o.push_to.empty() ? "" : "; pushing events to ", o.push_to.c_str());
  // Stdout is usually fully buffered when piped, and the wait below would otherwise hold this line
  // back until exit.
  std::fflush(stdout);
  // Written only after Start has succeeded, so a script waiting for the file finds the URL of a
  // device that is already up.
  if (args->Has("ready-file")) {
    boost::json::object ready;
    ready["url"] = dev.url();
    if (auto r = edge::devtools::WriteFileAtomic(args->Get("ready-file"),
                                                 boost::json::serialize(ready) + "\n");
        !r) {
      std::fprintf(stderr, "edge-devdevice: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  edge::devtools::WaitForStopSignal();
  dev.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
