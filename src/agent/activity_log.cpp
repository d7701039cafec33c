/*
 * Turns device verdicts, executed requests and event steps into log lines and hourly counts. Calls
 * from different threads share the last verdicts, the counters and the next summary time, all
 * under one mutex, which is released before a line is written. Counting does not depend on the
 * debug setting, which decides only whether single requests and events get their own line.
 * MaybeSummary has no timer behind it: it acts when called, then reports and clears the counts.
 */
#include "agent/activity_log.h"

#include "base/format.h"

namespace edge::agent {

namespace {

// Printable and short: cut at max bytes on a character boundary, control characters
// replaced by '?'.
std::string Clip(std::string_view s, size_t max) {
  if (s.size() > max) {
    // s[cut] is the first byte dropped; while it is a UTF-8 continuation byte the cut moves back.
    // With max 200 and a three-byte character at 199 to 201, s[200] is a continuation and s[199]
    // is not, so 199 bytes stay.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut);
  }
  std::string out(s);
  for (char& c : out) {
    // Unsigned, because where char is signed the bytes of non-ASCII characters are negative and
    // would pass as control characters.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string Outcome(const proto::HTTPResponse& r) {
  // The error kind wins over the status, so failures are counted by kind.
  if (!r.ErrorKind.empty()) return std::string(r.ErrorKind);
  return Sprintf("HTTP %d", r.Status);
}

}  // namespace

void ActivityLog::Reachability(uint64_t device, bool online, std::string_view reason) {
  {
    std::lock_guard l(mu_);
    auto it = online_.find(device);
    const bool known = it != online_.end();
    if (known && it->second == online) return;
    online_[device] = online;
    // The verdict is stored before this return, so a silent first "online" still makes a later
    // "offline" count as a change.
    if (!known && online) return;
  }
  if (online) {
    log_->Printf("[设备] %d 恢复在线", device);
  } else {
    log_->Printf("[设备] %d 离线: %s", device, Clip(reason, kMaxReason));
  }
}

ActivityLog::Started ActivityLog::Start(const proto::HTTPRequest& req, Steady::time_point at) {
  Started s;
  s.id = Clip(req.RequestID, 80);
  s.method = Clip(req.Method, 16);
  // The path alone: a query string (which may carry credentials) never reaches the log.
  std::string_view path = req.Path;
  if (const size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  s.path = Clip(path, 200);
  s.device = req.DeviceID;
  s.at = at;
  return s;
}

void ActivityLog::Executed(const Started& s, const proto::HTTPResponse& reply,
                           Steady::time_point at) {
  const std::string outcome = Outcome(reply);
  {
    std::lock_guard l(mu_);
    // Outcomes are the status codes and the error kinds: a small set, bounded anyway.
    if (outcomes_.size() < 64 || outcomes_.contains(outcome)) outcomes_[outcome] += 1;
  }
  if (!debug_) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - s.at).count();
  log_->Printf("[调试] 请求 %s 设备 %d %s %s -> %s,%d ms", s.id, s.device, s.method, s.path,
               Clip(outcome, 40), ms);
}

void ActivityLog::EventTaken(const proto::Event& ev, bool picturesRemoved) {
  {
    std::lock_guard l(mu_);
    taken_ += 1;
  }
  if (!debug_) return;
  log_->Printf("[调试] 事件 %s 设备 %d 入队,%d 字节%s", Clip(ev.EventID, 80), ev.DeviceID,
               ev.Body.size(), picturesRemoved ? ",已去掉图片" : "");
}

void ActivityLog::EventUploaded(const proto::Event& ev, size_t frameBytes) {
  {
    std::lock_guard l(mu_);
    uploaded_ += 1;
  }
  if (!debug_) return;
  log_->Printf("[调试] 事件 %s 设备 %d 已上行,%d 字节", Clip(ev.EventID, 80), ev.DeviceID,
               frameBytes);
}

void ActivityLog::EventAcknowledged(std::string_view id, std::string_view status) {
  if (status == proto::kAckRejected) {
    std::lock_guard l(mu_);
    refused_ += 1;
  }
  if (!debug_) return;
  log_->Printf("[调试] 事件 %s 已确认: %s", Clip(id, 80), Clip(status, 20));
}

void ActivityLog::MaybeSummary(int64_t queued, int64_t queueBytes, Steady::time_point at) {
  std::string requests;
  int64_t taken = 0, uploaded = 0, refused = 0;
  {
    std::lock_guard l(mu_);
    // The time moves on in whole hours, even if nothing is reported. If it was due at 1:00 and the
    // call comes at 3:20, it becomes 4:00 and one summary covers the whole gap.
    if (at < nextSummary_) return;
    while (nextSummary_ <= at) nextSummary_ += kSummaryEvery;
    if (outcomes_.empty() && taken_ == 0 && uploaded_ == 0 && refused_ == 0) return;
    for (const auto& [k, n] : outcomes_) {
      requests += Sprintf("%s%s %d", requests.empty() ? "" : ",", k, n);
    }
    taken = taken_;
    uploaded = uploaded_;
    refused = refused_;
    // Cleared under the same lock as the copies above, so a count added by another thread lands in
    // exactly one summary.
    outcomes_.clear();
    taken_ = uploaded_ = refused_ = 0;
  }
  log_->Printf("[汇总] 近一小时:请求 %s;事件 收到 %d,上行 %d,被拒 %d;队列 %d 条 %d 字节",
               requests.empty() ? std::string("无") : requests, taken, uploaded, refused, queued,
               queueBytes);
}

}  // namespace edge::agent
