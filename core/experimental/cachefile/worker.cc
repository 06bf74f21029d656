/*
 * Runs posted tasks one at a time on a thread that the first Post starts. queue_, closed_ and
 * thread_ are shared under mu_, which Run releases around each task, so a task may itself call
 * Post. Close sets closed_, and Run returns only once the queue is empty too.
 */
#include "core/experimental/cachefile/worker.h"

#include "core/common/network/task_group.h"

namespace quorlane::cachefile {

SerialWorker::~SerialWorker() { Close(); }

void SerialWorker::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      queue_.push_back(std::move(task));
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      cv_.notify_one();
      return;
    }
  }
  task();
}

void SerialWorker::Close() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_one();
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    network::HandOverThread(std::move(thread));  // ends once the running task returns
  else
    thread.join();
}

void SerialWorker::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) return;
      cv_.wait(lock);
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // Destroys what the task captured while the lock is still free, so those destructors may post.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace quorlane::cachefile
