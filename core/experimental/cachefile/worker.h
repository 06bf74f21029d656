// The cache file's background writes: tasks run in order on one thread of
// the worker's own (SQLite blocks, so they stay off the I/O threads). The
// thread starts with the first task and ends in Close, which runs what is
// queued first, so nothing runs and no thread is left once it returns.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quorlane::cachefile {

class SerialWorker {
 public:
  SerialWorker() = default;
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `task`; after Close it runs at once on the caller's thread.
  void Post(std::function<void()> task);
  // Runs the queued tasks and ends the thread. Called from one of its
  // tasks, it only lets the thread end after that task.
  void Close();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace quorlane::cachefile
