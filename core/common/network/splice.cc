#include "core/common/network/splice.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "core/common/network/conn_memory.h"

namespace quorlane::network {
namespace {

namespace asio = boost::asio;

// Bytes a pooled pipe can hold; larger pipes mean fewer system calls per
// megabyte while a bulk transfer runs.
constexpr int kPipeSize = 1 << 20;
constexpr size_t kMaxCachedPipes = 32;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

std::atomic<int64_t> g_pipes_in_use{0};

struct PipeFds {
  int read_fd;
  int write_fd;
  int capacity;
};

struct PipeCache {
  std::vector<PipeFds> free;
  PipeCache() { free.reserve(kMaxCachedPipes); }
  ~PipeCache() { Trim(); }
  void Trim() {
    for (auto& p : free) {
      ::close(p.read_fd);
      ::close(p.write_fd);
    }
    free.clear();
    free.shrink_to_fit();
    free.reserve(kMaxCachedPipes);
  }
};

PipeCache& ThreadPipes() {
  thread_local PipeCache cache;
  return cache;
}

// splice() into a socket the peer has reset raises SIGPIPE, which no flag
// can suppress; with the default disposition it would end the process. A
// host that set a disposition of its own keeps it.
void IgnoreSigpipeOnce() {
  static const bool done = [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

bool Borrow(int& read_fd, int& write_fd, int& capacity) {
  IgnoreSigpipeOnce();
  auto& cache = ThreadPipes();
  if (!cache.free.empty()) {
    auto p = cache.free.back();
    cache.free.pop_back();
    read_fd = p.read_fd;
    write_fd = p.write_fd;
    capacity = p.capacity;
  } else {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    read_fd = fds[0];
    write_fd = fds[1];
    int size = ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    if (size < 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
    capacity = size > 0 ? size : 65536;
  }
  g_pipes_in_use.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// An empty pipe goes back to the pool; one with bytes left is closed.
void GiveBack(int& read_fd, int& write_fd, int capacity, bool empty) {
  if (read_fd < 0) return;
  auto& cache = ThreadPipes();
  if (empty && cache.free.size() < kMaxCachedPipes) {
    cache.free.push_back({read_fd, write_fd, capacity});
  } else {
    ::close(read_fd);
    ::close(write_fd);
  }
  read_fd = write_fd = -1;
  g_pipes_in_use.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

int64_t PipesInUse() { return g_pipes_in_use.load(std::memory_order_relaxed); }
void TrimPipePool() { ThreadPipes().Trim(); }

SpliceCopier::~SpliceCopier() { GiveBack(pipe_.read_fd, pipe_.write_fd, pipe_.capacity, pending_ == 0); }

void SpliceCopier::Start(TcpConn& src, TcpConn& dst, ReadSide rs, WriteSide ws, std::shared_ptr<void> owner,
                         DoneFunc done) {
  src_ = &src;
  dst_ = &dst;
  rs_ = std::move(rs);
  ws_ = std::move(ws);
  done_ = done;
  // The first run tries the source at once (bytes may have arrived before
  // anyone waited for them), but never inside the caller.
  asio::post(src.GetExecutor(), [this, owner = std::move(owner)]() mutable {
    owner_ = std::move(owner);
    Run();
  });
}

void SpliceCopier::Run() {
  size_t moved = 0;
  for (;;) {
    if (pending_ == 0) {
      if (src_->IsClosed()) return Finish(ErrClosed());
      if (pipe_.read_fd < 0 && !Borrow(pipe_.read_fd, pipe_.write_fd, pipe_.capacity))
        return Finish(SysError("pipe2", errno));
      ssize_t n = ::splice(src_->NativeHandle(), nullptr, pipe_.write_fd, nullptr, pipe_.capacity, kSpliceFlags);
      if (n == 0) return Finish(src_->IsClosed() ? ErrClosed() : Error{});
      if (n < 0) {
        int errnum = errno;
        if (errnum == EINTR) continue;
        if (errnum != EAGAIN && errnum != EWOULDBLOCK) return Finish(src_->NativeError(errnum));
        // Nothing to read: an idle direction holds no pipe.
        GiveBack(pipe_.read_fd, pipe_.write_fd, pipe_.capacity, true);
        return Wait(false);
      }
      pending_ = static_cast<size_t>(n);
    }
    while (pending_ > 0) {
      if (dst_->IsClosed()) return Finish(ErrClosed());
      ssize_t m = ::splice(pipe_.read_fd, nullptr, dst_->NativeHandle(), nullptr, pending_, kSpliceFlags);
      if (m < 0) {
        int errnum = errno;
        if (errnum == EINTR) continue;
        if (errnum != EAGAIN && errnum != EWOULDBLOCK) return Finish(dst_->NativeError(errnum));
        return Wait(true);
      }
      pending_ -= static_cast<size_t>(m);
      moved += static_cast<size_t>(m);
      ReportRead(rs_.counters, m);
      ReportWrite(ws_.counters, m);
    }
    if (moved >= kRunBudget) {
      asio::post(src_->GetExecutor(), [this, owner = std::move(owner_)]() mutable {
        owner_ = std::move(owner);
        Run();
      });
      return;
    }
  }
}

void SpliceCopier::Wait(bool for_write) {
  TcpConn& conn = for_write ? *dst_ : *src_;
  auto type = for_write ? TcpConn::Socket::wait_write : TcpConn::Socket::wait_read;
  // The handler owns the owner while it waits: a pending wait keeps the
  // relay alive, and one destroyed unrun (its executor gone) lets it go.
  conn.socket().async_wait(
      type, asio::bind_allocator(ConnAllocator<void>{},
                                 [this, owner = std::move(owner_)](const boost::system::error_code& ec) mutable {
                                   owner_ = std::move(owner);
                                   TcpConn& waited = pending_ > 0 ? *dst_ : *src_;
                                   if (waited.IsClosed()) return Finish(ErrClosed());
                                   if (ec) return Finish(FromErrorCode(ec));
                                   Run();
                                 }));
}

void SpliceCopier::Finish(Error err) {
  GiveBack(pipe_.read_fd, pipe_.write_fd, pipe_.capacity, pending_ == 0);
  pending_ = 0;
  DoneFunc done = done_;
  done_ = nullptr;
  // The owner may hold the last reference to this copier.
  std::shared_ptr<void> owner = std::move(owner_);
  if (done) done(*this, owner.get(), std::move(err));
}

Task<Error> SpliceCopy(TcpConn& src, TcpConn& dst, ReadSide rs, WriteSide ws) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Error)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        struct Op {
          SpliceCopier copier;
          std::optional<Handler> handler;
        };
        auto op = std::make_shared<Op>();
        op->handler.emplace(std::move(handler));
        Op& raw = *op;
        raw.copier.Start(src, dst, std::move(rs), std::move(ws), std::move(op),
                         [](SpliceCopier&, void* owner, Error err) {
                           auto& op = *static_cast<Op*>(owner);
                           Handler h = std::move(*op.handler);
                           op.handler.reset();
                           std::move(h)(std::move(err));
                         });
      },
      asio::use_awaitable);
}

}  // namespace quorlane::network
