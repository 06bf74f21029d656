// The I/O threads that listeners open their sockets on: a few io_contexts,
// each run by one thread, handed out in turn so accepted connections spread
// over them while each connection stays on one thread.
//
// A pool may start with fewer threads than it may have and add more while
// its threads are busy: an idle process keeps few threads, a loaded one
// gets one per CPU it may run on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/context.h"
#include "core/common/network/conn.h"

namespace boost::asio {
class io_context;
}

namespace quorlane::network {

class IoPool {
 public:
  // `threads` threads, from the start to the end.
  explicit IoPool(int threads);
  // `initial` threads, growing to at most `max` under load (NoteLoad) or
  // when asked (Reserve).
  IoPool(int initial, int max);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The next executor in turn; every executor is single-threaded.
  Executor Next();
  // The next executor in turn that is not `than`; `than` itself when the
  // pool has no other thread.
  Executor NextOtherThan(const Executor& than);
  // The thread for one later stage (writing, turning) of a copy that has
  // begun to move a stream in bulk: of the threads other than `a` and `b`,
  // one that the fewest bulk stages have taken, or a new one while each
  // has a stage and the pool may grow, so that a stream's stages and other
  // streams' stay off each other's threads. Empty when the pool has no
  // thread besides `a` and `b`. Each taken stage goes back with
  // ReleaseStage.
  Executor TakeStage(const Executor& a, const Executor& b = {});
  // Counts a bulk stage that runs on `executor` anyway (a copy's reading,
  // on its socket's thread) and returns how many the thread had before;
  // nothing (and 0) for a thread of another pool.
  int HoldStage(const Executor& executor);
  void ReleaseStage(const Executor& executor);
  // Every executor, one per thread: for work that runs on each thread,
  // such as a listener's accepts. Threads are only ever added.
  size_t Size() const { return size_.load(std::memory_order_acquire); }
  size_t MaxSize() const { return max_; }
  Executor At(size_t i) const;

  // Starts threads until there are `n` (at most MaxSize()).
  void Reserve(size_t n);
  // Says that a thread took on new work (an accepted connection). While
  // the pool can grow, this looks, a short while later, at how busy its
  // threads were and adds threads when they were mostly busy or one of
  // them was saturated; the looks go on while a thread stays busy, and
  // stop when the load falls or the pool is full. Cheap when the pool is
  // full or a look is already due.
  void NoteLoad();

  // `added` runs on every thread started from now on, on that thread, as
  // its first work, until RemoveThreadObserver(id); the pool's lock is not
  // held then. A call already posted may still run after the removal.
  uint64_t AddThreadObserver(std::function<void(const Executor&)> added);
  void RemoveThreadObserver(uint64_t id);

 private:
  struct Worker;
  struct LoadCheck;
  // Under mu_: starts one more thread and posts the observers' calls to it.
  void AddWorkerLocked();
  void StartLook();
  // Grows the pool after a look; true when another look should follow.
  bool Check();
  // The worker that runs `executor`, or none.
  Worker* WorkerOf(const Executor& executor) const;

  const size_t max_;
  // Slots for max_ workers, made at construction; a worker is never
  // removed before the pool goes, so a reader needs only the size.
  std::unique_ptr<std::unique_ptr<Worker>[]> workers_;
  std::atomic<size_t> size_{0};
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::vector<std::pair<uint64_t, std::function<void(const Executor&)>>> observers_;
  uint64_t next_observer_ = 1;
  std::unique_ptr<LoadCheck> check_;
  std::atomic<bool> check_due_{false};
};

// True on a thread of any I/O pool.
bool OnIoThread();
// The pool whose thread calls, or none.
IoPool* IoPoolOfThisThread();
// True on the thread that runs `executor`.
bool OnThreadOf(const Executor& executor);

// Runs `fn` on the thread of `executor` and returns when it has run: at
// once on that thread; from a thread outside the pools by posting it and
// waiting. An I/O thread never waits for another one, so from another I/O
// thread `fn` is only posted and false is returned.
bool RunOnThreadOf(const Executor& executor, std::function<void()> fn);

// The pool registered in the context's service registry, else one pool for
// the whole process that lives until the process ends.
IoPool& IoPoolFromContext(const Context& ctx);

}  // namespace quorlane::network
