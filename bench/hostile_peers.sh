#!/usr/bin/env bash
# The agent under two hostile loads, run by the load campaign's scenarios: hosts that no
# mapping names flooding the listener with refused requests (the log's growth in bytes
# per second), and the cloud naming 50,000 ids that no mapping has (the agent's peak
# resident memory). AGENT picks the agent binary to measure, so a build from before a
# change can be compared with the current one; the campaign's own checks may fail for an
# old build, the figures are printed either way.
# Usage: bench/hostile_peers.sh [BUILD_DIR] [AGENT]     (EDGE_LOAD=full for the long form)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
agent=${2:-$build/src/app/edge-agent}
tests=$build/tests/campaigns_test
[ -x "$tests" ] || { echo "no $tests: build with -DEDGE_BUILD_TESTS=ON first" >&2; exit 1; }
[ -x "$agent" ] || { echo "no agent at $agent" >&2; exit 1; }
echo "agent: $agent"
EDGE_AGENT_BIN=$agent "$tests" \
  --gtest_filter='LoadCampaign.RefusalFloodKeepsTheLogSmall:LoadCampaign.RequestsForManyUnmappedIds' \
  | grep '^\[load\]' | sed -n '/---- figures/,$p'
exit 0
