// Runs a coroutine on the executor a connection belongs to and resumes the
// caller on its own: pooled connections are lent to queries of any thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "core/common/network/conn.h"

namespace quorlane::dns {

template <typename T>
network::Task<T> RunOn(network::Executor executor, network::Task<T> task) {
  std::optional<T> out;
  auto run = [](network::Task<T> task, std::optional<T>* out) -> network::Task<void> {
    out->emplace(co_await std::move(task));
  };
  auto op = boost::asio::co_spawn(std::move(executor), run(std::move(task), &out), boost::asio::use_awaitable);
  co_await std::move(op);
  co_return std::move(*out);
}

}  // namespace quorlane::dns
