// Runs a coroutine on a connection's executor and resumes the caller on
// its own: inline when the caller is already there.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "core/common/network/conn.h"

namespace quorlane::quic {

template <typename T>
network::Task<T> On(const network::Executor& ex, network::Task<T> op) {
  auto here = co_await boost::asio::this_coro::executor;
  if (here == ex) co_return co_await std::move(op);
  // Results have no empty state, which co_spawn's completion needs.
  std::optional<T> out;
  co_await boost::asio::co_spawn(
      ex,
      [](network::Task<T> op, std::optional<T>& out) -> network::Task<void> {
        out.emplace(co_await std::move(op));
      }(std::move(op), out),
      boost::asio::use_awaitable);
  co_return std::move(*out);
}

inline network::Task<void> On(const network::Executor& ex, network::Task<void> op) {
  auto here = co_await boost::asio::this_coro::executor;
  if (here == ex) co_return co_await std::move(op);
  co_await boost::asio::co_spawn(ex, std::move(op), boost::asio::use_awaitable);
}

}  // namespace quorlane::quic
