#include "core/common/network/task_group.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "core/common/network/io_pool.h"

namespace quorlane::network {
namespace {

std::atomic<size_t> process_running{0};

void RunOn(const Executor& executor, std::function<void()> fn) {
  if (OnThreadOf(executor))
    fn();
  else
    boost::asio::post(executor, std::move(fn));
}

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

void TaskGroup::Ended(State& state) {
  process_running.fetch_sub(1, std::memory_order_relaxed);
  if (--state.running == 0) state.idle.notify_all();
}

void TaskGroup::Spawn(const Executor& executor, Task<void> task) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  process_running.fetch_add(1, std::memory_order_relaxed);
  boost::asio::co_spawn(executor, std::move(task), [state = state_](std::exception_ptr) {
    std::lock_guard lock(state->mu);
    Ended(*state);
  });
}

void TaskGroup::Spawn(const Executor& executor, Task<void> task, std::function<void()> stop) {
  std::list<Stoppable>::iterator entry;
  bool stopped;
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
    stopped = state_->stopped;
    entry = state_->stoppable.insert(state_->stoppable.end(), Stoppable{executor, stop});
  }
  process_running.fetch_add(1, std::memory_order_relaxed);
  boost::asio::co_spawn(executor, std::move(task), [state = state_, entry](std::exception_ptr) {
    // The stop function may hold the last reference to a connection: it is
    // let go of outside the lock.
    std::list<Stoppable> done;
    std::lock_guard lock(state->mu);
    done.splice(done.end(), state->stoppable, entry);
    Ended(*state);
  });
  // Posted behind the task's start, so the task sees its socket closed.
  if (stopped) boost::asio::post(executor, std::move(stop));
}

void TaskGroup::StopAll() {
  std::list<Stoppable> pending;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    for (const auto& s : state_->stoppable) pending.push_back(s);
  }
  for (auto& s : pending) RunOn(s.executor, std::move(s.stop));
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

void SpawnConnectionTask(const Executor& executor, Task<void> task) {
  // Never destroyed: connection tasks may end while the process exits.
  static TaskGroup* group = new TaskGroup;
  group->Spawn(executor, std::move(task));
}

}  // namespace quorlane::network
