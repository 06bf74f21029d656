#include "core/common/network/deadline.h"

#include <boost/asio/error.hpp>

#include "core/common/network/conn_memory.h"

namespace quorlane::network {

void OperationDeadline::Set(const Executor& executor, TimePoint at) {
  if (!state_) {
    if (at == kNoDeadline) return;
    state_ = std::allocate_shared<State>(ConnAllocator<State>{}, executor);
  }
  state_->at = at;
  if (at == kNoDeadline) {
    // A connection whose handshake deadline is lifted holds no timer for
    // the rest of its life; an operation in progress goes on without one.
    if (!state_->pending) {
      state_.reset();
      return;
    }
    state_->timer.cancel();
    state_->armed_at = kNoDeadline;
    return;
  }
  // Without an operation the next one arms the timer for the new time.
  if (state_->pending) Arm(state_);
}

bool OperationDeadline::Expired() const { return Active() && std::chrono::steady_clock::now() >= state_->at; }

void OperationDeadline::Arm(const std::shared_ptr<State>& state) {
  if (state->armed_at == state->at) return;
  // Setting the expiry ends the wait for the old one.
  state->timer.expires_at(state->at);
  state->armed_at = state->at;
  std::weak_ptr<State> weak = state;
  const uint64_t generation = ++state->generation;
  state->timer.async_wait([weak, generation](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s || s->generation != generation) return;
    s->armed_at = kNoDeadline;
    if (!s->pending || s->at == kNoDeadline) return;
    if (std::chrono::steady_clock::now() < s->at) {
      Arm(s);
      return;
    }
    s->fired = true;
    s->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

boost::asio::cancellation_slot OperationDeadline::Begin() {
  if (!Active()) return {};
  state_->pending = true;
  state_->fired = false;
  Arm(state_);
  return state_->signal.slot();
}

boost::system::error_code OperationDeadline::Finish(boost::system::error_code ec) {
  if (!state_ || !state_->pending) return ec;
  state_->pending = false;
  state_->signal.slot().clear();
  const bool timed_out = state_->fired && ec == boost::asio::error::operation_aborted;
  // Lifted while the operation ran: nothing is bound to the signal any more.
  if (state_->at == kNoDeadline) state_.reset();
  return timed_out ? boost::asio::error::timed_out : ec;
}

}  // namespace quorlane::network
