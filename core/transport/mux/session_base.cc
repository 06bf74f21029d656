#include "core/transport/mux/session_base.h"

namespace quorlane::mux {

network::Task<Result<StreamPtr>> SessionBase::Accept() {
  std::unique_lock lock(mu);
  for (;;) {
    if (!accepted_.empty()) {
      StreamPtr stream = std::move(accepted_.front());
      accepted_.pop_front();
      co_return stream;
    }
    if (closed_) co_return ClosedError();
    (void)co_await accept_waiter_.Wait(lock);  // the loop reads the state again
    lock.lock();
  }
}

size_t SessionBase::NumStreams() {
  std::lock_guard lock(mu);
  return streams_.size();
}

bool SessionBase::IsClosed() {
  std::lock_guard lock(mu);
  return closed_;
}

bool SessionBase::CanTakeNewStream() {
  std::lock_guard lock(mu);
  return CanOpenLocked();
}

void SessionBase::EndStreams(Error err) {
  closed_ = true;
  error_ = err;
  Error reads = network::IsClosed(err) ? ErrEOF() : err;
  for (auto& [id, stream] : streams_) {
    stream->EndReads(reads);
    stream->EndWrites(ErrClosed());
  }
  streams_.clear();
  accepted_.clear();
  accept_waiter_.Wake(err);
  writer_waiter_.Wake();
}

}  // namespace quorlane::mux
