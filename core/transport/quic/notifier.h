// Wakes coroutines of one executor that wait for a state change: Notify
// cancels their waits, so the waiters look at the state again. Waits with
// no deadline and no context share one timer that never expires: they cost
// a place in the timer queue, not a timer made and armed per wait (on the
// layer's hot paths a writer waits for work and a reader for bytes once per
// packet burst). A waiter whose notifier goes away stays parked, as a
// waiter on a timer does.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/context.h"
#include "core/common/network/conn.h"

namespace quorlane::quic {

class Notifier {
 public:
  // Returns after Notify, at `deadline` (kNoDeadline: none) or once `ctx`
  // (may be null) ends. Call on the executor that notifies.
  network::Task<void> Wait(network::TimePoint deadline = network::kNoDeadline, const Context* ctx = nullptr) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::system::error_code ec;
    if (deadline == network::kNoDeadline && !ctx) {
      if (!shared_) {
        shared_ = std::make_shared<boost::asio::steady_timer>(ex);
        shared_->expires_at(network::TimePoint::max());
      }
      auto timer = shared_;  // held by the wait, as a timer of its own would be
      co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(ex);
    timer->expires_at(deadline == network::kNoDeadline ? network::TimePoint::max() : deadline);
    waiters_.push_back(timer);
    std::optional<Context::Registration> reg;
    if (ctx) {
      std::weak_ptr<boost::asio::steady_timer> weak = timer;
      reg.emplace(ctx->OnDone([weak, ex] {
        boost::asio::post(ex, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      }));
    }
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::erase(waiters_, timer);
  }
  void Notify() {
    if (shared_) shared_->cancel();
    for (auto& t : waiters_) t->cancel();
  }

 private:
  std::shared_ptr<boost::asio::steady_timer> shared_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace quorlane::quic
