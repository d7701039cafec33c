// The state database (state.db): the settings records (credentials, pushed configuration,
// suspension), the execution journal that makes every device request run at most once,
// and the durable event queue with its running counters.
//
// One SQLite file, opened by one process at a time: the opener holds an exclusive lock on
// "<path>-lock" beside it for as long as the store is open, and a second opener waits 5
// seconds for it and fails. Every write is on disk before it returns, except the
// deletions of acknowledged events (DeleteEventsByID), which are on disk within a
// quarter of a second or at the next write, whichever comes first. A Store is safe to
// use from any thread; calls may block on disk, so keep them off I/O threads.
//
// The store has two connections to the file. Writes (and the scans that delete what they
// find) use the writing connection, serialised as below; reads (settings, ExecGet,
// PeekEvents, the counters) use a reading connection of their own, which the
// write-ahead log lets see the last commit while a write is under way, so a read never
// waits for a commit and a commit never waits for a read.
//
// Small writes made at the same time share transactions (group commit): EnqueueEvent,
// DeleteEventByID, ExecBegin, ExecFinish and the settings writes that arrive while a
// commit is under way are run together in the next transaction, each inside a savepoint
// of its own, so each succeeds or fails exactly as it would alone, in arrival order
// (the queue's count limit is checked event by event). Each caller is answered only
// after that shared commit is durable; when the commit fails, every call in it fails.
// Every other operation is one transaction of its own.
//
// Writes wait for the database in two lines. Bulk calls move event bodies or scan a
// bucket: EnqueueEvent, PruneEvents, PruneExec, RecoverExecuting, IncrementalVacuum and
// Verify. Every other write is small and urgent, and a waiting
// urgent call goes before every waiting bulk call and first in its group: it waits for
// at most the one transaction in progress, however many intakes are queued. A shared
// transaction is bounded in calls and bytes (GroupLimits), and one that carries urgent
// calls takes only little bulk data besides.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "proto/messages.h"
#include "store/lane_lock.h"
#include "store/records.h"

namespace edge::store {

// "store: event queue full": EnqueueEvent refused because the count limit is reached.
inline const Error ErrEventQueueFull{"store: event queue full"};
// "store: record exists": ExecBegin found the request id already in the journal.
inline const Error ErrRecordExists{"store: record exists"};

class Store;

// Page use of the database file (Store::Space).
struct SpaceStats {
  int64_t PageSize = 0;
  int64_t Pages = 0;      // pages in the database, free ones included
  int64_t FreePages = 0;  // pages on the free list
  // The file was created with incremental auto-vacuum: free pages can be given back.
  bool Reclaimable = false;
};

// What the shared write transactions carried (Store::Writes; diagnostics and tests).
struct WriteStats {
  int64_t Commits = 0;       // write transactions committed by the shared path
  int64_t Calls = 0;         // calls answered with success by those commits
  int64_t LargestGroup = 0;  // most calls in one committed transaction
  // Transactions SQLite rolled back on its own mid-group (a full disk, an I/O error):
  // the calls before the failing one were run again in a fresh transaction.
  int64_t Restarts = 0;
  // Copies of the write-ahead log into the file made by the store's checkpointing
  // thread (not counting Checkpoint and the copies a commit had to make itself).
  int64_t Checkpoints = 0;
  // Copies a commit made of what was logged during the thread's copy, so that the log
  // could start over.
  int64_t TailCopies = 0;
  // Commits of lazy writes only (no sync of the log), and the syncs of the log the
  // checkpointing thread made for them because no synced commit came soon enough.
  int64_t LazyCommits = 0;
  int64_t LazySyncs = 0;
};

// Opens or creates the state database at path (a new file gets mode 0600) and prepares
// it: all buckets exist afterwards, and a file without the event-index marker gets its
// index and counters rebuilt once. Failures read "open state <path>: <cause>".
Result<std::unique_ptr<Store>> Open(const std::string& path);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the file and releases its lock. Later calls fail with "store: closed".
  Result<void> Close();

  // ---- settings records (bucket meta) ----------------------------------------------

  // The stored credentials; nothing when none are stored. Read from the file once and
  // then kept in memory, replaced by every SaveCredentials (this process is the file's
  // only writer), so that every intake can ask for the agent key at no cost.
  Result<std::optional<edge::store::Credentials>> Credentials();
  Result<void> SaveCredentials(const edge::store::Credentials& c);
  // The stored pushed configuration; nothing when none is stored.
  Result<std::optional<proto::Config>> Config();
  Result<void> SaveConfig(const proto::Config& c);
  // Deletes the stored pushed configuration; no error when there is none.
  Result<void> ClearConfig();
  // The suspension in force; nothing when the agent is not suspended.
  Result<std::optional<edge::store::Suspension>> Suspension();
  // Stores a suspension with this reason, since `since` (kept as Unix milliseconds).
  Result<void> Suspend(const std::string& reason, SystemTime since);
  // Deletes the suspension; no error when there is none.
  Result<void> Resume();

  // ---- execution journal (bucket exec) ---------------------------------------------

  // The entry of request id; nothing when there is none; the decoding error when the
  // stored value is damaged.
  Result<std::optional<ExecRecord>> ExecGet(const std::string& requestID);
  // Records a request as "executing" at `now` (RequestID, OperationID and DeviceID come
  // from rec). ErrRecordExists when the id already has any value; that value is kept.
  Result<void> ExecBegin(const ExecRecord& rec, SystemTime now);
  // ExecGet and ExecBegin in one transaction, the lookup a request makes before its
  // device is called: the entry stored for rec's id when there is one (its decoding
  // error when it is damaged), which is kept; otherwise nothing, and rec has been
  // entered "executing" at `now`. Of two callers with one id, exactly one gets nothing.
  Result<std::optional<ExecRecord>> ExecBeginOrGet(const ExecRecord& rec, SystemTime now);
  // Marks the entry "completed" with its reply. "store: exec <id> not begun" when the id
  // has no entry.
  Result<void> ExecFinish(const std::string& requestID, const proto::HTTPResponse& reply,
                          SystemTime now);
  // Turns every "executing" entry left by an earlier process into "unknown" at `now`;
  // returns the changed entries in key order. Damaged values are left alone.
  Result<std::vector<ExecRecord>> RecoverExecuting(SystemTime now);
  // Deletes "completed" and "unknown" entries last changed before cutoff; returns how
  // many. "executing" entries and values whose state and time do not read are kept. Only
  // the state at the head of a value and the time at its end are read, never a reply,
  // and the walk runs as a series of short transactions that end early when an urgent
  // call waits, so such a call waits for one short batch at most.
  Result<int64_t> PruneExec(SystemTime cutoff);

  // ---- event queue (buckets events, seq, event_idx, event_stat) --------------------

  // Appends an event received under agentKey. With limit > 0, ErrEventQueueFull when the
  // queue (all agent keys) already holds limit events; nothing is written then.
  // localAt: the local clock's receive time in Unix milliseconds, kept beside the event
  // for retention (0: none).
  Result<void> EnqueueEvent(const std::string& agentKey, int64_t limit, const proto::Event& ev,
                            int64_t localAt = 0);
  // One event for EnqueueEvents: appended as EnqueueEvent(agentKey, Limit, *Event,
  // LocalAt) would append it.
  struct NewEvent {
    const proto::Event* Event = nullptr;
    int64_t Limit = 0;
    int64_t LocalAt = 0;
  };
  // EnqueueEvent for each event, in their order, all under agentKey: they stand in the
  // bulk line together, so that they share commits with each other and with every other
  // write waiting then, as the same calls from as many threads would. The outcome of each,
  // in order.
  std::vector<Result<void>> EnqueueEvents(const std::string& agentKey,
                                          const std::vector<NewEvent>& events);
  // Up to limit valid events, oldest first; only those of agentKey unless it is empty.
  // The agent key at the head of a stored value is checked before anything else of it is
  // read, so events of other keys cost a few bytes each however large they are.
  // Events whose id is in skip (the uploader's events in flight) are passed over by
  // their first bytes too, and do not count against limit.
  Result<std::vector<QueuedEvent>> PeekEvents(const std::string& agentKey, int64_t limit,
                                              const std::set<std::string>& skip = {});
  // Deletes the event with this id; found is false when the id is not indexed.
  Result<bool> DeleteEventByID(const std::string& eventID);
  // DeleteEventByID for each id, in one transaction, which also reads the counters
  // after the deletions: acknowledgements that arrive together cost one commit. The
  // commit does not wait for the disk (Sync::kLazy): should the power go in the quarter
  // of a second before the log is synced, the events are queued again after the restart
  // and sent once more, which the server's removal of duplicates by event id absorbs.
  // So each event costs one sync, its intake's, however the acknowledgements fall.
  Result<DeletedEvents> DeleteEventsByID(const std::vector<std::string>& eventIDs);
  // Number of queued events that do not belong to agentKey.
  Result<int64_t> OrphanEvents(const std::string& agentKey);
  // Deletes events from the oldest on while they are damaged or received (server clock)
  // before cutoff; stops at the first younger one, or after `limit` deletions when limit
  // is above 0 (so that a large prune can run as several short transactions). Returns
  // how many were deleted.
  Result<int64_t> PruneEvents(SystemTime cutoff, int64_t limit = 0);
  // The same, where a record that keeps its local receive time must also be older than
  // localCutoff on the local clock: an event leaves only when it is old by both clocks,
  // so that neither a server clock offset learnt after it was stamped nor a change of
  // the local clock can shorten its retention.
  Result<int64_t> PruneEvents(SystemTime cutoff, std::optional<SystemTime> localCutoff,
                              int64_t limit);
  // The queue's count and bytes, from the counters (no scan).
  Result<QueueStats> EventStats();

  // ---- maintenance --------------------------------------------------------------------

  // Gives every page freed by deletions back to the file system in one transaction (a
  // drained queue otherwise keeps its disk space). Housekeeping uses the bounded steps
  // below instead, which never hold other calls up for long.
  Result<void> IncrementalVacuum();
  // How the file's pages are used, to decide whether returning free pages is worth it.
  Result<SpaceStats> Space();
  // One bounded step of IncrementalVacuum: moves at most maxPages (> 0) free pages to the
  // end of the file and cuts them off, in one short write transaction, so that other
  // store calls get in between steps. Returns the free pages left. The file itself
  // shrinks when the write-ahead log is copied back (Checkpoint, or an automatic one).
  Result<int64_t> IncrementalVacuumStep(int64_t maxPages);
  // Copies the write-ahead log into the file, which then shrinks to its pages, and
  // empties the log.
  Result<void> Checkpoint();
  // Checks the file and the queue's invariants by a full scan: the database passes
  // SQLite's quick check, event_idx maps exactly the ids of the queued records, the
  // counters equal the sums over the records, and the sequence counter is not behind
  // any queue key. For diagnostics and tests; reads the whole queue.
  Result<void> Verify();

  // Calls of a line waiting for the database at this moment (diagnostics and tests).
  int Waiting(Lane lane) const { return mu_.waiting(lane); }
  // Counts of the shared write path since Open.
  WriteStats Writes() const;
  // Called after each commit of the shared write path, under the store's lock, with the
  // transaction's time from BEGIN to the end of COMMIT and the calls it answered with
  // success. Keep it to a few atomic updates. An empty hook removes it.
  using CommitHook = std::function<void(std::chrono::nanoseconds took, int64_t calls)>;
  void OnCommit(CommitHook hook);

  struct DB;        // an open SQLite connection and its prepared statements
  struct Job;       // a write waiting in line, that may share a transaction
  struct FileLock;  // the lock on "<path>-lock" that keeps other processes out
  // Copies the write-ahead log back into the file on a thread and connection of its own
  // (store.cpp), so that no commit waits for it.
  struct Checkpointer;

 private:
  friend Result<std::unique_ptr<Store>> Open(const std::string& path);
  Store(std::unique_ptr<FileLock> lock, std::unique_ptr<DB> db, std::unique_ptr<DB> reader,
        std::unique_ptr<Checkpointer> ckpt);

  // Runs f inside one transaction (BEGIN IMMEDIATE when write), holding mu_ taken in
  // the given line.
  template <class F>
  auto transact(Lane lane, bool write, F&& f) -> decltype(f(std::declval<DB&>()));
  // Runs f inside one reading transaction on the reading connection (see the class
  // comment); reads wait only for each other.
  template <class F>
  auto read(F&& f) -> decltype(f(std::declval<DB&>()));

  // How a write reaches the disk. kSynced: its commit syncs the log before the caller is
  // answered. kLazy: a commit of lazy writes only leaves the sync to the next synced
  // commit, a checkpoint, or the checkpointing thread kLazySyncAfter later, whichever
  // comes first. A lazy write shares a synced commit like any other, and a power cut can
  // undo only lazy writes, the last ones answered, never what a synced commit after them
  // wrote.
  enum class Sync { kSynced, kLazy };

  // Runs f inside a savepoint of a write transaction it may share with other callers'
  // writes (see the class comment); returns f's result once the transaction is
  // committed (on disk, for kSynced), or the commit's error. bytes is about what f
  // writes, for the group's bounds.
  template <class F>
  auto write(Lane lane, size_t bytes, F&& f, Sync sync = Sync::kSynced)
      -> decltype(f(std::declval<DB&>()));
  // Runs the jobs of one group in one transaction and sets each one's outcome. The group
  // may change on the way (reformGroup): it ends as the tickets to answer.
  void runGroup(std::vector<LaneLock::Ticket*>& group);

  // Forming the group.
  static std::vector<Job*> jobsOf(const std::vector<LaneLock::Ticket*>& group);
  // Before the call at index next (next == jobs.size(): after the last one): gives the
  // bulk calls not run yet back to their line when an urgent caller waits, and after the
  // last call takes in the urgent writes that came meanwhile. False when no call is left
  // to run.
  // A lazy group (only lazy writes, committed without a sync) takes no writes in late.
  bool reformGroup(std::vector<LaneLock::Ticket*>& group, std::vector<Job*>& jobs, size_t next,
                   bool lazy);

  // Running it: one call alone in its transaction, or several in savepoints of one
  // transaction (run again without the call during which SQLite rolled the transaction
  // back). An error returned fails every call of the group.
  Result<void> runAlone(Job& j);
  Result<void> runShared(std::vector<LaneLock::Ticket*>& group, std::vector<Job*>& jobs, bool lazy);
  // Runs the group's calls in order; the index of the call during which the transaction
  // went, or SIZE_MAX when it stands.
  size_t runCalls(std::vector<LaneLock::Ticket*>& group, std::vector<Job*>& jobs, bool lazy);
  void countCommit(int64_t succeeded, int64_t calls);
  // Sets the writing connection to commit without a sync of the log (lazy) or with one,
  // when it is not so already. Called by the lock's holder outside a transaction.
  Result<void> syncMode(bool lazy);

  // One read: found is false when the key is absent; when present, the
  // value is decoded into dst and a decoding error is returned.
  template <class T>
  Result<bool> getJSON(std::string_view bucket, std::string_view key, T& dst);
  // Encodes rec (an encoding error writes nothing), then one (shared) write stores it.
  template <class T>
  Result<void> putJSON(std::string_view bucket, std::string_view key, const T& rec);
  // One (shared) write deleting the key; an absent key is no error.
  Result<void> deleteKey(std::string_view bucket, std::string_view key);

  mutable LaneLock mu_;
  std::unique_ptr<DB> db_;
  std::mutex readMu_;  // serialises the use of reader_
  std::unique_ptr<DB> reader_;
  std::unique_ptr<Checkpointer> ckpt_;  // stopped first at Close
  std::unique_ptr<FileLock> lock_;      // released last, after both connections are closed
  // The credentials as last read or saved (unset: not known, read the file).
  std::mutex credMu_;
  std::optional<std::optional<edge::store::Credentials>> cred_;
  uint64_t credGeneration_ = 0;  // counts saves, so a read never keeps an older value
  // Written by the lock's holder only; read by Writes() from any thread.
  std::atomic<int64_t> commits_{0}, calls_{0}, largest_{0}, restarts_{0}, lazyCommits_{0};
  CommitHook onCommit_;                               // under mu_
  bool lazyMode_ = false;                             // under mu_: see syncMode
  std::chrono::steady_clock::time_point groupBegan_;  // under mu_: the group being run
};

}  // namespace edge::store
