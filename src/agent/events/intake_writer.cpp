/*
 * Turns single event pushes into batched store appends. Enqueue suspends the calling coroutine and
 * puts its event in line_ through add, which posts drain to the pool unless one is already pending
 * or running. drain takes rounds from the front, appends each outside the lock, and posts every
 * outcome back to the executor of the push that waits for it. mu_ guards line_ and draining_,
 * which together keep at most one drain active.
 */
#include "agent/events/intake_writer.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "base/format.h"
#include "store/store.h"

namespace edge::agent {

namespace asio = boost::asio;

IntakeWriter::IntakeWriter(store::Store& st, asio::thread_pool& pool,
                           std::function<std::string()> agentKey)
    : st_(st), pool_(pool), agentKey_(std::move(agentKey)) {}

IntakeWriter::~IntakeWriter() {
  // A drain that is posted but not yet started counts too, so the pool must still run its work or
  // this wait never ends.
  MutexLock l(mu_);
  while (draining_) idle_.Wait(mu_);
}

asio::awaitable<Result<void>> IntakeWriter::Enqueue(const proto::Event& ev, int64_t limit,
                                                    int64_t localAt) {
  using Done = void(Result<void>);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Done>(
      [this, &ev, limit, localAt](auto handler) {
        // The push's executor keeps work counted while its event waits to be written.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        // std::function needs a copyable callable and the handler may be move-only, hence the
        // shared pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        add(Item{.ev = &ev, .limit = limit, .localAt = localAt, .done = [h, home](Result<void> r) {
                   asio::post(home,
                              [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
                 }});
      },
      asio::use_awaitable);
}

void IntakeWriter::add(Item item) {
  bool start = false;
  {
    MutexLock l(mu_);
    line_.push_back(std::move(item));
    start = !draining_;
    draining_ = true;
  }
  if (start) asio::post(pool_, [this] { drain(); });
}

void IntakeWriter::drain() {
  for (;;) {
    std::vector<Item> round;
    {
      MutexLock l(mu_);
      size_t bytes = 0;
      // The first event is taken whatever its size, so one above kRoundBytes goes alone instead of
      // blocking the line. Bodies of 3 MiB, 1 MiB and 1 byte give a round of two, exactly 4 MiB;
      // the third waits for the next.
      while (!line_.empty() &&
             (round.empty() || bytes + line_.front().ev->Body.size() <= kRoundBytes)) {
        bytes += line_.front().ev->Body.size();
        round.push_back(std::move(line_.front()));
        line_.pop_front();
      }
      if (round.empty()) {
        // Cleared under the same lock that found the line empty: a later add sees false and posts
        // a new drain, so no event is stranded.
        draining_ = false;
        idle_.NotifyAll();
        return;
      }
    }
    std::vector<store::Store::NewEvent> events;
    events.reserve(round.size());
    for (const Item& it : round) {
      events.push_back({.Event = it.ev, .Limit = it.limit, .LocalAt = it.localAt});
    }
    std::vector<Result<void>> out;
    // agentKey_ is called inside the try as well, so a std::exception from it also becomes the
    // outcome of each event in the round.
    try {
      out = st_.EnqueueEvents(agentKey_(), events);
    } catch (const std::exception& e) {
      out.assign(round.size(), Fail(Errorf("store: %s", e.what())));
    }
    for (size_t i = 0; i < round.size(); ++i) {
      // Once done has posted, the push may resume and destroy its event, so ev must not be read
      // after this.
      round[i].done(i < out.size() ? std::move(out[i]) : Fail(Error("store: no outcome")));
    }
  }
}

}  // namespace edge::agent
