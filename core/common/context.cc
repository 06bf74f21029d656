#include "core/common/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorlane {
namespace {

struct CancelState;

struct DeadlineEntry {
  std::weak_ptr<CancelState> weak;
  // Valid while the entry is queued: a state takes itself out of the
  // queue in its destructor, under the scheduler's lock.
  CancelState* state;
};
using DeadlineQueue = std::multimap<Context::Clock::time_point, DeadlineEntry>;

// Ends contexts whose deadline has passed; one thread for the process. A
// context that ends (or goes away) before its deadline leaves the queue at
// once, and the thread is woken only for a deadline earlier than all
// queued ones: short-lived contexts with a time limit cost no wake-up.
class DeadlineScheduler {
 public:
  static DeadlineScheduler& Get() {
    static DeadlineScheduler scheduler;
    return scheduler;
  }
  void Add(Context::Clock::time_point at, const std::shared_ptr<CancelState>& state);
  // Takes `state` out of the queue if it is there.
  void Remove(CancelState* state);

 private:
  DeadlineScheduler() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~DeadlineScheduler() {
    thread_.request_stop();
    cv_.notify_all();
  }
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  DeadlineQueue queue_;
  std::jthread thread_;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::atomic<bool> done{false};
  Error err;
  bool has_deadline = false;
  Context::Clock::time_point deadline{};
  // Set once the state was handed to the scheduler, so others need not
  // ask it. Its place in the queue is guarded by the scheduler.
  std::atomic<bool> queued{false};
  bool scheduled = false;
  DeadlineQueue::iterator slot;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<CancelState>> children;
  // Keeps the link to the parent so the parent can drop this child's
  // callback when it goes away.
  std::shared_ptr<CancelState> parent;
  uint64_t parent_link = 0;

  ~CancelState() {
    if (queued.load(std::memory_order_acquire)) DeadlineScheduler::Get().Remove(this);
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parent_link);
    }
  }

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (done.load()) return;
      err = why;
      done.store(true);
      fns.swap(callbacks);
    }
    if (queued.load(std::memory_order_acquire)) DeadlineScheduler::Get().Remove(this);
    for (auto& [id, fn] : fns) fn();
  }

  // Registers fn; returns 0 when already done (the caller runs it).
  uint64_t Add(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (done.load()) return 0;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu);
    callbacks.erase(id);
  }
};

void DeadlineScheduler::Add(Context::Clock::time_point at, const std::shared_ptr<CancelState>& state) {
  bool earliest;
  {
    std::lock_guard lock(mu_);
    if (state->scheduled) queue_.erase(state->slot);
    earliest = queue_.empty() || at < queue_.begin()->first;
    state->slot = queue_.emplace(at, DeadlineEntry{state, state.get()});
    state->scheduled = true;
    state->queued.store(true, std::memory_order_release);
  }
  if (earliest) cv_.notify_all();
}

void DeadlineScheduler::Remove(CancelState* state) {
  std::lock_guard lock(mu_);
  if (!state->scheduled) return;
  queue_.erase(state->slot);
  state->scheduled = false;
}

void DeadlineScheduler::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      continue;
    }
    auto first = queue_.begin();
    if (first->first > Context::Clock::now()) {
      auto at = first->first;
      cv_.wait_until(lock, stop, at, [&] { return queue_.empty() || queue_.begin()->first < at; });
      continue;
    }
    auto state = first->second.weak.lock();
    first->second.state->scheduled = false;
    queue_.erase(first);
    if (state) {
      lock.unlock();
      state->Cancel(ErrDeadlineExceeded());
      state.reset();  // a last reference dropped here takes the lock again
      lock.lock();
    }
  }
}

}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::type_index key = std::type_index(typeid(void));
  std::shared_ptr<void> value;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor or self
};

struct Context::Registration::State {
  std::weak_ptr<CancelState> cancel;
  uint64_t id = 0;
};

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Context::Registration::~Registration() { Release(); }

void Context::Registration::Release() {
  if (!state_) return;
  if (auto cancel = state_->cancel.lock()) cancel->Remove(state_->id);
  state_.reset();
}

Context Context::Background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

Context::Context() : Context(Background()) {}

Context Context::WithValueImpl(std::type_index key, std::shared_ptr<void> value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->key = key;
  node->value = std::move(value);
  node->cancel = node_->cancel;
  return Context(std::move(node));
}

std::shared_ptr<void> Context::ValueImpl(std::type_index key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->value && n->key == key) return n->value;
  return nullptr;
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto state = std::make_shared<CancelState>();
  if (auto parent = node_->cancel) {
    state->has_deadline = parent->has_deadline;
    state->deadline = parent->deadline;
    std::weak_ptr<CancelState> weak = state;
    uint64_t id = parent->Add([weak, parent_raw = parent.get()] {
      if (auto child = weak.lock()) child->Cancel(parent_raw->err);
    });
    if (id == 0) {
      state->err = parent->err;
      state->done = true;
    } else {
      state->parent = parent;
      state->parent_link = id;
    }
  }
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->cancel = state;
  std::weak_ptr<CancelState> weak = state;
  return {Context(std::move(node)), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = WithCancel();
  const auto& state = ctx.node_->cancel;
  if (!state->has_deadline || deadline < state->deadline) {
    state->has_deadline = true;
    state->deadline = deadline;
    if (deadline <= Clock::now())
      state->Cancel(ErrDeadlineExceeded());
    else
      DeadlineScheduler::Get().Add(deadline, state);
  }
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

bool Context::Done() const { return node_->cancel && node_->cancel->done.load(); }

Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->err;
}

bool Context::Deadline(Clock::time_point* out) const {
  if (!node_->cancel || !node_->cancel->has_deadline) return false;
  *out = node_->cancel->deadline;
  return true;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!node_->cancel) return reg;
  uint64_t id = node_->cancel->Add(fn);
  if (id == 0) {
    fn();
    return reg;
  }
  reg.state_ = std::make_shared<Registration::State>();
  reg.state_->cancel = node_->cancel;
  reg.state_->id = id;
  return reg;
}

}  // namespace quorlane
