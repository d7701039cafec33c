// The intake's way into the store. Every push waiting for the store joins the next shared
// commit, whatever connection it came from and however many wait: a push hands its event
// to the writer's line and waits without holding a thread; one store thread takes what
// stands in line (up to a commit's bytes) and appends it in one Store::EnqueueEvents, so
// the waiting events share commits and keep their arrival order; each push then resumes
// with its own outcome. The line holds only pushes that hold bytes of the intake budget,
// so it is bounded by that budget.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "proto/messages.h"

namespace edge::store {
class Store;
}

namespace edge::agent {

class IntakeWriter {
 public:
  // agentKey: the key events are stored under, asked on the store thread for each
  // round of appends.
  IntakeWriter(store::Store& st, boost::asio::thread_pool& pool,
               std::function<std::string()> agentKey);
  // Waits for a round under way to end.
  ~IntakeWriter();
  IntakeWriter(const IntakeWriter&) = delete;
  IntakeWriter& operator=(const IntakeWriter&) = delete;

  // Store::EnqueueEvent(agentKey(), limit, ev, localAt), shared with the other pushes
  // waiting; ev must stay as it is until this returns.
  boost::asio::awaitable<Result<void>> Enqueue(const proto::Event& ev, int64_t limit,
                                               int64_t localAt);

  // Most bytes of events one round takes (at least one event).
  static constexpr std::size_t kRoundBytes = 4u << 20;

 private:
  struct Item {
    const proto::Event* ev = nullptr;
    int64_t limit = 0;
    int64_t localAt = 0;
    std::function<void(Result<void>)> done;  // resumes the push on its own executor
  };
  void add(Item item);
  // On the store thread: appends rounds of waiting events until none is left.
  void drain();

  store::Store& st_;
  boost::asio::thread_pool& pool_;
  const std::function<std::string()> agentKey_;
  Mutex mu_;
  CondVar idle_;  // draining_ went false
  std::deque<Item> line_ GUARDED_BY(mu_);
  bool draining_ GUARDED_BY(mu_) = false;  // drain() is posted or runs
};

}  // namespace edge::agent
