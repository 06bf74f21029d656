// The tasks one component starts on the I/O pool, counted so that its
// Close can wait for their end once it has closed the sockets they wait
// on (closing them is how such a task is cancelled). Nothing the group
// counts runs after a Wait that returned true.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "core/common/network/conn.h"

namespace quorlane::network {

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on `executor`, counted until it returns or throws.
  void Spawn(const Executor& executor, Task<void> task);
  // Waits until no counted task runs, at most `limit`. An I/O thread never
  // waits: there it only reports whether none runs.
  bool Wait(std::chrono::nanoseconds limit = std::chrono::seconds(5));
  size_t Running() const;

  // Tasks of every group in the process that have not ended (tests).
  static size_t RunningInProcess();

 private:
  // Shared with the tasks' completions, which may run after the owner
  // (held alive only by a task's frame) is gone.
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    size_t running = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorlane::network
