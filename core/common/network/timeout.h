// Time limits for coroutine operations (Boost 1.81 has no cancel_after).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "core/common/network/conn.h"

namespace quorlane::network {

// Runs `op`; nothing when `after` passes first (then `op` is cancelled).
template <typename T>
Task<std::optional<T>> Timeout(Task<T> op, std::chrono::steady_clock::duration after) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

// True when `op` finished before `after` passed.
inline Task<bool> Timeout(Task<void> op, std::chrono::steady_clock::duration after) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return result.index() == 0;
}

inline Task<void> Sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace quorlane::network
