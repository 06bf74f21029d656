// The end of a relay that runs without a coroutine of its own (copiers on
// completion handlers), told to the session that awaits it: one Set, from
// any thread, before or after the one Wait. The relay's state owns the
// signal and the waiter holds it, never the state: an event loop destroyed
// under the relay frees the state, whose Drop frees the waiter.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <mutex>
#include <optional>

#include "core/common/network/conn.h"

namespace quorlane::network {

class EndSignal {
 public:
  EndSignal() = default;
  EndSignal(const EndSignal&) = delete;
  EndSignal& operator=(const EndSignal&) = delete;

  // Completes the wait with `err`; later calls do nothing.
  void Set(Error err);
  // Resumes on the waiter's own executor once Set has run; at most one
  // waiter.
  Task<Error> Wait();
  // Destroys a waiter that was never resumed, without running it.
  void Drop();

 private:
  using Handler = boost::asio::any_completion_handler<void(Error)>;
  std::mutex mu_;
  bool set_ = false;
  Error err_;
  std::optional<Handler> waiter_;
  Executor waiter_executor_;
};

}  // namespace quorlane::network
