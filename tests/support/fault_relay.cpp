/*
 * Relays TCP between clients and one target while applying delay, jitter, a rate limit or silence
 * to each direction. For each client the acceptor thread dials the target and starts a Reader and
 * a Writer per direction, joined by a queue. The Reader stamps each piece with the time it is due,
 * and the Writer holds it until then. One mutex and one condition variable serve every connection,
 * signalling new data, free room, changed shapes and shutdown. Connected sockets are only shut
 * down while their threads run; the destructor closes them after joining.
 */
#include "support/fault_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace edge::fake {

using Clock = std::chrono::steady_clock;

namespace {

// Returns a listening IPv4 socket, or -1 with nothing left open. With port 0 the system picks a
// port, which the constructor reads back.
int Listen(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets take the listener's receive buffer.
  const int small = FaultRelay::kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The connect blocks the acceptor thread, so the next client waits for it. The send buffer is set
// before connecting to bound what the kernel holds beyond the pipe's own queue.
int Dial(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int small = FaultRelay::kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken connection
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

struct FaultRelay::Impl {
  Options options;
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards the shapes, the connections and every pipe's queue
  std::condition_variable cv;
  LinkShape up, down;
  uint64_t shape_epoch = 0;  // bumped by every change, so waiting writers look again
  std::mt19937 rng{12345};

  struct Piece {
    Clock::time_point due;
    std::string bytes;
  };
  struct Pipe {
    bool upward = true;
    int from = -1, to = -1;
    std::deque<Piece> queue;
    // Must equal the bytes in queue whenever mu is free; the Reader decides from it whether there
    // is room.
    size_t queued = 0;
    bool eof = false;  // the reading side ended: shut the writing side once drained
    Clock::time_point last_due{};
  };
  struct Conn {
    int client = -1, target = -1;
    Pipe pipes[2];
    std::vector<std::thread> threads;
    std::atomic<bool> done{false};
  };
  std::vector<std::unique_ptr<Conn>> conns;
  std::thread acceptor;
  int accepted = 0;
  std::atomic<uint64_t> carried{0};

  // What a pipe may hold: at a rate, a fiftieth of a second's worth.
  static size_t Holds(const LinkShape& s) {
    // A rate of 100000 gives 2000 bytes; 10000 would give 200 and is raised to 512. The Reader
    // tests this after queueing, so one read of up to 16384 bytes can exceed it.
    return s.rate > 0 ? std::max<size_t>(static_cast<size_t>(s.rate / 50), 512) : kPipeBytes;
  }

  // Call with mu held, since SetUp and SetDown replace the shapes under it.
  LinkShape& ShapeOf(const Pipe& p) { return p.upward ? up : down; }

  void Reader(Conn* c, Pipe* p) {
    char buf[16384];
    for (;;) {
      pollfd pf{p->from, POLLIN, 0};
      // The poll ends after 100 ms even without data, so that stopping and done are noticed on a
      // quiet connection.
      const int r = ::poll(&pf, 1, 100);
      if (stopping || c->done) break;
      if (r <= 0) continue;
      const ssize_t n = ::recv(p->from, buf, sizeof buf, 0);
      std::unique_lock l(mu);
      if (n <= 0) {
        p->eof = true;
        cv.notify_all();
        return;
      }
      const LinkShape& s = ShapeOf(*p);
      auto delay = s.delay;
      // Jitter goes both ways: delay 50 with jitter 20 gives 30 to 70 ms, while delay 10 with
      // jitter 20 can give -10, which is raised to 0 below.
      if (s.jitter.count() > 0) {
        delay += std::chrono::milliseconds(
            std::uniform_int_distribution<int64_t>(-s.jitter.count(), s.jitter.count())(rng));
      }
      if (delay.count() < 0) delay = std::chrono::milliseconds(0);
      // In order: a piece never overtakes the one before it.
      const auto due = std::max(Clock::now() + delay, p->last_due);
      p->last_due = due;
      p->queue.push_back({due, std::string(buf, static_cast<size_t>(n))});
      p->queued += static_cast<size_t>(n);
      cv.notify_all();
      // While the pipe is full nothing more is read, so the kernel's buffers fill and the sender
      // itself is slowed. The wait has no time-out and relies on a notify from whoever frees room,
      // changes a shape or ends the connection.
      cv.wait(l, [&] { return p->queued < Holds(ShapeOf(*p)) || stopping || c->done; });
    }
    std::lock_guard l(mu);
    p->eof = true;
    cv.notify_all();
  }

  void Writer(Conn* c, Pipe* p) {
    std::unique_lock l(mu);
    for (;;) {
      if (stopping || c->done) break;
      if (p->queue.empty()) {
        if (p->eof) {
          ::shutdown(p->to, SHUT_WR);
          break;
        }
        cv.wait_for(l, std::chrono::milliseconds(100));
        continue;
      }
      // A copy, because the rate is used again after mu is released for the send.
      const LinkShape s = ShapeOf(*p);
      // Silence keeps pieces queued rather than dropping them, and they go out once the shape
      // changes.
      if (s.silent) {
        const uint64_t epoch = shape_epoch;
        cv.wait_for(l, std::chrono::milliseconds(100), [&] { return shape_epoch != epoch; });
        continue;
      }
      Piece& front = p->queue.front();
      if (Clock::now() < front.due) {
        const uint64_t epoch = shape_epoch;
        // A new shape does not move the due time of a queued piece; waking early lets the loop
        // notice that the link has gone silent.
        cv.wait_until(l, front.due, [&] { return shape_epoch != epoch || stopping || c->done; });
        continue;
      }
      // At a rate, pieces go out in slices of a tenth of a second's worth.
      size_t n = front.bytes.size();
      // At rate 20000 a piece of 5000 bytes goes out as 2000, 2000 and 1000, taking 100, 100 and
      // 50 ms. The minimum of 1 keeps rates below 10 moving.
      if (s.rate > 0) n = std::min(n, static_cast<size_t>(std::max<int64_t>(s.rate / 10, 1)));
      std::string slice = front.bytes.substr(0, n);
      front.bytes.erase(0, n);
      if (front.bytes.empty()) p->queue.pop_front();
      p->queued -= n;
      cv.notify_all();
      // The send can block for as long as the peer does not read, and holding mu would stall every
      // other connection.
      l.unlock();
      const auto t0 = Clock::now();
      const bool ok = WriteAll(p->to, slice.data(), slice.size());
      if (ok && p->upward) carried += slice.size();
      if (ok && s.rate > 0) {
        // Counting from t0 includes the time spent in the send, so a slow send is not paid for
        // twice.
        std::this_thread::sleep_until(
            t0 + std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / s.rate));
      }
      l.lock();
      if (!ok) break;
    }
    // Whichever Writer leaves first ends both directions: the flag and the shutdowns release the
    // other three threads from their waits, polls and sends.
    c->done = true;
    ::shutdown(c->client, SHUT_RDWR);
    ::shutdown(c->target, SHUT_RDWR);
    cv.notify_all();
  }

  void AcceptLoop() {
    while (!stopping) {
      pollfd pf{listen_fd, POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int target = Dial(options.target_ip, options.target_port);
      if (target < 0) {
        ::close(client);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->client = client;
      c->target = target;
      c->pipes[0].upward = true;
      c->pipes[0].from = client;
      c->pipes[0].to = target;
      c->pipes[1].upward = false;
      c->pipes[1].from = target;
      c->pipes[1].to = client;
      // The threads keep this pointer. It stays valid when conns grows, since only the unique_ptr
      // moves, and the Conn is destroyed after its threads are joined.
      Conn* raw = c.get();
      // Held while the threads start, so CloseAll finds either no entry for this connection or a
      // finished one.
      std::lock_guard l(mu);
      ++accepted;
      for (auto& p : raw->pipes) {
        raw->threads.emplace_back([this, raw, pp = &p] { Reader(raw, pp); });
        raw->threads.emplace_back([this, raw, pp = &p] { Writer(raw, pp); });
      }
      conns.push_back(std::move(c));
    }
  }
};

FaultRelay::FaultRelay(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->listen_fd = Listen(impl_->options.listen_ip, impl_->options.listen_port);
  if (impl_->listen_fd < 0) return;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([im = impl_.get()] { im->AcceptLoop(); });
}

FaultRelay::~FaultRelay() {
  impl_->stopping = true;
  impl_->cv.notify_all();
  // Once the acceptor has ended no connection can be added, so the CloseAll below reaches them
  // all.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  CloseAll();
  std::vector<std::unique_ptr<Impl::Conn>> conns;
  {
    std::lock_guard l(impl_->mu);
    // Moved out so that the joins run without mu, which the threads need in order to finish.
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) {
    // Closing waits for the joins because a closed descriptor number can be reused, and a running
    // thread would then act on a stranger's socket.
    for (auto& t : c->threads) t.join();
    ::close(c->client);
    ::close(c->target);
  }
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

bool FaultRelay::listening() const { return impl_->listen_fd >= 0; }
uint16_t FaultRelay::port() const { return impl_->port; }

std::string FaultRelay::url() const {
  return "http://" + impl_->options.listen_ip + ":" + std::to_string(impl_->port);
}

uint64_t FaultRelay::carried() const { return impl_->carried.load(); }

// Applies to open connections as well. Delay and jitter affect pieces read from now on, while rate
// and silence also affect those already queued.
void FaultRelay::SetUp(LinkShape shape) {
  std::lock_guard l(impl_->mu);
  impl_->up = shape;
  ++impl_->shape_epoch;
  impl_->cv.notify_all();
}

void FaultRelay::SetDown(LinkShape shape) {
  std::lock_guard l(impl_->mu);
  impl_->down = shape;
  ++impl_->shape_epoch;
  impl_->cv.notify_all();
}

void FaultRelay::CloseAll() {
  std::lock_guard l(impl_->mu);
  for (auto& c : impl_->conns) {
    c->done = true;
    ::shutdown(c->client, SHUT_RDWR);
    ::shutdown(c->target, SHUT_RDWR);
  }
  impl_->cv.notify_all();
}

int FaultRelay::connections() const {
  std::lock_guard l(impl_->mu);
  // A running total of clients whose target could be dialled; it does not fall when connections
  // end.
  return impl_->accepted;
}

}  // namespace edge::fake
