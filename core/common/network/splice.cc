#include "core/common/network/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace quorlane::network {
namespace {

// Bytes a pooled pipe can hold; larger pipes mean fewer system calls per
// megabyte while a bulk transfer runs.
constexpr int kPipeSize = 1 << 20;
constexpr size_t kMaxCachedPipes = 32;
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

std::atomic<int64_t> g_pipes_in_use{0};

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  size_t capacity = 0;
};

struct PipeCache {
  std::vector<Pipe> free;
  PipeCache() { free.reserve(kMaxCachedPipes); }
  ~PipeCache() { Trim(); }
  void Trim() {
    for (auto& p : free) {
      ::close(p.read_fd);
      ::close(p.write_fd);
    }
    free.clear();
  }
};

PipeCache& Cache() {
  thread_local PipeCache cache;
  return cache;
}

bool Borrow(Pipe& out) {
  auto& cache = Cache();
  if (!cache.free.empty()) {
    out = cache.free.back();
    cache.free.pop_back();
  } else {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    out.read_fd = fds[0];
    out.write_fd = fds[1];
    int size = ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    if (size < 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
    out.capacity = size > 0 ? static_cast<size_t>(size) : 65536;
  }
  g_pipes_in_use.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// An empty pipe goes back to the pool; one with bytes left is closed.
void GiveBack(Pipe& pipe, bool empty) {
  if (pipe.read_fd < 0) return;
  auto& cache = Cache();
  if (empty && cache.free.size() < kMaxCachedPipes) {
    cache.free.push_back(pipe);
  } else {
    ::close(pipe.read_fd);
    ::close(pipe.write_fd);
  }
  pipe = Pipe{};
  g_pipes_in_use.fetch_sub(1, std::memory_order_relaxed);
}

struct PipeLease {
  Pipe pipe;
  size_t pending = 0;
  ~PipeLease() { GiveBack(pipe, pending == 0); }
};

}  // namespace

int64_t PipesInUse() { return g_pipes_in_use.load(std::memory_order_relaxed); }
void TrimPipePool() { Cache().Trim(); }

Task<Error> SpliceCopy(TcpConn& src, TcpConn& dst, ReadSide& rs, WriteSide& ws) {
  PipeLease lease;
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    if (src.IsClosed()) co_return ErrClosed();
    if (lease.pipe.read_fd < 0 && !Borrow(lease.pipe)) co_return SysError("pipe2", errno);
    ssize_t n = ::splice(src.NativeHandle(), nullptr, lease.pipe.write_fd, nullptr, lease.pipe.capacity, kFlags);
    if (n == 0) co_return Error{};
    if (n < 0) {
      int errnum = errno;
      if (errnum == EINTR) continue;
      if (errnum != EAGAIN && errnum != EWOULDBLOCK) co_return src.NativeError(errnum);
      // Nothing to read: give the pipe back while waiting.
      GiveBack(lease.pipe, true);
      // Waits on the socket itself: an idle relay keeps no extra frame.
      auto [ec] = co_await src.socket().async_wait(TcpConn::Socket::wait_read, kTuple);
      if (src.IsClosed()) co_return ErrClosed();
      if (ec) co_return FromErrorCode(ec);
      continue;
    }
    lease.pending = static_cast<size_t>(n);
    while (lease.pending > 0) {
      if (dst.IsClosed()) co_return ErrClosed();
      ssize_t m = ::splice(lease.pipe.read_fd, nullptr, dst.NativeHandle(), nullptr, lease.pending, kFlags);
      if (m < 0) {
        int errnum = errno;
        if (errnum == EINTR) continue;
        if (errnum != EAGAIN && errnum != EWOULDBLOCK) co_return dst.NativeError(errnum);
        auto [ec] = co_await dst.socket().async_wait(TcpConn::Socket::wait_write, kTuple);
        if (dst.IsClosed()) co_return ErrClosed();
        if (ec) co_return FromErrorCode(ec);
        continue;
      }
      lease.pending -= static_cast<size_t>(m);
      ReportRead(rs.counters, m);
      ReportWrite(ws.counters, m);
    }
  }
}

}  // namespace quorlane::network
