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

// Ends contexts whose deadline has passed; one thread for the process.
class DeadlineScheduler {
 public:
  static DeadlineScheduler& Get() {
    static DeadlineScheduler scheduler;
    return scheduler;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<CancelState> state);

 private:
  DeadlineScheduler() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~DeadlineScheduler() {
    thread_.request_stop();
    cv_.notify_all();
  }
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<CancelState>> queue_;
  std::jthread thread_;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::atomic<bool> done{false};
  Error err;
  bool has_deadline = false;
  Context::Clock::time_point deadline{};
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<CancelState>> children;
  // Keeps the link to the parent so the parent can drop this child's
  // callback when it goes away.
  std::shared_ptr<CancelState> parent;
  uint64_t parent_link = 0;

  ~CancelState() {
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

void DeadlineScheduler::Add(Context::Clock::time_point at, std::weak_ptr<CancelState> state) {
  bool earliest;
  {
    std::lock_guard lock(mu_);
    const auto added = queue_.emplace(at, std::move(state));
    earliest = added == queue_.begin();
  }
  // The thread sleeps until the earliest deadline: only a new earliest one
  // needs it awake (most deadlines are limits that come after it).
  if (earliest) cv_.notify_all();
}

void DeadlineScheduler::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<CancelState>> due;
  while (!stop.stop_requested()) {
    // One pass ends what is due and drops the contexts that are gone or
    // already ended (a handshake done well within its limit), so that the
    // thread sleeps until the first deadline that still matters instead of
    // waking once for every limit ever set.
    const auto now = Context::Clock::now();
    for (auto it = queue_.begin(); it != queue_.end();) {
      auto state = it->second.lock();
      if (state && !state->done.load() && it->first > now) {
        ++it;
        continue;
      }
      if (state && !state->done.load()) due.push_back(std::move(state));
      it = queue_.erase(it);
    }
    if (!due.empty()) {
      lock.unlock();
      for (auto& state : due) state->Cancel(ErrDeadlineExceeded());
      due.clear();
      lock.lock();
      continue;
    }
    if (queue_.empty()) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      continue;
    }
    const auto at = queue_.begin()->first;
    cv_.wait_until(lock, stop, at, [&] { return queue_.begin()->first < at; });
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
