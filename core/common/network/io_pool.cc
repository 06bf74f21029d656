#include "core/common/network/io_pool.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "core/common/service/registry.h"

namespace quorlane::network {

namespace asio = boost::asio;

namespace {
thread_local IoPool* this_threads_pool = nullptr;

// The CPUs this process may run on: a process pinned to two cores gets two
// threads, not one per core of the machine.
int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}

// The process's pool starts with this many threads: two carry a bulk
// stream's two directions; more come with load.
constexpr int kInitialThreads = 2;
// How long a look at the threads' load lasts, and the share of that time
// the threads must have run on average, or one thread alone (a saturated
// loop), for the pool to grow.
constexpr auto kLoadWindow = std::chrono::milliseconds(10);
constexpr double kBusyShare = 0.5;
constexpr double kSaturatedShare = 0.9;
// While a thread ran at least this share of a look, another look follows,
// so that load which comes after the connections it runs on (bulk streams)
// still grows the pool; below it the looks stop and an idle pool has no
// timer.
constexpr double kActiveShare = 0.25;

int64_t CpuNanos(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

struct IoPool::Worker {
  explicit Worker(IoPool* owner) : pool(owner) {}
  IoPool* pool;
  // Its shutdown is reachable, so that the pool can drop every thread's
  // pending work before any context goes: work on one thread may own
  // sockets of another.
  struct Io : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  Io io{1};
  // A timer brings up the context's reactor now, so the thread's
  // descriptors are all open from its start rather than on a listener's
  // first use.
  bool reactor_ready = [this] {
    asio::steady_timer warm(io);
    return true;
  }();
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] {
    this_threads_pool = pool;
    io.run();
  }};
  // Bulk copy stages on the thread, for TakeStage.
  std::atomic<int> stages{0};
  // The thread's CPU time, for the load check.
  clockid_t cpu_clock = [this] {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) clock = CLOCK_THREAD_CPUTIME_ID;
    return clock;
  }();
};

// The look at the load: a timer on the first thread, and the threads' CPU
// times when it began.
struct IoPool::LoadCheck {
  explicit LoadCheck(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point since;
  std::vector<int64_t> cpu;
};

IoPool::IoPool(int threads) : IoPool(threads, threads) {}

IoPool::IoPool(int initial, int max)
    : max_(static_cast<size_t>(std::max({max, initial, 1}))),
      workers_(std::make_unique<std::unique_ptr<Worker>[]>(max_)) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < std::max(initial, 1); ++i) AddWorkerLocked();
  if (Size() < max_) check_ = std::make_unique<LoadCheck>(workers_[0]->io);
}

IoPool::~IoPool() {
  const size_t n = Size();
  for (size_t i = 0; i < n; ++i) {
    workers_[i]->guard.reset();
    workers_[i]->io.stop();
  }
  for (size_t i = 0; i < n; ++i) workers_[i]->thread.join();
  for (size_t i = 0; i < n; ++i) workers_[i]->io.shutdown();
  check_.reset();
}

void IoPool::AddWorkerLocked() {
  const size_t n = Size();
  auto worker = std::make_unique<Worker>(this);
  const Executor executor = worker->io.get_executor();
  for (const auto& entry : observers_) asio::post(executor, [added = entry.second, executor] { added(executor); });
  workers_[n] = std::move(worker);
  size_.store(n + 1, std::memory_order_release);
}

void IoPool::Reserve(size_t n) {
  std::lock_guard lock(mu_);
  while (Size() < std::min(n, max_)) AddWorkerLocked();
}

void IoPool::NoteLoad() {
  if (Size() >= max_ || check_due_.load(std::memory_order_relaxed)) return;
  if (check_due_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(workers_[0]->io, [this] { StartLook(); });
}

// On the first thread, while a look is due.
void IoPool::StartLook() {
  const size_t n = Size();
  check_->cpu.resize(n);
  for (size_t i = 0; i < n; ++i) check_->cpu[i] = CpuNanos(workers_[i]->cpu_clock);
  check_->since = std::chrono::steady_clock::now();
  check_->timer.expires_after(kLoadWindow);
  check_->timer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && Check()) return StartLook();
    check_due_.store(false, std::memory_order_release);
  });
}

bool IoPool::Check() {
  const size_t n = check_->cpu.size();
  const double window =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - check_->since).count();
  double busy = 0, busiest = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ran = double(CpuNanos(workers_[i]->cpu_clock) - check_->cpu[i]);
    busy += ran;
    busiest = std::max(busiest, ran);
  }
  // Busy threads: twice as many, so a steady load reaches a full pool in a
  // few looks.
  if (busy >= window * double(n) * kBusyShare || busiest >= window * kSaturatedShare)
    Reserve(std::max(n * 2, n + 1));
  return Size() < max_ && busiest >= window * kActiveShare;
}

uint64_t IoPool::AddThreadObserver(std::function<void(const Executor&)> added) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_observer_++;
  observers_.emplace_back(id, std::move(added));
  return id;
}

void IoPool::RemoveThreadObserver(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

Executor IoPool::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % Size();
  return workers_[i]->io.get_executor();
}

Executor IoPool::At(size_t i) const { return workers_[i % Size()]->io.get_executor(); }

Executor IoPool::NextOtherThan(const Executor& than) {
  for (size_t i = 0, n = Size(); i < n; ++i) {
    Executor ex = Next();
    if (ex != than) return ex;
  }
  return than;
}

Executor IoPool::TakeStage(const Executor& a, const Executor& b) {
  for (;;) {
    const size_t n = Size();
    // Ties go round, so that stages taken together spread.
    const size_t start = next_.fetch_add(1, std::memory_order_relaxed);
    Worker* best = nullptr;
    int fewest = 0;
    for (size_t k = 0; k < n; ++k) {
      Worker* w = workers_[(start + k) % n].get();
      const Executor ex = w->io.get_executor();
      if (ex == a || ex == b) continue;
      const int stages = w->stages.load(std::memory_order_relaxed);
      if (!best || stages < fewest) {
        best = w;
        fewest = stages;
      }
    }
    if ((!best || fewest > 0) && n < max_) {
      Reserve(n + 1);
      continue;
    }
    if (!best) return {};
    best->stages.fetch_add(1, std::memory_order_relaxed);
    return best->io.get_executor();
  }
}

IoPool::Worker* IoPool::WorkerOf(const Executor& executor) const {
  for (size_t i = 0, n = Size(); i < n; ++i)
    if (Executor(workers_[i]->io.get_executor()) == executor) return workers_[i].get();
  return nullptr;
}

int IoPool::HoldStage(const Executor& executor) {
  if (Worker* w = WorkerOf(executor)) return w->stages.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void IoPool::ReleaseStage(const Executor& executor) {
  if (Worker* w = WorkerOf(executor)) w->stages.fetch_sub(1, std::memory_order_relaxed);
}

bool OnIoThread() { return this_threads_pool != nullptr; }

IoPool* IoPoolOfThisThread() { return this_threads_pool; }

bool OnThreadOf(const Executor& executor) {
  auto* ex = executor.target<asio::io_context::executor_type>();
  return ex && ex->running_in_this_thread();
}

bool RunOnThreadOf(const Executor& executor, std::function<void()> fn) {
  if (OnThreadOf(executor)) {
    fn();
    return true;
  }
  if (OnIoThread()) {
    asio::post(executor, std::move(fn));
    return false;
  }
  // The promise travels with the work: a pool that stops before running it
  // destroys it, which breaks the promise and ends the wait.
  std::promise<void> ran;
  auto done = ran.get_future();
  asio::post(executor, [ran = std::move(ran), &fn]() mutable {
    fn();
    ran.set_value();
  });
  done.wait();
  return true;
}

IoPool& IoPoolFromContext(const Context& ctx) {
  if (auto pool = service::FromContext<IoPool>(ctx)) return *pool;
  // Never destroyed: tasks of closed components may still be finishing on
  // it while the process exits.
  static IoPool* process_pool = [] {
    const int cpus = UsableCpus();
    return new IoPool(std::min(cpus, kInitialThreads), cpus);
  }();
  return *process_pool;
}

}  // namespace quorlane::network
