-- wrk script of bench/compare_postgres: every connection pushes the JSON event body in
-- the file named by EDGE_BENCH_BODY to the agent's listener, as device N (one device per
-- wrk thread, so run with as many threads as connections), on one keep-alive connection.
-- done() prints one line the driver reads: wrk-result requests=... duration_us=...
local path = os.getenv("EDGE_BENCH_BODY")
local f = assert(io.open(path, "rb"), "cannot read " .. tostring(path))
local body = f:read("*a")
f:close()

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("device", threads)
end

local req
function init(args)
  req = wrk.format("POST", "/edge/isapi/event/" .. tostring(device),
                   { ["Content-Type"] = "application/json" }, body)
end

function request()
  return req
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "wrk-result requests=%d duration_us=%d status_errors=%d connect=%d read=%d write=%d " ..
    "timeout=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, e.status, e.connect, e.read, e.write, e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
