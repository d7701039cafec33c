// The service handler's inbox: portable, so the handler's logic is tested everywhere.
#include "platform/os.h"

namespace edge::platform::os {

void ServiceInbox::PostRequest(const ChangeRequest& r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Item item;
    item.kind = Item::kRequest;
    item.request = r;
    items_.push_back(item);
  }
  cv_.notify_all();
}

void ServiceInbox::PostResult(bool failed) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first result wins; later ones are dropped, so the queue never gets a second.
    if (result_posted_) return;
    result_posted_ = true;
    Item item;
    item.kind = Item::kResult;
    item.failed = failed;
    items_.push_back(item);
  }
  cv_.notify_all();
}

ServiceInbox::Item ServiceInbox::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [this] { return !items_.empty(); };
  // The largest time point means no deadline. It takes the plain wait because converting it
  // between clocks inside a timed wait can overflow and return at once.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_until(lock, deadline, ready)) {
    return Item{};
  }
  Item item = items_.front();
  items_.pop_front();
  return item;
}

// The deadline is a fixed point in time, so requests arriving meanwhile do not extend it. They are
// taken off the queue and dropped unanswered.
bool ServiceInbox::WaitResult(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const Item item = Wait(deadline);
    if (item.kind == Item::kTimeout) return false;
    if (item.kind == Item::kResult) return true;
  }
}

}  // namespace edge::platform::os
