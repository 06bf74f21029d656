#include "core/common/network/deadline.h"

#include <boost/asio/error.hpp>

namespace quorlane::network {

void OperationDeadline::Set(const Executor& executor, TimePoint at) {
  if (!state_) {
    if (at == kNoDeadline) return;
    state_ = std::make_shared<State>(executor);
  }
  state_->at = at;
  if (!state_->pending) return;
  if (at == kNoDeadline) {
    state_->timer.cancel();
  } else {
    Arm(state_);
  }
}

bool OperationDeadline::Expired() const { return Active() && std::chrono::steady_clock::now() >= state_->at; }

void OperationDeadline::Arm(const std::shared_ptr<State>& state) {
  state->timer.expires_at(state->at);
  std::weak_ptr<State> weak = state;
  uint64_t generation = state->generation;
  state->timer.async_wait([weak, generation](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s || !s->pending || s->generation != generation || s->at == kNoDeadline ||
        std::chrono::steady_clock::now() < s->at)
      return;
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
  ++state_->generation;
  state_->timer.cancel();
  state_->signal.slot().clear();
  if (state_->fired && ec == boost::asio::error::operation_aborted) return boost::asio::error::timed_out;
  return ec;
}

}  // namespace quorlane::network
