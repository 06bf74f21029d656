// The tasks one component starts on the I/O pool, counted so that its
// Close can end them and wait for their end. A task that waits on a socket
// is ended by closing that socket: it is spawned with a stop function, and
// StopAll runs every such function on its task's thread. Nothing the group
// counts runs after a Wait that returned true.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "core/common/network/conn.h"

namespace quorlane::network {

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on `executor`, counted until it returns or throws.
  void Spawn(const Executor& executor, Task<void> task);
  // As above; `stop` makes the task end soon (it closes what the task
  // waits on) and runs on `executor` when StopAll is called before the
  // task has ended. A group already stopped runs it at once.
  void Spawn(const Executor& executor, Task<void> task, std::function<void()> stop);
  // Asks every running task that has a stop function to end; tasks
  // spawned later are stopped as they start.
  void StopAll();
  // Waits until no counted task runs, at most `limit`. An I/O thread never
  // waits: there it only reports whether none runs.
  bool Wait(std::chrono::nanoseconds limit = std::chrono::seconds(5));
  size_t Running() const;

  // Tasks of every group in the process that have not ended (tests).
  static size_t RunningInProcess();

 private:
  // Shared with the tasks' completions, which may run after the owner
  // (held alive only by a task's frame) is gone.
  struct State;
  static void Ended(State& state);
  std::shared_ptr<State> state_;
};

// Runs `task` on `executor` counted in a group of the whole process: for
// the short tasks a connection starts for itself (a flush on close, an idle
// clock), which end when the connection that owns them is closed.
void SpawnConnectionTask(const Executor& executor, Task<void> task);

// Threads whose owner ended on the thread itself (its last task dropped
// the object that held it), which therefore could not join it. Handed over
// here, such a thread is joined by JoinHandedOverThreads on another thread;
// the core's Close calls it, so what a core leaves is joined by the next
// Close at the latest.
void HandOverThread(std::thread thread);
// Joins the threads handed over by other threads than the caller.
void JoinHandedOverThreads();
// Threads handed over and not joined yet (tests).
size_t HandedOverThreads();

}  // namespace quorlane::network
