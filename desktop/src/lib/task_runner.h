// The desktop's asynchronous runtime: command tasks run on a pool of
// threads off the UI thread. Helper calls block their thread while they
// wait, so the pool grows when every thread is busy rather than queue a
// quick status poll behind a slow call.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tamrik {

class TaskRunner {
 public:
  explicit TaskRunner(size_t max_threads = 32) : max_threads_(max_threads) {}
  ~TaskRunner() { Stop(); }

  // Runs what is queued, waits for the running tasks and ends the threads;
  // later spawns run nothing. Runs once.
  void Stop();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  void Spawn(std::function<void()> task);

 private:
  void Work();

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tamrik
