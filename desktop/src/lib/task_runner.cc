/*
 * Hands queued tasks in order to worker threads that share one mutex, and starts a thread when
 * fewer are waiting than tasks are queued.
 */
#include "desktop/src/lib/task_runner.h"

namespace tamrik {

void TaskRunner::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out so that the joins run without the mutex, which the workers need in order to
    // finish.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void TaskRunner::Spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  // The new task is already counted. A woken thread stays in `idle_` until it holds the lock, so
  // with one idle thread a first task wakes it (1 < 1 fails) and a second one arriving before that
  // starts a new thread (1 < 2).
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Work(); });
  } else {
    wake_.notify_one();
  }
}

void TaskRunner::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace tamrik
