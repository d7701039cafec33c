// What the agent's log tells a site engineer beyond errors: a line when a device's
// reachability changes, an hourly summary while anything happened, and at log_level
// "debug" one line per executed request and per event taken, uploaded and acknowledged.
// Never a token, a body or a query string: requests are named by id, device, method and
// path (the query cut off), events by id, device and size. Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "proto/messages.h"

namespace edge::agent {

class ActivityLog {
 public:
  using Steady = std::chrono::steady_clock;
  static constexpr std::chrono::hours kSummaryEvery{1};
  // The most characters of a device's error text in a reachability line.
  static constexpr size_t kMaxReason = 200;

  ActivityLog(Logger* log, bool debug, Steady::time_point start = Steady::now())
      : log_(log), debug_(debug), nextSummary_(start + kSummaryEvery) {}

  bool debug() const { return debug_; }

  // A probe's or an event's verdict on a device: logs when it differs from the last one
  // (a first verdict only when it is offline).
  void Reachability(uint64_t device, bool online, std::string_view reason);

  // When a request was taken for execution; pass it to Executed with the reply.
  struct Started {
    std::string id, method, path;
    uint64_t device = 0;
    Steady::time_point at;
  };
  static Started Start(const proto::HTTPRequest& req, Steady::time_point at = Steady::now());
  void Executed(const Started& s, const proto::HTTPResponse& reply,
                Steady::time_point at = Steady::now());

  void EventTaken(const proto::Event& ev, bool picturesRemoved);
  // frameBytes: the size of the frame that went out (the body may have left its pictures).
  void EventUploaded(const proto::Event& ev, size_t frameBytes);
  // status: the acknowledgement's ("accepted", "duplicate", "rejected").
  void EventAcknowledged(std::string_view id, std::string_view status);

  // Writes the summary when an hour has passed since the last one and anything happened
  // meanwhile; queue figures are the current ones.
  void MaybeSummary(int64_t queued, int64_t queueBytes, Steady::time_point at = Steady::now());

 private:
  Logger* log_;
  const bool debug_;
  std::mutex mu_;
  std::map<uint64_t, bool> online_;  // mu_: last verdict per device (bounded by the mapping)
  std::map<std::string, int64_t> outcomes_;  // mu_: requests by outcome since the last summary
  int64_t taken_ = 0, uploaded_ = 0, refused_ = 0;  // mu_
  Steady::time_point nextSummary_;                  // mu_
};

}  // namespace edge::agent
