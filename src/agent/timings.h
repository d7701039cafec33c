// The agent's timing constants in one place. The defaults are the production values;
// tests build an agent with shorter ones (and their own clock and jitter).
#pragma once

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/format.h"

namespace edge::agent {

using namespace std::chrono_literals;

struct Timings {
  // Heartbeat interval until a welcome names another.
  Duration heartbeat = 10s;
  // The session loop checks heartbeats and the lease this often.
  Duration tick = 1s;
  // Length of one second of the protocol (heartbeat_sec, lease_sec); shortened in tests.
  Duration protocolSecond = 1s;
  // First reconnect delay; it doubles after every attempt while below backoffCap.
  Duration backoffFirst = 2s;
  Duration backoffCap = 60s;
  // Flat pause between attempts while suspended.
  Duration suspendedWait = 60s;
  // Pause between looks for credentials before enrollment.
  Duration noCredentialsWait = 30s;
  // Whole dial: connect, proxy, TLS and the WebSocket handshake.
  Duration handshakeTimeout = 15s;
  // Deadline of one channel write.
  Duration writeTimeout = 30s;
  // Event listener: time to read a request's header, and the whole request.
  Duration listenHeaderTimeout = 10s;
  Duration listenRequestTimeout = 60s;
  // Status file: rewritten this often, and this long after a change is announced (the
  // announcements of that wait are written together).
  Duration statusPeriod = 60s;
  Duration statusCoalesce = 1s;
  // Housekeeping passes this often; the first one a period after start.
  Duration housekeepingPeriod = 60s;
  // Settled journal entries are kept this long after their last change.
  Duration journalRetention = 1h;
  // Pause between two pieces of a large prune, and between two steps of giving free
  // pages back, so other store calls get in.
  Duration vacuumPause = 10ms;

  // Device requests and reachability probing.
  Duration probeInterval = 30s;         // the prober's ticker
  Duration probeConnectTimeout = 3s;    // one probe's TCP connect
  Duration deviceConnectTimeout = 10s;  // a device call's TCP connect
  Duration deviceKeepAlive = 30s;       // TCP keep-alive on device connections
  Duration deviceIdleTimeout = 30s;     // an idle pooled device connection is dropped after
  Duration deviceHeaderTimeout = 30s;   // response headers after the request was written

  // Event upload: a pass at least this often, an unacknowledged event sent again after
  // eventResend, and all uploads paused this long after an acknowledgement that is not
  // understood (the last two are measured on the agent's clock `now`).
  Duration uploadTick = 2s;
  Duration eventResend = 60s;
  Duration eventAckPause = 30s;
  // An event held back because the uplink is too slow for it, or because a session ended
  // during its transfer, waits eventDeferFirst, then twice as long each time, at most
  // eventDeferCap.
  Duration eventDeferFirst = 30s;
  Duration eventDeferCap = 600s;

  // Lines a remote peer can cause at will (a refused push, an unreadable frame) are
  // written at most peerLogLines times per peerLogWindow for each source; the rest are
  // counted and reported in one line.
  int peerLogLines = 5;
  Duration peerLogWindow = 60s;
};

// Injectable pieces of an agent; empty members take the production choice.
struct Options {
  Timings timings;
  // The local clock; the system clock when empty.
  NowFn now;
  // A jitter uniformly drawn from [0, 1s) when empty.
  std::function<Duration()> jitter;
  // Called with every pause the connect loop is about to take (tests record them).
  std::function<void(Duration)> onConnectWait;
  // Called after every attempt to write the status file, and after every housekeeping
  // pass (tests wait for them).
  std::function<void()> onStatusWritten;
  std::function<void()> onHousekeepingPass;
  // Threads running the network; 2 when 0.
  int ioThreads = 0;
  // While a device request is under way, how long a network thread keeps looking for
  // work after its last handler before it sleeps (0: it sleeps at once). Waking a
  // sleeping thread costs tens of microseconds on an idle machine, at each hand-over of
  // a request (a store call's result, the device's answer, the reply's write); a thread
  // still looking takes it at once. Without requests, and this long after the last
  // handler, the threads sleep.
  Duration ioSpin = 1ms;
};

}  // namespace edge::agent
