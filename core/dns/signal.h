// A one-shot completion signal that coroutines on any executor can await.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/context_asio.h"
#include "core/common/network/conn.h"

namespace quorlane::dns {

class Signal {
 public:
  void Set() {
    std::map<uint64_t, std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      if (set_) return;
      set_ = true;
      wake.swap(waiters_);
    }
    for (auto& [id, fn] : wake) fn();
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // Completes once set (or when the awaiting coroutine is cancelled).
  network::Task<void> Wait() {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (set_) co_return;
      id = ++next_id_;
      std::weak_ptr<boost::asio::steady_timer> weak = timer;
      waiters_.emplace(id, [weak, executor] {
        boost::asio::post(executor, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      });
    }
    // A waiter that gives up (cancelled as the losing side of `||`) leaves
    // nothing behind.
    struct Forget {
      Signal* self;
      uint64_t id;
      ~Forget() {
        std::lock_guard lock(self->mu_);
        self->waiters_.erase(id);
      }
    } forget{this, id};
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // True when set before `ctx` ended.
  network::Task<bool> Wait(Context ctx) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (IsSet()) co_return true;
    auto result = co_await (Wait() || WaitDone(ctx));
    co_return result.index() == 0 || IsSet();
  }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> waiters_;
};

}  // namespace quorlane::dns
