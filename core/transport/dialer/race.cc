/*
 * Waits on two timers at once, so that a race wakes for a new result or at its deadline.
 */
#include "core/transport/dialer/race.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quorlane::dialer {

network::Task<bool> TimerFiredFirst(boost::asio::steady_timer& notify, boost::asio::steady_timer& timer) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Cancelling `notify` is the wake-up; as a tuple it counts as completion, whereas || would treat
  // a thrown error as failure and keep waiting.
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto which = co_await (notify.async_wait(kTuple) || timer.async_wait(kTuple));
  if (which.index() != 1) co_return false;
  auto [ec] = std::get<1>(which);
  co_return !ec;
}

}  // namespace quorlane::dialer
