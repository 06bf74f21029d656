#include "core/common/network/task_group.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include "core/common/network/io_pool.h"
#include "core/common/network/thread_shard.h"

namespace quorlane::network {
namespace {

std::atomic<size_t> process_running{0};

void RunOn(const Executor& executor, std::function<void()> fn) {
  if (OnThreadOf(executor))
    fn();
  else
    boost::asio::post(executor, std::move(fn));
}

struct Stoppable {
  Executor executor;
  std::function<void()> stop;
};

// The stoppable tasks are kept in shards, one chosen by the spawning
// thread, so that the I/O threads, each spawning and ending the tasks of
// its own connections, do not take one lock in turn.
constexpr size_t kTaskShards = 8;

struct alignas(64) Shard {
  std::mutex mu;
  bool stopped = false;
  std::list<Stoppable> stoppable;
};

}  // namespace

struct TaskGroup::State {
  std::atomic<size_t> running{0};
  std::mutex idle_mu;
  std::condition_variable idle;
  Shard shards[kTaskShards];
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

void TaskGroup::Ended(State& state) {
  process_running.fetch_sub(1, std::memory_order_relaxed);
  if (state.running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Taken so that a Wait between its check and its sleep is not missed.
    std::lock_guard lock(state.idle_mu);
    state.idle.notify_all();
  }
}

void TaskGroup::Spawn(const Executor& executor, Task<void> task) {
  state_->running.fetch_add(1, std::memory_order_relaxed);
  process_running.fetch_add(1, std::memory_order_relaxed);
  boost::asio::co_spawn(executor, std::move(task), [state = state_](std::exception_ptr) { Ended(*state); });
}

void TaskGroup::Spawn(const Executor& executor, Task<void> task, std::function<void()> stop) {
  Shard& shard = state_->shards[ThisThreadsShard(kTaskShards)];
  std::list<Stoppable>::iterator entry;
  bool stopped;
  state_->running.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(shard.mu);
    stopped = shard.stopped;
    entry = shard.stoppable.insert(shard.stoppable.end(), Stoppable{executor, stop});
  }
  process_running.fetch_add(1, std::memory_order_relaxed);
  boost::asio::co_spawn(executor, std::move(task), [state = state_, &shard, entry](std::exception_ptr) {
    // The stop function may hold the last reference to a connection: it is
    // let go of outside the lock.
    std::list<Stoppable> done;
    {
      std::lock_guard lock(shard.mu);
      done.splice(done.end(), shard.stoppable, entry);
    }
    Ended(*state);
  });
  // Posted behind the task's start, so the task sees its socket closed.
  if (stopped) boost::asio::post(executor, std::move(stop));
}

void TaskGroup::StopAll() {
  std::list<Stoppable> pending;
  for (Shard& shard : state_->shards) {
    std::lock_guard lock(shard.mu);
    shard.stopped = true;
    for (const auto& s : shard.stoppable) pending.push_back(s);
  }
  for (auto& s : pending) RunOn(s.executor, std::move(s.stop));
}

bool TaskGroup::Wait(std::chrono::nanoseconds limit) {
  auto none = [&] { return state_->running.load(std::memory_order_acquire) == 0; };
  if (OnIoThread()) return none();
  std::unique_lock lock(state_->idle_mu);
  return state_->idle.wait_for(lock, limit, none);
}

size_t TaskGroup::Running() const { return state_->running.load(std::memory_order_acquire); }

size_t TaskGroup::RunningInProcess() { return process_running.load(std::memory_order_relaxed); }

void SpawnConnectionTask(const Executor& executor, Task<void> task) {
  // Never destroyed: connection tasks may end while the process exits.
  static TaskGroup* group = new TaskGroup;
  group->Spawn(executor, std::move(task));
}

namespace {

struct HandedOver {
  std::mutex mu;
  std::vector<std::thread> threads;
};

// Never destroyed: a thread may be handed over while the process exits.
HandedOver& Handed() {
  static HandedOver* handed = new HandedOver;
  return *handed;
}

}  // namespace

void HandOverThread(std::thread thread) {
  if (!thread.joinable()) return;
  HandedOver& handed = Handed();
  std::lock_guard lock(handed.mu);
  handed.threads.push_back(std::move(thread));
}

void JoinHandedOverThreads() {
  HandedOver& handed = Handed();
  std::vector<std::thread> joinable;
  {
    std::lock_guard lock(handed.mu);
    const auto self = std::this_thread::get_id();
    auto mine = std::stable_partition(handed.threads.begin(), handed.threads.end(),
                                      [self](const std::thread& t) { return t.get_id() == self; });
    std::move(mine, handed.threads.end(), std::back_inserter(joinable));
    handed.threads.erase(mine, handed.threads.end());
  }
  // Outside the lock: an ending thread may be handing itself over.
  for (auto& thread : joinable) thread.join();
}

size_t HandedOverThreads() {
  HandedOver& handed = Handed();
  std::lock_guard lock(handed.mu);
  return handed.threads.size();
}

}  // namespace quorlane::network
