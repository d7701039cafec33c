// The lock that serialises the store's use of its connection, with two waiting lines:
// small, urgent calls (settings, credentials, suspension, journal, deletions on
// acknowledgement) and bulk calls (event intake, queue reads, pruning, scans). A waiting
// urgent caller is admitted before every waiting bulk caller; within a line callers are
// admitted in arrival order.
//
// Small writes can share one transaction (group commit): such a caller waits in line
// with a Ticket that says so. The caller admitted next takes, besides its own, the
// joinable tickets waiting at that moment (urgent ones first, then bulk ones in arrival
// order, within the bounds of GroupLimits), runs them all in one transaction and then
// answers every one of them at once. A joined caller thus sleeps until its write is
// committed and never takes the lock itself.
//
// While the holder runs its group, urgent callers that arrive are not left to wait for
// all of it: the holder stops before its next bulk call and gives the bulk calls it has
// not run back to the head of their line (giveBack), takes the urgent writes waiting by
// then into the transaction it is about to commit (joinLate), and commits; an urgent
// read is admitted right after that commit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/lane.h"
#include "base/mutex.h"

namespace edge::store {

// The two waiting lines (base/lane.h).
using edge::Lane;

// How much one shared transaction takes. The first caller always runs its own write;
// others join while the group stays within these bounds, so that a call admitted after
// the group waits for one short commit.
// A group is bounded by the bytes it writes; the count of calls only caps the holder's
// bookkeeping (far above the pushes and acknowledgements that can wait at once).
struct GroupLimits {
  size_t calls = 4096;
  size_t bytes = 4u << 20;
  // Bulk bytes that may ride along in a group that carries urgent calls: their answer
  // must not wait for the writing of large events.
  size_t bulkBytesWithUrgent = 64u << 10;
};

class LaneLock {
 public:
  // One caller's place in line. It lives in the caller's frame until lock() or join()
  // returns.
  struct Ticket {
    Ticket(Lane l, bool canJoin, size_t size) : lane(l), joinable(canJoin), bytes(size) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    const Lane lane;
    const bool joinable;  // a small write that may run in another caller's transaction
    const size_t bytes;   // what it writes, roughly

   private:
    friend class LaneLock;
    // Under the lock's m_ (the analysis cannot name another object's mutex here).
    bool admitted = false;  // it holds the lock now
    bool done = false;      // it was run and answered
    CondVar cv;
    CondVar* wake = &cv;  // notified when admitted or answered
  };

  LaneLock() = default;
  LaneLock(const LaneLock&) = delete;
  LaneLock& operator=(const LaneLock&) = delete;

  // Waits for the lock alone (reads, scans, maintenance).
  void lock(Lane lane) {
    Ticket t(lane, false, 0);
    MutexLock lk(m_);
    enqueue(t);
    while (!t.admitted) t.cv.Wait(m_);
  }

  void unlock() {
    MutexLock lk(m_);
    release();
  }

  // For a joinable write: waits until another caller's group has run it (false: its
  // outcome is set, nothing more to do), or until it holds the lock (true). Then group
  // holds the tickets to run in one transaction, in order, t among them; the caller runs
  // them and ends with finish(group).
  bool join(Ticket& t, std::vector<Ticket*>& group, const GroupLimits& limits) {
    MutexLock lk(m_);
    enqueue(t);
    while (!t.admitted && !t.done) t.cv.Wait(m_);
    if (t.done) return false;
    collect(t, group, limits);
    return true;
  }

  // join for several joinable tickets of one caller, put in line together in their
  // order (they stand one after another in their line). Waits until one of them holds
  // the lock (returned, with group collected as join does: the caller runs it and ends
  // with finish(group)), or until every one has been answered (null). The caller calls it
  // again after each group it ran, with the same tickets; `enter` is true the first time.
  Ticket* joinAny(const std::vector<Ticket*>& ts, bool enter, CondVar& cv,
                  std::vector<Ticket*>& group, const GroupLimits& limits) {
    MutexLock lk(m_);
    if (enter) {
      for (Ticket* t : ts) {
        t->wake = &cv;
        line_[static_cast<int>(t->lane)].push_back(t);
      }
      if (!held_) admitNext();
    }
    Ticket* lead = nullptr;
    for (;;) {
      bool all = true;
      for (Ticket* t : ts) {
        if (t->admitted) {
          lead = t;
          break;
        }
        all = all && t->done;
      }
      if (lead != nullptr || all) break;
      cv.Wait(m_);
    }
    if (lead != nullptr) collect(*lead, group, limits);
    return lead;
  }

  // Calls finish(group) at the end of its scope, so a group is answered however its run
  // ends: every caller joined to it sleeps until then.
  class GroupFinish {
   public:
    GroupFinish(LaneLock& l, std::vector<Ticket*>& group) : l_(l), group_(group) {}
    ~GroupFinish() { l_.finish(group_); }
    GroupFinish(const GroupFinish&) = delete;
    GroupFinish& operator=(const GroupFinish&) = delete;

   private:
    LaneLock& l_;
    std::vector<Ticket*>& group_;
  };

  // Answers every ticket of a group run by the lock's holder and releases the lock.
  void finish(const std::vector<Ticket*>& group) {
    MutexLock lk(m_);
    for (Ticket* x : group) {
      if (x->admitted) {  // the holder itself
        x->admitted = false;
        x->done = true;
        continue;
      }
      // Notified under the mutex: the waiter cannot return (and destroy x) before the
      // mutex is released.
      x->done = true;
      x->wake->NotifyOne();
    }
    release();
  }

  // For the holder: whether an urgent caller (a write or a read) waits now.
  bool urgentWaiting() const {
    MutexLock lk(m_);
    return !line_[0].empty();
  }

  // For the holder, before it commits: moves the urgent joinable tickets waiting now into
  // group, in arrival order, as far as the group's count and byte bounds allow (an
  // urgent read stays in line and goes after this commit). Returns how many it took.
  size_t joinLate(std::vector<Ticket*>& group, const GroupLimits& limits) {
    MutexLock lk(m_);
    size_t bytes = 0;
    for (const Ticket* x : group) bytes += x->bytes;
    size_t taken = 0;
    bool full = false;
    std::erase_if(line_[0], [&](Ticket* x) {
      if (full || !x->joinable) return false;
      if (group.size() >= limits.calls || bytes + x->bytes > limits.bytes) {
        full = true;
        return false;
      }
      group.push_back(x);
      bytes += x->bytes;
      ++taken;
      return true;
    });
    return taken;
  }

  // For the holder: puts the bulk tickets among candidates (members of group it has not
  // run) back at the head of the bulk line, in their order, and drops them from group.
  // The holder's own ticket and urgent tickets stay. Returns the tickets put back.
  std::vector<Ticket*> giveBack(std::vector<Ticket*>& group,
                                const std::vector<Ticket*>& candidates) {
    MutexLock lk(m_);
    std::vector<Ticket*> back;
    for (Ticket* x : candidates) {
      if (x->lane == Lane::kBulk && !x->admitted) back.push_back(x);
    }
    std::erase_if(group, [&](Ticket* x) { return std::ranges::find(back, x) != back.end(); });
    auto& bulk = line_[1];
    bulk.insert(bulk.begin(), back.begin(), back.end());
    return back;
  }

  // Callers of a line waiting for the lock (not counting the holder).
  int waiting(Lane lane) const {
    MutexLock lk(m_);
    return static_cast<int>(line_[static_cast<int>(lane)].size());
  }

  class Guard {
   public:
    Guard(LaneLock& l, Lane lane) : l_(l) { l_.lock(lane); }
    ~Guard() { l_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    LaneLock& l_;
  };

 private:
  void enqueue(Ticket& t) REQUIRES(m_) {
    line_[static_cast<int>(t.lane)].push_back(&t);
    if (!held_) admitNext();
  }

  void release() REQUIRES(m_) {
    held_ = false;
    admitNext();
  }

  // Gives the lock to the first urgent caller, else to the first bulk caller.
  void admitNext() REQUIRES(m_) {
    for (auto& line : line_) {
      if (line.empty()) continue;
      Ticket* t = line.front();
      line.pop_front();
      held_ = true;
      t->admitted = true;
      t->wake->NotifyOne();
      return;
    }
  }

  // The group the holder t runs: t and the joinable tickets waiting now, urgent first.
  // Within a line joinable tickets are taken in order up to the first that does not fit
  // (so intakes keep their arrival order); tickets that run alone stay in line.
  void collect(Ticket& t, std::vector<Ticket*>& group, const GroupLimits& limits) REQUIRES(m_) {
    group.clear();
    size_t bytes = 0, bulkBytes = 0, reserved = 0;
    bool urgent = false;
    auto add = [&](Ticket* x) {
      group.push_back(x);
      bytes += x->bytes;
      if (x->lane == Lane::kBulk) {
        bulkBytes += x->bytes;
      } else {
        urgent = true;
      }
    };
    auto fits = [&](const Ticket* x) {
      if (group.size() + reserved >= limits.calls || bytes + x->bytes > limits.bytes) return false;
      return x->lane == Lane::kUrgent || !urgent ||
             bulkBytes + x->bytes <= limits.bulkBytesWithUrgent;
    };
    auto take = [&](std::deque<Ticket*>& line) {
      bool full = false;
      std::erase_if(line, [&](Ticket* x) {
        if (full || !x->joinable) return false;
        if (!fits(x)) {
          full = true;
          return false;
        }
        add(x);
        return true;
      });
    };
    if (t.lane == Lane::kUrgent) {
      add(&t);
      take(line_[0]);
    } else {
      // The holder of a bulk ticket came first among the bulk callers waiting now; the
      // urgent ones go before it and it counts against the bounds from the start.
      bytes = t.bytes;
      reserved = 1;
      take(line_[0]);
      bytes -= t.bytes;
      reserved = 0;
      add(&t);
    }
    take(line_[1]);
  }

  mutable Mutex m_;
  bool held_ GUARDED_BY(m_) = false;
  std::deque<Ticket*> line_[2] GUARDED_BY(m_);  // waiting callers per line, in arrival order
};

}  // namespace edge::store
