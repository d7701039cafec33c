// `edge-agent check`: the field engineer's diagnostics. Each check reads, connects or
// binds for a moment, within a short time limit of its own, and never writes to the store
// or the data directory. Beside a running agent it takes nothing from it: the running
// agent is recognised by its mark on the data directory (platform InstanceRunning), the
// store is then read without locks, and the channel and the event listener are judged
// from its status.json instead of being tried.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/record.h"

namespace edge::app {

struct CheckResult {
  std::string Name;
  bool OK = false;
  std::string Detail;
  std::string Hint;  // what to do; "" when there is nothing to do
  EDGE_RECORD(CheckResult, EDGE_FIELD("name", Name), EDGE_FIELD("ok", OK),
              EDGE_FIELD("detail", Detail), EDGE_FIELD("hint", Hint))
};

struct CheckReport {
  std::vector<CheckResult> Checks;
  EDGE_RECORD(CheckReport, EDGE_FIELD("checks", Checks))
  bool AllOK() const;
};

// The checks' names in their order; one "device:<id>" per stored device follows them.
inline constexpr const char* kCheckNames[] = {
    "config",         "data_dir",   "store",   "credentials", "server_address",
    "server_connect", "server_tls", "channel", "clock",       "event_listen"};

struct CheckOptions {
  // The time limit of each network check (resolve, connect, TLS, each device).
  std::chrono::milliseconds step = std::chrono::seconds(5);
  // The channel handshake and the welcome after it.
  std::chrono::milliseconds channel = std::chrono::seconds(10);
  // A device's TCP connect, as the prober makes it.
  std::chrono::milliseconds device = std::chrono::seconds(3);
  // A clock difference above this fails the clock check.
  std::chrono::seconds max_clock_skew = std::chrono::seconds(60);
  // Extra trust anchors (PEM), for tests with a made-up CA.
  std::string extra_ca_pem;
};

// Runs every check for the configuration at configPath.
CheckReport RunChecks(const std::string& configPath, const CheckOptions& opts = {});

// One line per check: "[正常] name: detail" or "[失败] name: detail;处理: hint".
std::string FormatReport(const CheckReport& report);

// The subcommand: 0 when every check passed, 1 otherwise, 2 for a flag error.
int cmdCheck(const Args& args);

}  // namespace edge::app
