/*
 * Runs a batch of indexed coroutines through a fixed set of workers that draw the next index from
 * one shared cursor, so a slow test holds up only its own worker.
 */
#include "core/transport/urltest/batch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

namespace quorlane::urltest {
namespace {

// Every worker runs on one executor, so the shared cursor needs no lock.
struct Cursor {
  size_t next = 0;
  size_t count = 0;
  std::function<network::Task<void>(size_t)> test;
};

network::Task<void> Worker(std::shared_ptr<Cursor> cursor) {
  while (cursor->next < cursor->count) {
    // The index is claimed before the co_await, so another worker resuming meanwhile takes the
    // next one.
    size_t index = cursor->next++;
    co_await cursor->test(index);
  }
}

}  // namespace

network::Task<void> RunLimited(size_t count, size_t limit, std::function<network::Task<void>(size_t)> test) {
  if (count == 0 || limit == 0) co_return;
  auto cursor = std::make_shared<Cursor>();
  cursor->count = count;
  cursor->test = std::move(test);
  auto executor = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(executor, Worker(cursor), boost::asio::deferred));
  std::vector<Op> workers;
  // No more workers than tests: 3 tests with a limit of 10 start 3 workers, 25 tests start 10.
  // Deferred operations do not start until the group is awaited.
  for (size_t i = 0; i < std::min(count, limit); ++i)
    workers.push_back(boost::asio::co_spawn(executor, Worker(cursor), boost::asio::deferred));
  auto group = boost::asio::experimental::make_parallel_group(std::move(workers));
  co_await group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
}

}  // namespace quorlane::urltest
