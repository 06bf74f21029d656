/*
 * Keeps the state common to all sessions under mu: the open streams, the queue Accept drains and
 * the error that ended the session. EndStreams sets closed_, ends each stream and wakes the
 * waiters, after which Accept returns the stored error. The keep-alive loop pings or expires the
 * session on a timer until it finds closed_ set.
 */
#include "core/transport/mux/session_base.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/common/network/task_group.h"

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
  // Streams not yet accepted are dropped, so a later Accept reports the end instead of handing out
  // a dead stream.
  accepted_.clear();
  accept_waiter_.Wake(err);
  writer_waiter_.Wake();
  // An asio timer must not be used from two threads at once, so the cancel is posted to the
  // executor the loop runs on; the copied pointer keeps the timer alive until then.
  if (keep_alive_timer_) boost::asio::post(executor, [timer = keep_alive_timer_] { timer->cancel(); });
}

void SessionBase::StartKeepAlive(std::shared_ptr<SessionBase> self, KeepAlive keep_alive) {
  if (keep_alive.interval <= std::chrono::nanoseconds(0)) return;
  // last_read_ starts at zero, so without this the first check would measure silence from the
  // clock's epoch.
  NoteRead();
  {
    std::lock_guard lock(mu);
    // Check and timer creation share one lock: either the end is seen here, or EndStreams finds
    // the timer and cancels it.
    if (closed_) return;
    keep_alive_timer_ = std::make_shared<boost::asio::steady_timer>(executor);
  }
  network::SpawnConnectionTask(executor, KeepAliveLoop(std::move(self), keep_alive));
}

network::Task<void> SessionBase::KeepAliveLoop(std::shared_ptr<SessionBase> self, KeepAlive keep_alive) {
  auto timer = keep_alive_timer_;
  for (;;) {
    timer->expires_after(keep_alive.interval);
    (void)co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mu);
    if (closed_) co_return;
    const auto silent = std::chrono::steady_clock::now().time_since_epoch() -
                        std::chrono::steady_clock::duration(last_read_.load(std::memory_order_relaxed));
    // Silence is checked once per interval. With 10 s and 30 s and a last read at 5 s, the ticks
    // at 10, 20 and 30 s ping, and the tick at 40 s finds 35 s and expires the session.
    if (silent > keep_alive.timeout) {
      ExpireLocked(Error::New(fmt::format("multiplex session timed out: nothing from the peer for {} ms",
                                          std::chrono::duration_cast<std::chrono::milliseconds>(silent).count())));
      co_return;
    }
    PingLocked();
  }
}

}  // namespace quorlane::mux
