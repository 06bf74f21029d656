/*
 * Gives the relay one steady UDP flow while the sub-connection beneath it comes and goes.
 * Associations::Attach either hands a new flow to the live Association of its key through Take or
 * builds one around it. Reads and writes use whatever flow is attached at the time; one that fails
 * is detached, which starts the linger time. Locks are taken in the order table, then association,
 * so Forget runs only after the association's own mutex is released.
 */
#include "core/transport/muxcool/association.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/transport/muxcool/session.h"

namespace quorlane::muxcool {

Association::Association(std::weak_ptr<Associations> table, std::string key, network::Executor executor,
                         std::chrono::nanoseconds linger)
    : table_(std::move(table)), key_(std::move(key)), executor_(std::move(executor)), linger_(linger) {}

bool Association::Take(std::shared_ptr<SubPackets> flow, std::shared_ptr<SubPackets>& replaced) {
  std::lock_guard lock(mu_);
  // Expiry is marked under the same mutex, so a flow arriving as the linger time ends is either
  // taken in time or refused, and after a refusal Attach builds a new association.
  if (closed_ || expired_) return false;
  if (!local_.IsValid()) local_ = flow->LocalAddr();
  replaced = std::move(flow_);
  flow_ = std::move(flow);
  reader_.Wake();
  return true;
}

void Association::Detach(const std::shared_ptr<SubPackets>& flow) {
  {
    std::lock_guard lock(mu_);
    // Reader and writer can both fail on the same flow, or on one already replaced; only the call
    // that still finds it attached starts the linger time.
    if (flow_ != flow) return;
    flow_.reset();
    detached_at_ = std::chrono::steady_clock::now();
  }
  (void)flow->Close();
}

network::Task<std::shared_ptr<SubPackets>> Association::Attached(Error& err) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) {
      err = ErrClosed();
      co_return nullptr;
    }
    if (flow_) co_return flow_;
    auto now = std::chrono::steady_clock::now();
    if (read_deadline_ != network::kNoDeadline && now >= read_deadline_) {
      err = ErrTimeout();
      co_return nullptr;
    }
    // Counted from the detachment and not from this call, so repeated reads do not extend it:
    // detached at 10 s with a linger of 60 s, the end stays at 70 s, and a read deadline of 40 s
    // only makes this read time out earlier.
    network::TimePoint until = detached_at_ + linger_;
    if (expired_ || now >= until) {
      expired_ = true;
      lock.unlock();
      Forget();
      err = ErrEOF();
      co_return nullptr;
    }
    if (read_deadline_ < until) until = read_deadline_;
    if (!timer_) timer_.emplace(executor_);
    // Cancelling cannot recall a timer handler that is already queued, so each wait has its own
    // number, and a late handler with an old number wakes nobody.
    uint64_t generation = ++generation_;
    timer_->expires_at(until);
    auto self = std::static_pointer_cast<Association>(shared_from_this());
    timer_->async_wait([self, generation](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard guard(self->mu_);
      if (generation == self->generation_) self->reader_.Wake();
    });
    (void)co_await reader_.Wait(lock);
    lock.lock();
    ++generation_;
    timer_->cancel();
  }
}

network::Task<Result<network::Socksaddr>> Association::ReadPacket(network::Buffer& buffer) {
  for (;;) {
    Error err;
    std::shared_ptr<SubPackets> flow = co_await Attached(err);
    if (!flow) co_return err;
    auto from = co_await flow->ReadPacket(buffer);
    if (from) co_return from;
    // A timeout concerns the caller's deadline and not the flow, which stays attached for the next
    // read.
    if (from.error().Is(ErrTimeout())) co_return from.error();
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return ErrClosed();
      if (flow_ != flow) continue;  // replaced by a newer flow
    }
    // The client ended the flow itself: nothing will come back for it.
    if (flow->EndedByPeer()) {
      (void)Close();
      co_return ErrEOF();
    }
    Detach(flow);
  }
}

network::Task<Error> Association::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  std::shared_ptr<SubPackets> flow;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return ErrClosed();
    flow = flow_;
  }
  // No client to take the reply, or one too large for a frame: lost, as
  // a datagram would be.
  if (!flow || buffer.Len() > kMaxFrameData) co_return Error{};
  Error err;
  // A session writes its stream on its own executor; a flow that came
  // back over another connection may be on another one than the relay.
  network::Executor here = co_await boost::asio::this_coro::executor;
  if (flow->GetExecutor() == here) {
    err = co_await flow->WritePacket(buffer, destination);
  } else {
    // The caller stays suspended until the spawned write ends, so the references to buffer and
    // destination remain valid on the other executor.
    err = co_await boost::asio::co_spawn(flow->GetExecutor(), flow->WritePacket(buffer, destination),
                                         boost::asio::use_awaitable);
  }
  if (!err) co_return Error{};
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return err;
  }
  Detach(flow);
  co_return Error{};
}

Error Association::Close() {
  std::shared_ptr<SubPackets> flow;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    flow = std::move(flow_);
    reader_.Wake(ErrClosed());
  }
  Forget();
  if (flow) (void)flow->Close();
  return {};
}

network::Socksaddr Association::LocalAddr() const {
  std::lock_guard lock(mu_);
  return local_;
}

Error Association::SetReadDeadline(network::TimePoint at) {
  std::shared_ptr<SubPackets> flow;
  {
    std::lock_guard lock(mu_);
    read_deadline_ = at;
    flow = flow_;
    // A reader waiting for a flow has its timer set from the old deadline, so it must wake and
    // work out the new one.
    reader_.Wake();
  }
  if (flow) (void)flow->SetReadDeadline(at);
  return {};
}

void Association::Forget() {
  if (auto table = table_.lock()) table->Forget(key_, this);
}

std::shared_ptr<Association> Associations::Attach(const std::string& owner, const GlobalId& id,
                                                  std::shared_ptr<SubPackets> flow, network::Executor executor) {
  // The ID has a fixed 8 bytes, so owner and ID cannot run into each other: the owner "alice"
  // gives a key of 5 + 1 + 8 = 14 bytes.
  std::string key = owner;
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(id.data()), id.size());
  std::shared_ptr<SubPackets> replaced;
  std::shared_ptr<Association> made;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      replaced = std::move(flow);
    } else if (auto it = live_.find(key); it != live_.end()) {
      if (auto live = it->second.lock(); live && live->Take(flow, replaced)) flow.reset();
    }
    if (flow) {
      made = std::make_shared<Association>(weak_from_this(), key, std::move(executor), linger_);
      std::shared_ptr<SubPackets> none;
      made->Take(std::move(flow), none);
      live_[key] = made;
    }
  }
  if (replaced) (void)replaced->Close();
  return made;
}

void Associations::Close() {
  std::unordered_map<std::string, std::weak_ptr<Association>> live;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Each association closed below comes back through Forget, which takes this mutex, so the map
    // is emptied first and walked unlocked.
    live.swap(live_);
  }
  for (auto& [key, weak] : live)
    if (auto association = weak.lock()) (void)association->Close();
}

size_t Associations::Size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

void Associations::Forget(const std::string& key, const Association* which) {
  std::lock_guard lock(mu_);
  auto it = live_.find(key);
  if (it == live_.end()) return;
  auto live = it->second.lock();
  // After an expiry a newer association may already hold the key, and the older one must not
  // remove it.
  if (!live || live.get() == which) live_.erase(it);
}

}  // namespace quorlane::muxcool
