#include "core/common/network/task_group.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>

#include "core/common/network/io_pool.h"

namespace quorlane::network {
namespace {

std::atomic<size_t> process_running{0};

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

void TaskGroup::Spawn(const Executor& executor, Task<void> task) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  process_running.fetch_add(1, std::memory_order_relaxed);
  boost::asio::co_spawn(executor, std::move(task), [state = state_](std::exception_ptr) {
    process_running.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(state->mu);
    if (--state->running == 0) state->idle.notify_all();
  });
}

bool TaskGroup::Wait(std::chrono::nanoseconds limit) {
  std::unique_lock lock(state_->mu);
  if (OnIoThread()) return state_->running == 0;
  return state_->idle.wait_for(lock, limit, [&] { return state_->running == 0; });
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

size_t TaskGroup::RunningInProcess() { return process_running.load(std::memory_order_relaxed); }

}  // namespace quorlane::network
