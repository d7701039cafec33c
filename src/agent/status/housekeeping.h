// The housekeeping pass's limits and its calendar-day arithmetic, shared by the pass
// (housekeeping.cpp), its tests and the vacuum benchmark.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace edge::agent {

// t moved back by `days` calendar days in the local zone: the same time of day, also
// across a daylight-saving change (so not always days × 24 hours). A span beyond the
// clock's range gives the earliest time point.
SystemTime MoveBackDays(SystemTime t, int64_t days);

// Expired events deleted per transaction: a large prune (a long outage, a shortened
// retention) runs as several short transactions with pauses between them.
inline constexpr int64_t kPruneBatch = 32;

// Free pages given back per step of the state database's incremental vacuum: 1 MiB at
// the default page size, a write transaction of a few milliseconds.
inline constexpr int64_t kVacuumStepPages = 256;

// Free pages are given back, outside pruning, once they are at least this share of the
// file (1/kReclaimShare) and at least kReclaimMinBytes. Below that the queue's next
// events reuse them.
inline constexpr int64_t kReclaimShare = 4;
inline constexpr int64_t kReclaimMinBytes = 4 << 20;

}  // namespace edge::agent
