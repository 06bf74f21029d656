// The shared part of every dial race: attempts run as tasks on the
// caller's executor and hand their results to the waiting caller; once the
// caller has returned, a late connection is closed by the task that got it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>

#include "core/common/network/conn.h"
#include "core/common/network/task_group.h"

namespace quorlane::dialer {

// Waits until `notify` is woken or `timer` ends, whichever comes first;
// true when `timer` expired (was not cancelled) first. Out of line: the
// race of two waits is a large instantiation, the same for every race.
network::Task<bool> TimerFiredFirst(boost::asio::steady_timer& notify, boost::asio::steady_timer& timer);

template <class Conn>
struct RaceResult {
  Result<Conn> conn;
  bool primary = false;
};

// Every member is touched only on the one executor the race runs on.
template <class Conn>
class Race : public std::enable_shared_from_this<Race<Conn>> {
 public:
  explicit Race(network::Executor executor) : executor_(executor), notify_(executor) {
    notify_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  // Runs `attempt` (a coroutine returning Result<Conn>) as a task, which
  // ends with the attempt's dial.
  template <class F>
  void Spawn(bool primary, F attempt) {
    network::SpawnConnectionTask(executor_, Attempt(this->shared_from_this(), primary, std::move(attempt)));
  }

  // The next result, or none when `timer` (may be null) fires first.
  network::Task<std::optional<RaceResult<Conn>>> Next(boost::asio::steady_timer* timer) {
    constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    while (results_.empty()) {
      if (timer) {
        const bool fired = co_await TimerFiredFirst(notify_, *timer);
        if (fired && results_.empty()) co_return std::nullopt;
      } else {
        co_await notify_.async_wait(kTuple);
      }
    }
    RaceResult<Conn> next = std::move(results_.front());
    results_.pop_front();
    co_return next;
  }

  // The caller is gone: results still queued and any that come later are
  // closed.
  void Return() {
    returned_ = true;
    for (auto& r : results_)
      if (r.conn) (void)(*r.conn)->Close();
    results_.clear();
  }
  bool Returned() const { return returned_; }

 private:
  template <class F>
  static network::Task<void> Attempt(std::shared_ptr<Race> self, bool primary, F attempt) {
    Result<Conn> result = co_await attempt();
    self->Push({std::move(result), primary});
  }

  void Push(RaceResult<Conn> result) {
    if (returned_) {
      if (result.conn) (void)(*result.conn)->Close();
      return;
    }
    results_.push_back(std::move(result));
    notify_.cancel();
  }

  network::Executor executor_;
  boost::asio::steady_timer notify_;
  std::deque<RaceResult<Conn>> results_;
  bool returned_ = false;
};

}  // namespace quorlane::dialer
