// Which line a piece of work waits in, where small urgent work must not queue behind
// large bulk work: the channel's frames (a heartbeat or acknowledgement before queued
// events) and the store's calls (settings and deletions before intake and scans).
#pragma once

namespace edge {

enum class Lane { kUrgent = 0, kBulk = 1 };

}  // namespace edge
