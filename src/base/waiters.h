// The line of coroutines waiting on a Signal or an AsyncSemaphore, oldest first, and the
// hand-over to the first of them. Each waiter parks on a channel of its own (Boost 1.81's
// channels leave a buffered channel unable to buffer again after a waiting receive is
// cancelled, so a shared channel would start dropping hand-overs after the first lost
// `||`). The owner's mutex guards the line: every member but Park is called with it held.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <vector>

namespace edge {

class WaiterList {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    std::shared_ptr<Channel> ch;
    bool chosen = false;  // a hand-over picked this waiter
  };
  using Ticket = std::list<Waiter>::iterator;

  // A new waiter, parked on `ex`, at the end of the line.
  Ticket Join(boost::asio::any_io_executor ex);
  // Picks the oldest waiter not yet chosen for a hand-over and returns its channel, to be
  // woken (Wake) once the lock is let go; null when every waiter has been chosen.
  std::shared_ptr<Channel> Choose();
  // Completes the hand-over to a chosen waiter. Called without the lock.
  static void Wake(const std::shared_ptr<Channel>& ch);
  // Takes the waiter out of the line; true when a hand-over had picked it.
  bool Leave(Ticket me);
  // Waiters no hand-over has picked yet.
  std::size_t Unchosen() const;
  // Every waiter's channel, to be closed once the lock is let go.
  std::vector<std::shared_ptr<Channel>> Channels() const;

  // Waits, without the lock, until the waiter's channel is handed over to (no error),
  // cancelled or closed. A hand-over that arrives while the wait is being cancelled (the
  // wait lost a `||` whose winner completed first) reports operation_aborted: `||` drops
  // the loser's result, so the owner passes on what it was given.
  static boost::asio::awaitable<boost::system::error_code> Park(std::shared_ptr<Channel> ch);

 private:
  std::list<Waiter> waiters_;
};

}  // namespace edge
