// What the smux/yamux and HTTP/2 sessions share: the stream table, the
// queue of streams the peer opened, the waits on them, and the end of
// every stream when the session ends. Guarded by the owner's mutex.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <unordered_map>

#include "core/transport/mux/session.h"

namespace quorlane::mux {

class SessionBase : public Session, public StreamOwner {
 public:
  network::Task<Result<StreamPtr>> Accept() override;
  size_t NumStreams() override;
  bool IsClosed() override;
  bool CanTakeNewStream() override;

 protected:
  // Whether a new stream of ours still gets an ID.
  virtual bool IdsLeft() const { return true; }
  bool CanOpenLocked() const { return !closed_ && !go_away_ && streams_.size() < kMaxStreams && IdsLeft(); }
  // A stream the peer opens now is refused.
  bool FullLocked() const { return streams_.size() >= kMaxStreams || accepted_.size() >= kAcceptBacklog; }
  Error ClosedError() const { return error_ ? error_ : ErrClosed(); }
  // Marks the session ended by `err` and ends every stream's reads (EOF
  // after a clean close) and writes, and the waits.
  void EndStreams(Error err);

  // Keep-alive. The reader notes every read; StartKeepAlive spawns the
  // loop that, every interval and under `mu`, ends the session through
  // ExpireLocked once the peer was silent for the time-out, and otherwise
  // sends a ping through PingLocked. The loop holds the session and ends
  // with it (the end cancels its timer).
  void NoteRead() { last_read_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void StartKeepAlive(std::shared_ptr<SessionBase> self, KeepAlive keep_alive);
  virtual void PingLocked() = 0;
  virtual void ExpireLocked(Error err) = 0;

  bool closed_ = false;
  bool go_away_ = false;
  Error error_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> accepted_;
  Waiter accept_waiter_;
  Waiter writer_waiter_;

 private:
  network::Task<void> KeepAliveLoop(std::shared_ptr<SessionBase> self, KeepAlive keep_alive);
  std::atomic<int64_t> last_read_{0};
  std::shared_ptr<boost::asio::steady_timer> keep_alive_timer_;  // set before the loop starts
};

}  // namespace quorlane::mux
