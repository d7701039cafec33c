// Loopback ports for listeners that a test starts later, often in another process.
#pragma once

#include <cstdint>

namespace edge::testing {

// A TCP port on 127.0.0.1 that is free now and that no other test process will be given.
//
// A port from bind(0) is an ephemeral one: the kernel hands the same range to every
// outgoing connection, so while the test starts its agent any of the many connections a
// parallel run opens can take it, and the agent's listener then fails "address already in
// use". These ports come from below that range, and each is reserved for the life of
// this process by a lock on a file of its own, so two test processes (or two calls in
// one) never get the same port. 0 when no port could be found.
uint16_t FreePort();

// The same, looking from `first` upwards (a random place when 0); for the self-test.
uint16_t FreePort(uint16_t first);

}  // namespace edge::testing
