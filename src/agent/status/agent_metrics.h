// The agent's own counters, kept in memory with atomics and shown by the health
// endpoint's /metrics: sessions and their end reasons, connect failures, requests by
// outcome with their durations, events by result, uploads, acknowledgements, and the
// store's commits. Updating one costs an atomic add; nothing here touches the store.
// Figures the agent keeps anyway (session, queue, devices) are read when scraped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/metrics.h"
#include "proto/messages.h"

namespace edge::agent {

// Results of a device push, as counted in edge_agent_events_received_total.
namespace event_result {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kStripped = "stripped";  // queued without its pictures
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kUnknownDevice = "unknown_device";
inline constexpr std::string_view kBodyTooLarge = "body_too_large";
inline constexpr std::string_view kEventTooLarge = "event_too_large";
inline constexpr std::string_view kQueueFull = "queue_full";
inline constexpr std::string_view kStoreFailed = "store_failed";
inline constexpr std::string_view kShutdown = "shutdown";
}  // namespace event_result

struct AgentMetrics {
  using Steady = std::chrono::steady_clock;
  AgentMetrics();

  metrics::Registry registry;
  metrics::CounterVec* sessions;  // end_reason
  metrics::Counter* connectFailures;
  metrics::CounterVec* requests;        // outcome
  metrics::Histogram* requestDuration;  // seconds
  metrics::CounterVec* eventsReceived;  // result
  metrics::Counter* eventsUploaded;
  metrics::CounterVec* eventsAcked;    // status
  metrics::Histogram* commitDuration;  // seconds
  metrics::Histogram* callsPerCommit;

  // A session ended with this reason (a bounded set of words is counted).
  void sessionEnded(std::string_view reason);
  // A connect attempt failed; its text is kept for /readyz (without the server's body).
  void connectFailed(const Error& e);
  std::string lastConnectError() const;
  // A request's reply is ready; started is when its worker took it (a refusal at
  // queueing is counted but not timed).
  void requestDone(std::string_view errorKind, std::optional<Steady::time_point> started);
  void eventReceived(std::string_view result) { eventsReceived->With(result).Inc(); }
  void eventAcked(std::string_view status);
  void storeCommitted(std::chrono::nanoseconds took, int64_t calls);

  // The session end reason as counted: the reason's first word for the known ones.
  static std::string_view endReasonLabel(std::string_view reason);
  // An error text fit for /readyz: the first line, at most 160 bytes, and of a refused
  // handshake only its status (its body is the server's).
  static std::string readyText(std::string_view text);

 private:
  mutable std::mutex mu_;
  std::string lastConnectError_;  // mu_
};

}  // namespace edge::agent
