// Time limits for coroutine operations (Boost 1.81 has no cancel_after).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "core/common/network/conn.h"

namespace quorlane::network {

// True when `op` finished before `after` passed (then `op` is cancelled).
// Defined once, out of line: the race of the two is a large instantiation.
Task<bool> Timeout(Task<void> op, std::chrono::steady_clock::duration after);

namespace detail {
template <typename T>
Task<void> StoreResult(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op`; nothing when `after` passes first (then `op` is cancelled).
template <typename T>
Task<std::optional<T>> Timeout(Task<T> op, std::chrono::steady_clock::duration after) {
  std::optional<T> out;
  Task<void> store = detail::StoreResult(std::move(op), out);
  if (!co_await Timeout(std::move(store), after)) co_return std::nullopt;
  co_return out;
}

inline Task<void> Sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace quorlane::network
