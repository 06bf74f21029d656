/*
 * Hands one Error from completion-handler code to a coroutine that awaits it. Wait either finds
 * the stored error or parks its handler with the executor to resume on; Set either takes that
 * parked handler or stores the error. One mutex guards both sides, so the two may meet in either
 * order without losing the result.
 */
#include "core/common/network/end_signal.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlane::network {

namespace asio = boost::asio;

namespace {

// Runs the waiter on its own executor, never inside Set's caller.
void EndSignalResume(const Executor& executor, asio::any_completion_handler<void(Error)> handler, Error err) {
  asio::post(executor, [handler = std::move(handler), err = std::move(err)]() mutable { std::move(handler)(err); });
}

}  // namespace

void EndSignal::Set(Error err) {
  std::optional<Handler> waiter;
  Executor executor;
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    if (waiter_) {
      waiter = std::move(waiter_);
      // A moved-from optional still counts as engaged; without the reset a later Drop would think
      // someone still waits.
      waiter_.reset();
      executor = std::move(waiter_executor_);
    } else {
      err_ = std::move(err);
      return;
    }
  }
  EndSignalResume(executor, std::move(*waiter), std::move(err));
}

void EndSignal::Drop() {
  std::optional<Handler> waiter;
  {
    std::lock_guard lock(mu_);
    if (!waiter_) return;
    waiter = std::move(waiter_);
    waiter_.reset();
    waiter_executor_ = Executor();
  }
  // The waiter may hold the last reference to this signal: it goes after
  // the lock.
}

Task<Error> EndSignal::Wait() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [this](auto handler) {
        Executor executor = asio::get_associated_executor(handler);
        std::unique_lock lock(mu_);
        if (set_) {
          Error err = std::move(err_);
          // Unlocked before the post, so the mutex is not held while the handler is queued.
          lock.unlock();
          EndSignalResume(executor, std::move(handler), std::move(err));
          return;
        }
        waiter_executor_ = std::move(executor);
        waiter_.emplace(std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace quorlane::network
