#!/usr/bin/env python3
"""A minimal cloud peer for edge-agent, built on the Python websockets library.

It accepts the channel upgrade when the bearer token matches, sends a welcome, answers
every heartbeat with a heartbeat_ack, and writes one line per event to --frames:
"auth <authorization> <agent key> <protocol> <version>", "hello", "heartbeat N",
"disconnected <close code or none>". The chosen port goes to --port-file.
Used by the end-to-end test and by bench/session_footprint.sh.
"""
import argparse
import asyncio
import json
import time

import websockets

try:  # websockets >= 10
    from websockets.legacy.server import serve as _serve
except ImportError:  # pragma: no cover
    _serve = websockets.serve


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--frames", required=True)
    ap.add_argument("--heartbeat-sec", type=int, default=10)
    ap.add_argument("--lease-sec", type=int, default=30)
    ap.add_argument("--expect-token", default="")
    ap.add_argument("--duration", type=float, default=0, help="exit after this many seconds")
    args = ap.parse_args()
    out = open(args.frames, "a", buffering=1)
    sessions = [0]

    async def check(path, headers):
        if not path.endswith("/api/edge_agent/channel"):
            return (404, [], b"not found\n")
        auth = headers.get("Authorization", "")
        out.write("auth %s %s %s %s\n" % (auth, headers.get("X-Edge-Agent-Key", ""),
                                          headers.get("X-Edge-Protocol", ""),
                                          headers.get("X-Edge-Agent-Version", "")))
        if args.expect_token and auth != "Bearer " + args.expect_token:
            return (401, [], b"bad token\n")
        return None

    async def handler(ws, path=None):
        sessions[0] += 1
        welcome = {"session_id": "e2e-%d" % sessions[0], "protocol_version": 1,
                   "server_time": int(time.time() * 1000), "lease_sec": args.lease_sec,
                   "heartbeat_sec": args.heartbeat_sec, "max_frame": 8388608}
        await ws.send(json.dumps({"type": "welcome", "data": welcome}))
        try:
            async for msg in ws:
                env = json.loads(msg)
                kind, data = env.get("type"), env.get("data") or {}
                if kind == "heartbeat":
                    out.write("heartbeat %d\n" % data.get("seq", 0))
                    ack = {"seq": data.get("seq", 0), "server_time": int(time.time() * 1000),
                           "lease_sec": args.lease_sec}
                    await ws.send(json.dumps({"type": "heartbeat_ack", "data": ack}))
                else:
                    out.write("%s\n" % kind)
        except websockets.ConnectionClosed:
            pass
        code = ws.close_code if ws.close_code is not None else "none"
        out.write("disconnected %s\n" % code)

    async def run():
        async with _serve(handler, "127.0.0.1", 0, process_request=check) as server:
            port = server.sockets[0].getsockname()[1]
            with open(args.port_file, "w") as f:
                f.write("%d\n" % port)
            if args.duration > 0:
                await asyncio.sleep(args.duration)
            else:
                await asyncio.Future()

    asyncio.run(run())


if __name__ == "__main__":
    main()
