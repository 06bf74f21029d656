#include "core/protocol/http/wire/pipe.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/transport/mux/waiter.h"

namespace quorlane::httpproxy {
namespace {

using network::Task;
using network::TimePoint;

// The bytes going one way. A write lends its span until the reader has
// taken all of it, so nothing is copied twice and nothing is buffered.
struct PipeWay {
  std::span<const std::byte> pending;
  bool eof = false;     // the writing end half-closed or closed
  bool broken = false;  // the reading end closed
  mux::Waiter reader;
  mux::Waiter writer;
};

struct PipeState {
  explicit PipeState(network::Executor executor) : executor(std::move(executor)) {}
  std::mutex mu;
  network::Executor executor;
  PipeWay ways[2];  // ways[i]: written by end i, read by the other
};

// A deadline of one end's reads or writes: a timer that wakes the waiting
// side once it passes. Touched only on the end's executor.
struct PipeDeadline {
  TimePoint at = network::kNoDeadline;
  std::optional<boost::asio::steady_timer> timer;
  uint64_t generation = 0;
};

class PipeEnd : public network::Conn {
 public:
  PipeEnd(std::shared_ptr<PipeState> state, int index, network::Socksaddr local, network::Socksaddr remote)
      : state_(std::move(state)), index_(index), local_(std::move(local)), remote_(std::move(remote)) {}
  ~PipeEnd() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> out) override {
    if (out.empty()) co_return size_t{0};
    std::unique_lock lock(state_->mu);
    PipeWay& in = In();
    for (;;) {
      if (closed_) co_return ErrClosed();
      if (!in.pending.empty()) {
        const size_t n = std::min(out.size(), in.pending.size());
        std::memcpy(out.data(), in.pending.data(), n);
        in.pending = in.pending.subspan(n);
        if (in.pending.empty()) in.writer.Wake();
        co_return n;
      }
      if (in.eof) co_return ErrEOF();
      Error err = co_await Await(in.reader, read_deadline_, lock);
      if (err) co_return err;
    }
  }

  Task<Error> Write(std::span<const std::byte> data) override {
    if (data.empty()) co_return Error{};
    std::unique_lock lock(state_->mu);
    PipeWay& out = Out();
    if (closed_ || out.eof) co_return ErrClosed();
    if (out.broken) co_return network::ErrBrokenPipe();
    out.pending = data;
    out.reader.Wake();
    for (;;) {
      Error err = co_await Await(out.writer, write_deadline_, lock);
      if (out.pending.empty()) co_return Error{};
      if (err || closed_ || out.broken) {
        out.pending = {};
        co_return err ? err : closed_ ? ErrClosed() : network::ErrBrokenPipe();
      }
    }
  }

  // Closing ends both ways: the other end reads to the end of what was
  // written and its writes fail.
  Error Close() override {
    std::lock_guard lock(state_->mu);
    if (closed_) return {};
    closed_ = true;
    PipeWay& in = In();
    PipeWay& out = Out();
    in.broken = true;
    in.pending = {};
    in.writer.Wake();
    in.reader.Wake();
    out.eof = true;
    out.reader.Wake();
    out.writer.Wake();
    return {};
  }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override {
    std::lock_guard lock(state_->mu);
    PipeWay& out = Out();
    out.eof = true;
    out.reader.Wake();
    return {};
  }

  network::Socksaddr LocalAddr() const override { return local_; }
  network::Socksaddr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(TimePoint at) override {
    std::lock_guard lock(state_->mu);
    read_deadline_.at = at;
    return {};
  }
  Error SetWriteDeadline(TimePoint at) override {
    std::lock_guard lock(state_->mu);
    write_deadline_.at = at;
    return {};
  }
  network::Executor GetExecutor() const override { return state_->executor; }

 protected:
  std::shared_ptr<PipeState> state_;

 private:
  PipeWay& In() { return state_->ways[1 - index_]; }
  PipeWay& Out() { return state_->ways[index_]; }

  // Waits on `waiter` (entered and left with the lock held) until woken
  // or the deadline passes.
  Task<Error> Await(mux::Waiter& waiter, PipeDeadline& deadline, std::unique_lock<std::mutex>& lock) {
    const bool timed = deadline.at != network::kNoDeadline;
    if (timed) {
      if (std::chrono::steady_clock::now() >= deadline.at) co_return ErrTimeout();
      if (!deadline.timer) deadline.timer.emplace(co_await boost::asio::this_coro::executor);
      const uint64_t generation = ++deadline.generation;
      deadline.timer->expires_at(deadline.at);
      auto self = std::static_pointer_cast<PipeEnd>(shared_from_this());
      deadline.timer->async_wait([self, &waiter, &deadline, generation](const boost::system::error_code& ec) {
        if (ec) return;
        std::lock_guard guard(self->state_->mu);
        if (generation == deadline.generation) waiter.Wake(ErrTimeout());
      });
    }
    Error err = co_await waiter.Wait(lock);
    lock.lock();
    if (timed) {
      ++deadline.generation;
      deadline.timer->cancel();
    }
    co_return err;
  }

  int index_;
  network::Socksaddr local_;
  network::Socksaddr remote_;
  bool closed_ = false;
  PipeDeadline read_deadline_;
  PipeDeadline write_deadline_;
};

// The end the router relays: the relay reports through it whether the
// request's server could be reached.
class RoutedEnd final : public PipeEnd, public network::HandshakeReporter, public RoutedOutcome {
 public:
  RoutedEnd(std::shared_ptr<PipeState> state, network::Socksaddr local, network::Socksaddr remote)
      : PipeEnd(std::move(state), 1, std::move(local), std::move(remote)) {
    layer_.reporter = this;
  }
  Task<Error> ReportHandshakeSuccess(network::HandshakePeer) override { co_return Error{}; }
  Task<Error> ReportHandshakeFailure(Error err) override {
    std::lock_guard lock(state_->mu);
    failure_ = std::move(err);
    co_return Error{};
  }
  Error Failure() const override {
    std::lock_guard lock(state_->mu);
    return failure_;
  }

 private:
  Error failure_;
};

}  // namespace

Pipe NewPipe(const network::Executor& executor, const network::Socksaddr& client, const network::Socksaddr& local) {
  auto state = std::make_shared<PipeState>(executor);
  auto proxy = std::make_shared<PipeEnd>(state, 0, client, local);
  auto routed = std::make_shared<RoutedEnd>(state, local, client);
  Pipe pipe;
  pipe.outcome = routed;
  pipe.proxy = std::move(proxy);
  pipe.routed = std::move(routed);
  return pipe;
}

}  // namespace quorlane::httpproxy
