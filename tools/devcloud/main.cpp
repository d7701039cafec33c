// edge-devcloud: a development cloud server on loopback for trying the agent on one
// machine. Not a product component: it trusts whoever reaches its local interface.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <string>

#include "base/format.h"
#include "base/fs.h"
#include "common/cli.h"
#include "devcloud/devcloud.h"

namespace {

// Command-line front of the development cloud: it turns the options into an Options value, runs
// one DevCloud and waits for a stop signal. Start comes before the files because the certificate
// and, for ephemeral ports, the addresses exist only afterwards. The certificate authority is
// written next, then the addresses are printed, and the optional ready file comes last, so a
// script that sees it can already use everything it names. The exit status is 2 for a bad option,
// 1 when starting or writing fails, and 0 after help or a normal stop.
constexpr const char* kUsage =
    R"(edge-devcloud: a development cloud server for edge-agent, on loopback only

usage: edge-devcloud [options]
  --port N            HTTPS/wss port for the agent (default: any free port)
  --api-port N        port of the local HTTP interface (default: any free port)
  --device ID=IP:PORT a device of the pushed configuration (repeatable)
  --heartbeat-sec N   heartbeat interval told to the agent (default 10)
  --lease-sec N       lease granted per heartbeat (default 30)
  --code CODE         the one-time enrollment code (default: a random one)
  --dir DIR           where ca.pem (the certificate authority to trust) is written (default .)
  --ready-file PATH   once listening, write {"server_url","api_url","code","ca_file"} there

The agent must trust ca.pem: run it with SSL_CERT_FILE=DIR/ca.pem. Enrollment lasts as long
as the process: after a restart, enroll the agent again with the new code. The local
interface has no login: anyone on this machine can reach the agent's devices through it.
Ctrl+C stops the server.
)";

int Run(int argc, char** argv) {
  // Must stay ahead of cloud.Start(): a new thread inherits its creator's signal mask, so threads
  // started later leave the stop signals to WaitForStopSignal below.
  edge::devtools::BlockStopSignals();
  // An option added here also needs its line in kUsage; "help" stands apart as the one that takes
  // no value.
  auto args = edge::devtools::Args::Parse(
      argc, argv, {"help"},
      {"port", "api-port", "device", "heartbeat-sec", "lease-sec", "code", "dir", "ready-file"});
  if (!args) {
    std::fprintf(stderr, "edge-devcloud: %s\n\n%s", args.error().message().c_str(), kUsage);
    return 2;
  }
  if (args->Has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  edge::devcloud::Options o;
  auto port = args->Int("port", 0, 0, 65535);
  auto api_port = args->Int("api-port", 0, 0, 65535);
  auto hb = args->Int("heartbeat-sec", 10, 1, 3600);
  auto lease = args->Int("lease-sec", 30, 1, 86400);
  // The first bad number ends the run. The dereferences below rely on this loop having checked all
  // four results.
  for (auto* r : {&port, &api_port, &hb, &lease}) {
    if (!*r) {
      std::fprintf(stderr, "edge-devcloud: %s\n", r->error().message().c_str());
      return 2;
    }
  }
  // The range given to Int, 0 to 65535, is what keeps this narrowing from changing the value.
  o.port = static_cast<uint16_t>(*port);
  o.api_port = static_cast<uint16_t>(*api_port);
  o.heartbeat_sec = *hb;
  o.lease_sec = *lease;
  o.code = args->Get("code");
  for (const auto& text : args->All("device")) {
    auto d = edge::devcloud::ParseDevice(text);
    if (!d) {
      std::fprintf(stderr, "edge-devcloud: %s\n", d.error().message().c_str());
      return 2;
    }
    o.devices.push_back(*d);
  }
  const std::string dir = args->Get("dir", ".");

  edge::devcloud::DevCloud cloud(o);
  // From here on an early return still destroys cloud, which is a local of this function.
  if (auto r = cloud.Start(); !r) {
    std::fprintf(stderr, "edge-devcloud: %s\n", r.error().message().c_str());
    return 1;
  }
  if (auto r = edge::MkdirAll(dir, 0755); !r) {
    std::fprintf(stderr, "edge-devcloud: %s\n", r.error().message().c_str());
    return 1;
  }
  const std::string ca_file = edge::JoinPath({dir, "ca.pem"});
  if (auto r = edge::devtools::WriteFileAtomic(ca_file, cloud.ca_pem()); !r) {
    std::fprintf(stderr, "edge-devcloud: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("edge-devcloud is up (loopback only)\n");
  std::printf("  agents connect to   %s   (certificate made at start; trust %s)\n",
              cloud.server_url().c_str(), ca_file.c_str());
  std::printf("  local interface     %s   (GET / lists what it offers)\n", cloud.api_url().c_str());
  std::printf("  one-time enrollment code: %s   (accepted once)\n", cloud.code().c_str());
  std::fflush(stdout);
  if (args->Has("ready-file")) {
    boost::json::object ready;
    ready["server_url"] = cloud.server_url();
    ready["api_url"] = cloud.api_url();
    ready["code"] = cloud.code();
    ready["ca_file"] = ca_file;
    // Mode 0600 keeps the file to its owner, since it carries the enrollment code; ca.pem holds
    // only the public certificate.
    if (auto r = edge::devtools::WriteFileAtomic(args->Get("ready-file"),
                                                 boost::json::serialize(ready) + "\n", 0600);
        !r) {
      std::fprintf(stderr, "edge-devcloud: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  int sig = edge::devtools::WaitForStopSignal();
  std::printf("edge-devcloud: stopping (signal %d)\n", sig);
  std::fflush(stdout);
  cloud.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
