#include "core/common/network/io_pool.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>

#include <sched.h>

#include "core/common/service/registry.h"

namespace quorlane::network {

namespace asio = boost::asio;

namespace {
thread_local bool on_io_thread = false;

// The CPUs this process may run on: a process pinned to two cores gets two
// threads, not one per core of the machine.
int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}
}  // namespace

struct IoPool::Worker {
  // Its shutdown is reachable, so that the pool can drop every thread's
  // pending work before any context goes: work on one thread may own
  // sockets of another.
  struct Io : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  Io io{1};
  // A timer brings up the context's reactor now, so the pool's descriptors
  // are all open from the start rather than on a listener's first use.
  bool reactor_ready = [this] {
    asio::steady_timer warm(io);
    return true;
  }();
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] {
    on_io_thread = true;
    io.run();
  }};
};

IoPool::IoPool(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) workers_.push_back(std::make_unique<Worker>());
}

IoPool::~IoPool() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->io.stop();
  }
  for (auto& w : workers_) w->thread.join();
  for (auto& w : workers_) w->io.shutdown();
}

Executor IoPool::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->io.get_executor();
}

Executor IoPool::At(size_t i) const { return workers_[i % workers_.size()]->io.get_executor(); }

Executor IoPool::NextOtherThan(const Executor& than) {
  for (size_t i = 0; i < workers_.size(); ++i) {
    Executor ex = Next();
    if (ex != than) return ex;
  }
  return than;
}

bool OnIoThread() { return on_io_thread; }

bool OnThreadOf(const Executor& executor) {
  auto* ex = executor.target<asio::io_context::executor_type>();
  return ex && ex->running_in_this_thread();
}

bool RunOnThreadOf(const Executor& executor, std::function<void()> fn) {
  if (OnThreadOf(executor)) {
    fn();
    return true;
  }
  if (OnIoThread()) {
    asio::post(executor, std::move(fn));
    return false;
  }
  // The promise travels with the work: a pool that stops before running it
  // destroys it, which breaks the promise and ends the wait.
  std::promise<void> ran;
  auto done = ran.get_future();
  asio::post(executor, [ran = std::move(ran), &fn]() mutable {
    fn();
    ran.set_value();
  });
  done.wait();
  return true;
}

IoPool& IoPoolFromContext(const Context& ctx) {
  if (auto pool = service::FromContext<IoPool>(ctx)) return *pool;
  // Never destroyed: tasks of closed components may still be finishing on
  // it while the process exits.
  static IoPool* process_pool = new IoPool(UsableCpus());
  return *process_pool;
}

}  // namespace quorlane::network
