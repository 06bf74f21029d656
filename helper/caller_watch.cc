/*
 * Polls the callback on its own thread and cancels the context once it returns true.
 */
#include "helper/caller_watch.h"

namespace corvane {

CallerWatch::CallerWatch(std::function<bool()> gone, std::chrono::milliseconds period) {
  std::tie(ctx_, cancel_) = quorlane::Context().WithCancel();
  watcher_ = std::thread([this, gone = std::move(gone), period] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, period, [this] { return ended_; })) {
      if (gone()) {
        cancel_();
        return;
      }
    }
  });
}

CallerWatch::~CallerWatch() {
  {
    // Setting the flag under the lock keeps the watcher from missing the wake-up between its test
    // and its wait.
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
  watcher_.join();
  cancel_();
}

}  // namespace corvane
