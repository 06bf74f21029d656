// Bridges Context cancellation into Asio coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "core/common/context.h"

namespace quorlane {

// Completes when `ctx` ends. Cancelling the awaiting coroutine (for example
// as the losing side of `||`) also completes it.
inline boost::asio::awaitable<void> WaitDone(Context ctx) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  auto reg = ctx.OnDone([weak, executor] {
    boost::asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  boost::system::error_code ec;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace quorlane
