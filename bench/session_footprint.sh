#!/usr/bin/env bash
# Footprint of an idle session: runs `edge-agent run` against a Python websockets peer
# (bench/ws_peer.py) that sends a welcome with a 1-second heartbeat interval and answers
# every heartbeat, for DURATION seconds (default 60), then reports the agent's peak
# resident size (VmHWM) and the CPU time it used (user + system), as a share of one core.
# Usage: bench/session_footprint.sh [BUILD_DIR] [DURATION]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
duration=${2:-60}
bin=$build/src/app/edge-agent
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" -c 'import websockets, sqlite3' || { echo "python3 with websockets needed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 1; }

work=$(mktemp -d)
peer=""
agent=""
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null || true
  [ -n "$peer" ] && kill "$peer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$python" "$here/ws_peer.py" --port-file "$work/port" --frames "$work/frames" \
  --heartbeat-sec 1 --lease-sec 30 --expect-token bench-token &
peer=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")

mkdir -p "$work/data"
cat > "$work/config.json" <<JSON
{
  "server_url": "http://127.0.0.1:$port",
  "data_dir": "$work/data",
  "event_listen": "127.0.0.1:0",
  "advertise_ip": "127.0.0.1",
  "event_queue_max_mb": 1024,
  "event_queue_max_count": 50000,
  "event_retention_days": 30,
  "allow_insecure_server": true
}
JSON

# A first short run creates state.db; then the credentials are put in as enrollment
# would store them.
"$bin" run -config "$work/config.json" > "$work/first.log" 2>&1 &
agent=$!
for _ in $(seq 100); do grep -q "尚未激活" "$work/first.log" && break; sleep 0.1; done
kill -TERM "$agent"; wait "$agent" || true
agent=""
"$python" - "$work/data/state.db" "http://127.0.0.1:$port" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
cred = {"server_url": sys.argv[2], "agent_key": "bench-agent", "token": "bench-token",
        "cred_version": 1, "not_after": 0}
db.execute("INSERT OR REPLACE INTO meta(k, v) VALUES (?, ?)",
           (b"credentials", json.dumps(cred, separators=(",", ":")).encode()))
db.commit()
db.close()
PY

"$bin" run -config "$work/config.json" > "$work/agent.log" 2>&1 &
agent=$!
for _ in $(seq 100); do grep -q "已建立" "$work/agent.log" && break; sleep 0.1; done
grep -q "已建立" "$work/agent.log" || { cat "$work/agent.log"; echo "no session" >&2; exit 1; }
tick=$(getconf CLK_TCK)
read -r u0 s0 < <(awk '{print $14, $15}' "/proc/$agent/stat")
sleep "$duration"
read -r u1 s1 < <(awk '{print $14, $15}' "/proc/$agent/stat")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")
anon=$(awk '/RssAnon/ {print $2}' "/proc/$agent/status")
file=$(awk '/RssFile/ {print $2}' "/proc/$agent/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$agent/status")
beats=$(grep -c '^heartbeat' "$work/frames" || true)
kill -TERM "$agent"; wait "$agent" || true
agent=""
cpu_ticks=$(( (u1 - u0) + (s1 - s0) ))
awk -v t="$cpu_ticks" -v hz="$tick" -v d="$duration" -v hwm="$hwm" -v rss="$rss" -v b="$beats" \
  -v anon="$anon" -v file="$file" -v th="$threads" 'BEGIN {
  cpu = t / hz;
  printf "session held %d s, %d heartbeats answered\n", d, b;
  printf "VmHWM %.2f MiB, VmRSS %.2f MiB (anonymous %.2f MiB, file-backed code %.2f MiB), %d threads\n",
         hwm / 1024, rss / 1024, anon / 1024, file / 1024, th;
  printf "CPU %.3f s = %.4f %% of one core\n", cpu, 100 * cpu / d;
}'
