/*
 * Races an operation against a steady timer and reports whether the operation won.
 */
#include "core/common/network/timeout.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quorlane::network {

Task<bool> Timeout(Task<void> op, std::chrono::steady_clock::duration after) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  // Index 0 is the operation and index 1 the timer, following their order around the operator.
  co_return result.index() == 0;
}

}  // namespace quorlane::network
