// Read and write deadlines for asio operations: a timer, armed only while
// an operation runs under a deadline, that cancels that one operation.
// Connections without a deadline pay nothing but an empty pointer.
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
    uint64_t generation = 0;
    bool pending = false;
    bool fired = false;
  };
  static void Arm(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace quorlane::network
