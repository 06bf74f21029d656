// One coroutine waiting for something another thread will do. The owner
// guards the waiter with its own mutex: Wait is entered with the lock held
// and releases it once the coroutine is suspended; Wake, called with the
// lock held, resumes the coroutine on its own executor. Handler memory is
// recycled, so a wait costs no allocation in the steady state.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "core/common/network/conn.h"

namespace quorlane::mux {

class Waiter {
 public:
  // Returns with the lock released; the value is what Wake was given.
  network::Task<Error> Wait(std::unique_lock<std::mutex>& lock) {
    executor_ = co_await boost::asio::this_coro::executor;
    Waiter* self = this;
    std::unique_lock<std::mutex>* held = &lock;
    auto initiate = [self, held](auto handler) {
      self->handler_.emplace(std::move(handler));
      held->unlock();
    };
    Error err = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Error)>(
        initiate, boost::asio::use_awaitable);
    co_return err;
  }
  bool Waiting() const { return handler_.has_value(); }
  void Wake(Error err = {}) {
    if (!handler_) return;
    auto handler = std::move(*handler_);
    handler_.reset();
    boost::asio::post(executor_, [handler = std::move(handler), err = std::move(err)]() mutable {
      std::move(handler)(std::move(err));
    });
  }

 private:
  std::optional<boost::asio::any_completion_handler<void(Error)>> handler_;
  network::Executor executor_;
};

}  // namespace quorlane::mux
