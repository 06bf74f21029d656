// A context that ends when the caller of a synchronous control call goes
// away (hangs up or passes its deadline), so long work it asked for stops
// instead of running on for nobody.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/common/context.h"

namespace corvane {

class CallerWatch {
 public:
  // `gone` tells whether the caller has left; it is asked every `period`
  // until the watch ends.
  explicit CallerWatch(std::function<bool()> gone,
                       std::chrono::milliseconds period = std::chrono::milliseconds(50));
  ~CallerWatch();
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  const quorlane::Context& ctx() const { return ctx_; }

 private:
  quorlane::Context ctx_;
  quorlane::Context::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::thread watcher_;
};

}  // namespace corvane
