// The I/O threads that listeners open their sockets on: a few io_contexts,
// each run by one thread, handed out in turn so accepted connections spread
// over them while each connection stays on one thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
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
  explicit IoPool(int threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The next executor in turn; every executor is single-threaded.
  Executor Next();
  // The next executor in turn that is not `than`; `than` itself when the
  // pool has no other thread.
  Executor NextOtherThan(const Executor& than);
  // Every executor, one per thread: for work that runs on each thread,
  // such as a listener's accepts.
  size_t Size() const { return workers_.size(); }
  Executor At(size_t i) const;

 private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> next_{0};
};

// True on a thread of any I/O pool.
bool OnIoThread();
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
