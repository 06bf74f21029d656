// Read and write deadlines for asio operations: a timer that cancels the
// operation running when the deadline passes. It is armed by the first
// operation under a deadline and stays armed across the next ones, so a
// handshake's several reads under one deadline arm it once. Connections
// without a deadline pay nothing but an empty pointer.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

#include "core/common/network/conn.h"

namespace quorlane::network {

class OperationDeadline {
 public:
  OperationDeadline() = default;

  // Sets or clears (kNoDeadline) the deadline; an operation in progress
  // follows the change. Timers run on `executor`.
  void Set(const Executor& executor, TimePoint at);
  bool Active() const { return state_ && state_->at != kNoDeadline; }
  bool Expired() const;

  // Call around one operation: Begin gives the slot to bind to it; Finish
  // turns a cancellation caused by the deadline into timed_out.
  boost::asio::cancellation_slot Begin();
  boost::system::error_code Finish(boost::system::error_code ec);

 private:
  struct State {
    explicit State(const Executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal signal;
    TimePoint at = kNoDeadline;
    TimePoint armed_at = kNoDeadline;  // the timer's expiry while it waits
    uint64_t generation = 0;           // of the timer's current wait
    bool pending = false;              // an operation runs
    bool fired = false;
  };
  static void Arm(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace quorlane::network
