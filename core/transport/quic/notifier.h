// Wakes coroutines of one executor that wait for a state change: Notify
// resumes every waiter (through a post, never inline), so the waiters look
// at the state again. A wait with no deadline and no context costs no
// timer: the layer's hot paths (a writer waiting for work, a reader for
// bytes) park and wake once per packet burst, and every timer armed or
// cancelled there would reprogram the reactor's timer.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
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
    if (deadline == network::kNoDeadline && !ctx) {
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [this, ex](auto handler) { parked_.push_back({ex, std::move(handler)}); }, boost::asio::use_awaitable);
      co_return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(ex);
    timer->expires_at(deadline == network::kNoDeadline ? network::TimePoint::max() : deadline);
    timed_.push_back(timer);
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
    std::erase(timed_, timer);
  }

  void Notify() {
    for (auto& t : timed_) t->cancel();
    if (parked_.empty()) return;
    // Waiters may wait again while they run: take the list first.
    std::vector<Parked> now;
    now.swap(parked_);
    for (auto& p : now) boost::asio::post(p.ex, std::move(p.handler));
    // Keep the capacity: the next round parks without allocating.
    if (parked_.empty()) {
      now.clear();
      parked_.swap(now);
    }
  }

 private:
  struct Parked {
    network::Executor ex;
    boost::asio::any_completion_handler<void()> handler;
  };
  std::vector<Parked> parked_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> timed_;
};

}  // namespace quorlane::quic
