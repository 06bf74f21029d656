// Wakes coroutines of one executor that wait for a state change: each
// waiter parks on a timer of its own (its deadline is the wait's), and
// Notify cancels them all, so the waiters look at the state again.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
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
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::erase(waiters_, timer);
  }
  void Notify() {
    for (auto& t : waiters_) t->cancel();
  }

 private:
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace quorlane::quic
