// What the smux/yamux and HTTP/2 sessions share: the stream table, the
// queue of streams the peer opened, the waits on them, and the end of
// every stream when the session ends. Guarded by the owner's mutex.
#pragma once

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

  bool closed_ = false;
  bool go_away_ = false;
  Error error_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> accepted_;
  Waiter accept_waiter_;
  Waiter writer_waiter_;
};

}  // namespace quorlane::mux
