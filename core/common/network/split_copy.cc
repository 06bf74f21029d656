#include "core/common/network/split_copy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "core/common/network/buffer.h"
#include "core/common/network/conn_memory.h"
#include "core/common/network/errors.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/splice.h"

namespace quorlane::network {
namespace {

namespace asio = boost::asio;

// A megabyte of slots: big enough to keep both threads busy, small enough
// that the bytes are still in cache when the writer sends them.
constexpr size_t kSlots = 16;
constexpr size_t kSlotBytes = 65536;
// Slots one read fills and one write sends at most.
constexpr int kReadSlots = 2;
constexpr int kWriteSlots = 8;
// Parts of one slot a transform that turns in place reads into at most.
constexpr size_t kMaxInputParts = 8;
// An idle writer is woken once this many slots wait, or at once when the
// source has nothing more for now: it then sends them in one write, and
// the reader posts it a wake-up for every few slots instead of each one.
constexpr uint64_t kWakeSlots = 4;

constexpr auto kSeq = std::memory_order_seq_cst;

// sendmsg rather than writev: a write to a reset peer must not raise SIGPIPE.
ssize_t SendVector(int fd, iovec* iov, int count) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

struct SplitCopier::Ring {
  std::array<Buffer, kSlots> slot;
  std::array<size_t, kSlots> len{};
};

SplitCopier::SplitCopier() = default;

SplitCopier::~SplitCopier() {
  if (writer_fd_ >= 0) ::close(writer_fd_);
}

void SplitCopier::Start(TcpConn& src, TcpConn& dst, ReadSide rs, WriteSide ws, Executor writer,
                        std::shared_ptr<void> owner, DoneFunc done, StreamTransform* transform,
                        Executor turner) {
  src_ = &src;
  transform_ = transform;
  dst_ = &dst;
  rs_ = std::move(rs);
  ws_ = std::move(ws);
  reader_ = src.GetExecutor();
  writer_ = std::move(writer);
  done_ = done;
  // From a pool, a third thread is looked for once the stream moves in
  // bulk.
  staged_ = transform && (turner || (pool_ && pool_->MaxSize() > 2));
  if (turner) turner_ = std::move(turner);
  // The first run tries the source at once (bytes may have arrived before
  // anyone waited for them), but never inside the caller.
  asio::post(reader_, [this, owner = std::move(owner)]() mutable { ReadRun(std::move(owner)); });
}

void SplitCopier::Start(TcpConn& src, TcpConn& dst, ReadSide rs, WriteSide ws, IoPool& pool,
                        std::shared_ptr<void> owner, DoneFunc done, StreamTransform& transform) {
  pool_ = &pool;
  Start(src, dst, std::move(rs), std::move(ws), Executor(), std::move(owner), done, &transform);
}

void SplitCopier::TakeThreads() {
  if (taken_) return;
  // A plain copy counts its stages in the pool of its reading thread.
  if (!pool_ && !transform_) pool_ = IoPoolOfThisThread();
  if (!pool_) return;
  taken_ = true;
  // A stream that begins to move in bulk is load the pool looks at, as an
  // accepted connection is.
  pool_->NoteLoad();
  const int sharing = pool_->HoldStage(reader_);
  if (!transform_) {
    if (sharing > 0) {
      pool_->ReleaseStage(reader_);
      splice_ = true;
    } else {
      pool_->HoldStage(writer_);
      holding_ = true;
    }
    return;
  }
  writer_ = pool_->TakeStage(reader_);
  if (staged_) {
    turner_ = pool_->TakeStage(reader_, writer_);
    if (!turner_) staged_ = false;
  }
}

void SplitCopier::ReadRun(Owner owner) {
  size_t moved = 0;
  for (;;) {
    if (finished_.load(std::memory_order_acquire)) return;
    if (src_->IsClosed()) return Finish(ErrClosed(), std::move(owner));
    if (splice_) {
      // Nothing more is read until the writer has sent what the ring
      // holds; it posts a run when it stops.
      if (head_.load(kSeq) != tail_.load(kSeq)) WakeWriter(owner);
      reader_parked_.store(true, kSeq);
      if (writer_active_.load(kSeq)) return;
      if (!reader_parked_.exchange(false, kSeq)) return;
      return SpliceRest(std::move(owner));
    }
    if (staged_ && !Solo()) {
      if (ReadStaged(owner, moved) == ReadStep::kStop) return;
      if (moved >= kRunBudget) {
        asio::post(reader_, [this, owner = std::move(owner)]() mutable { ReadRun(std::move(owner)); });
        return;
      }
      continue;
    }
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t tail = tail_.load(kSeq);
    const size_t free = kSlots - static_cast<size_t>(head - tail);
    if (free == 0) {
      // Full: the writer posts a run once it hands a slot back.
      reader_parked_.store(true, kSeq);
      if (tail_.load(kSeq) == tail) return;
      if (!reader_parked_.exchange(false, kSeq)) return;
      continue;
    }
    // Until a direction first moves bulk it has no ring: it reads into
    // buffers borrowed for the one read.
    const int count = static_cast<int>(std::min<size_t>(free, kReadSlots));
    std::array<Buffer, kReadSlots> local;
    auto slot = [&](int i) -> Buffer& { return ring_ ? ring_->slot[(head + i) % kSlots] : local[i]; };
    std::array<iovec, kReadSlots> iov{};
    std::array<size_t, kReadSlots> len{};
    int used = 0;
    size_t n = 0;
    bool short_read = false;
    if (transform_) {
      // What the transform holds goes out first; it is read into only
      // once it has nothing more to give.
      size_t plain = 0;
      for (; used < count; ++used) {
        Buffer& b = slot(used);
        if (!b) b = Buffer::Get(kSlotBytes);
        auto out = transform_->Produce({b.Data(), b.Capacity()});
        if (!out.ok()) return Finish(out.error(), std::move(owner));
        if (out->bytes == 0) break;
        len[used] = out->bytes;
        iov[used] = {b.Data(), out->bytes};
        n += out->bytes;
        plain += out->plain;
      }
      // The protocol's end marker ends the copy as the source's end would.
      if (used == 0 && transform_->Ended()) {
        EndOfSource(owner);
        return;
      }
      if (used == 0 && transform_->TurnsInPlace()) {
        // One read fills the input parts of every slot it may use.
        std::array<iovec, kReadSlots * kMaxInputParts> parts{};
        std::array<size_t, kReadSlots> room{};
        size_t count_parts = 0, total = 0;
        for (int i = 0; i < count; ++i) {
          Buffer& b = slot(i);
          if (!b) b = Buffer::Get(kSlotBytes);
          size_t k = transform_->InputParts({b.Data(), b.Capacity()},
                                            std::span(parts).subspan(count_parts, kMaxInputParts));
          for (size_t j = count_parts; j < count_parts + k; ++j) room[i] += parts[j].iov_len;
          count_parts += k;
          total += room[i];
        }
        ssize_t got = ::readv(src_->NativeHandle(), parts.data(), static_cast<int>(count_parts));
        ReadStep step = AfterRead(got, owner);
        if (step == ReadStep::kStop) return;
        if (step == ReadStep::kAgain) continue;
        size_t left = static_cast<size_t>(got);
        for (; left > 0; ++used) {
          Buffer& b = slot(used);
          size_t take = std::min(left, room[used]);
          auto out = transform_->ProduceInPlace({b.Data(), b.Capacity()}, take);
          len[used] = out.bytes;
          iov[used] = {b.Data(), out.bytes};
          n += out.bytes;
          plain += out.plain;
          left -= take;
        }
        transform_read_short_ = static_cast<size_t>(got) < total;
      } else if (used == 0) {
        auto space = transform_->InputSpace();
        ssize_t got = ::read(src_->NativeHandle(), space.data(), space.size());
        ReadStep step = AfterRead(got, owner);
        if (step == ReadStep::kStop) return;
        if (step == ReadStep::kBytes) {
          transform_->Commit(static_cast<size_t>(got));
          transform_read_short_ = static_cast<size_t>(got) < space.size();
        }
        continue;
      }
      ReportRead(rs_.counters, plain);
      ReportWrite(ws_.counters, plain);
      short_read = transform_read_short_;
    } else {
      for (int i = 0; i < count; ++i) {
        Buffer& b = slot(i);
        if (!b) b = Buffer::Get(kSlotBytes);
        iov[i] = {b.Data(), kSlotBytes};
      }
      ssize_t got = ::readv(src_->NativeHandle(), iov.data(), count);
      ReadStep step = AfterRead(got, owner);
      if (step == ReadStep::kStop) return;
      if (step == ReadStep::kAgain) continue;
      n = static_cast<size_t>(got);
      ReportRead(rs_.counters, n);
      for (size_t left = n; left > 0; ++used) {
        len[used] = std::min(left, kSlotBytes);
        iov[used].iov_len = len[used];
        left -= len[used];
      }
      short_read = n < kSlotBytes * count;
    }
    moved += n;
    size_t sent = 0;
    // A short read into an empty ring is written here: request and
    // response traffic stays on one thread.
    if (short_read && head == tail && !writer_active_.load(kSeq)) {
      ssize_t m = WriteInline(iov.data(), used);
      if (m < 0) return Finish(dst_->NativeError(static_cast<int>(-m)), std::move(owner));
      sent = static_cast<size_t>(m);
      if (sent > 0 && !transform_) ReportWrite(ws_.counters, sent);
      if (sent == n) continue;
    }
    // The rest goes to the writer. Slots sent already are skipped; with
    // nothing in the ring and the writer idle, both ends can move.
    TakeThreads();
    if (!ring_) ring_ = std::make_unique<Ring>();
    uint64_t first = head;
    for (int i = 0; i < used; ++i) {
      size_t idx = (head + i) % kSlots;
      if (!ring_->slot[idx]) ring_->slot[idx] = std::move(local[i]);
      ring_->len[idx] = len[i];
    }
    if (sent > 0) {
      while (sent >= ring_->len[first % kSlots]) sent -= ring_->len[first++ % kSlots];
      sent_in_slot_ = sent;
      tail_.store(first, kSeq);
      head_.store(first, kSeq);
    }
    Publish(head + used, short_read, owner);
    // With the stage idle, an in-place transform's raw slots are the ones
    // just turned.
    if (staged_ && transform_->TurnsInPlace()) read_head_.store(head + used, kSeq);
    if (finished_.load(std::memory_order_acquire)) return;
    if (moved >= kRunBudget) {
      asio::post(reader_, [this, owner = std::move(owner)]() mutable { ReadRun(std::move(owner)); });
      return;
    }
  }
}

bool SplitCopier::Solo() const {
  if (turner_active_.load(kSeq) || writer_active_.load(kSeq)) return false;
  const uint64_t read_head = read_head_.load(kSeq);
  const uint64_t head = head_.load(kSeq);
  const uint64_t read_tail = transform_->TurnsInPlace() ? head : read_tail_.load(kSeq);
  return read_head == read_tail && head == tail_.load(kSeq);
}

SplitCopier::ReadStep SplitCopier::ReadStaged(Owner& owner, size_t& moved) {
  const bool in_place = transform_->TurnsInPlace();
  if (!ring_) ring_ = std::make_unique<Ring>();
  if (!in_place && !raw_) raw_ = std::make_unique<Ring>();
  Ring& ring = in_place ? *ring_ : *raw_;
  auto limit = [&] { return in_place ? tail_.load(kSeq) : read_tail_.load(kSeq); };
  const uint64_t read_head = read_head_.load(std::memory_order_relaxed);
  const uint64_t free_before = limit();
  const size_t free = kSlots - static_cast<size_t>(read_head - free_before);
  if (free == 0) {
    // Full: whoever frees the next slot (the writer, or the turner for a
    // ring of raw bytes) posts a run.
    reader_parked_.store(true, kSeq);
    if (limit() == free_before) return ReadStep::kStop;
    if (!reader_parked_.exchange(false, kSeq)) return ReadStep::kStop;
    return ReadStep::kAgain;
  }
  const int count = static_cast<int>(std::min<size_t>(free, kReadSlots));
  std::array<iovec, kReadSlots * kMaxInputParts> parts{};
  std::array<size_t, kReadSlots> room{};
  size_t count_parts = 0;
  for (int i = 0; i < count; ++i) {
    Buffer& b = ring.slot[(read_head + i) % kSlots];
    if (!b) b = Buffer::Get(kSlotBytes);
    if (in_place) {
      size_t k =
          transform_->InputParts({b.Data(), b.Capacity()}, std::span(parts).subspan(count_parts, kMaxInputParts));
      for (size_t j = count_parts; j < count_parts + k; ++j) room[i] += parts[j].iov_len;
      count_parts += k;
    } else {
      parts[count_parts++] = {b.Data(), kSlotBytes};
      room[i] = kSlotBytes;
    }
  }
  ssize_t got = ::readv(src_->NativeHandle(), parts.data(), static_cast<int>(count_parts));
  ReadStep step = AfterRead(got, owner, true);
  if (step != ReadStep::kBytes) return step;
  int used = 0;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += room[i];
  for (size_t left = static_cast<size_t>(got); left > 0; ++used) {
    size_t take = std::min(left, room[used]);
    ring.len[(read_head + used) % kSlots] = take;
    left -= take;
  }
  moved += static_cast<size_t>(got);
  read_head_.store(read_head + used, kSeq);
  // An idle turner is woken once a few slots wait or the source has
  // nothing more for now, so it turns several slots per wake-up.
  const uint64_t turned = in_place ? head_.load(kSeq) : read_tail_.load(kSeq);
  if (static_cast<size_t>(got) < total || read_head + used - turned >= kWakeSlots) WakeTurner(owner);
  return ReadStep::kBytes;
}

void SplitCopier::WakeTurner(Owner& owner) {
  if (turner_active_.exchange(true, kSeq)) return;
  TakeThreads();
  asio::post(turner_, [this, owner]() mutable { TurnRun(std::move(owner)); });
}

// On the third thread, which alone uses the transform while its flag is up.
void SplitCopier::TurnRun(Owner owner) {
  const bool in_place = transform_->TurnsInPlace();
  size_t moved = 0;
  for (;;) {
    if (finished_.load(std::memory_order_acquire)) return;
    if (moved >= kRunBudget) {
      asio::post(turner_, [this, owner = std::move(owner)]() mutable { TurnRun(std::move(owner)); });
      return;
    }
    const uint64_t read_head = read_head_.load(kSeq);
    const uint64_t head = head_.load(kSeq);
    if (in_place) {
      if (head != read_head) {
        const size_t idx = head % kSlots;
        Buffer& b = ring_->slot[idx];
        auto out = transform_->ProduceInPlace({b.Data(), b.Capacity()}, ring_->len[idx]);
        ring_->len[idx] = out.bytes;
        ReportRead(rs_.counters, out.plain);
        ReportWrite(ws_.counters, out.plain);
        moved += out.bytes;
        Publish(head + 1, false, owner);
        continue;
      }
    } else {
      const uint64_t tail = tail_.load(kSeq);
      if (head - tail == kSlots) {
        // Full: the writer posts a run once it hands a slot back.
        turner_parked_.store(true, kSeq);
        if (tail_.load(kSeq) == tail) return;
        if (!turner_parked_.exchange(false, kSeq)) return;
        continue;
      }
      // One output slot is filled from the raw slots in turn, which the
      // transform turns where they lie (a unit cut off by a slot's end
      // is all it copies), then published.
      Buffer& b = ring_->slot[head % kSlots];
      if (!b) b = Buffer::Get(kSlotBytes);
      size_t filled = 0, plain = 0;
      Error failed;
      for (uint64_t raw_head = read_head;; raw_head = read_head_.load(kSeq)) {
        const uint64_t read_tail = read_tail_.load(std::memory_order_relaxed);
        const size_t idx = read_tail % kSlots;
        std::span<std::byte> in;
        if (read_tail != raw_head) in = {raw_->slot[idx].Data() + raw_off_, raw_->len[idx] - raw_off_};
        size_t used = 0;
        auto out = transform_->ProduceFrom(in, {b.Data(), b.Capacity()}, filled, used);
        if (used > 0) {
          raw_off_ += used;
          if (raw_off_ == raw_->len[idx]) {
            raw_off_ = 0;
            read_tail_.store(read_tail + 1, kSeq);
            if (reader_parked_.load(kSeq) && reader_parked_.exchange(false, kSeq))
              asio::post(reader_, [this, owner]() mutable { ReadRun(std::move(owner)); });
          }
        }
        if (!out.ok()) {
          failed = out.error();
          break;
        }
        filled += out->bytes;
        plain += out->plain;
        if (out->bytes == 0 && used == 0) break;
      }
      if (filled > 0) {
        ring_->len[head % kSlots] = filled;
        ReportRead(rs_.counters, plain);
        ReportWrite(ws_.counters, plain);
        moved += filled;
        Publish(head + 1, false, owner);
      }
      if (failed) return FinishFromWriter(std::move(failed), std::move(owner));
      if (filled > 0) continue;
    }
    // Nothing to turn for now.
    if (read_ended_.load(kSeq) || transform_->Ended()) return EndOfSource(owner);
    if (head_.load(kSeq) != tail_.load(kSeq)) WakeWriter(owner);
    transform_->ReleaseIdle();
    turner_active_.store(false, kSeq);
    const uint64_t turned = in_place ? head_.load(kSeq) : read_tail_.load(kSeq);
    if (read_head_.load(kSeq) == turned && !read_ended_.load(kSeq)) {
      // Idle: a reader already waiting on its socket can give the buffers
      // back once the writer is idle too.
      if (reader_waiting_.load(kSeq) && !writer_active_.load(kSeq))
        asio::post(reader_, [this, owner = std::move(owner)] {
          if (!finished_.load(std::memory_order_acquire) && reader_waiting_.load(kSeq)) ReleaseIdleBuffers();
        });
      return;
    }
    if (turner_active_.exchange(true, kSeq)) return;
  }
}

// The source ended and everything read is turned: the copy ends here when
// an idle writer has sent everything; otherwise once the writer has drained
// the ring (an idle one is started for it). Run by the reader, or by the
// turner, which keeps its flag, so the reader never turns again.
void SplitCopier::EndOfSource(Owner& owner) {
  if (transform_) transform_->ReleaseIdle();
  ended_.store(true, kSeq);
  if (!writer_active_.exchange(true, kSeq)) {
    if (head_.load(kSeq) == tail_.load(kSeq))
      FinishFromWriter(Error{}, std::move(owner));
    else
      StartWriter(owner);
  }
}

SplitCopier::ReadStep SplitCopier::AfterRead(ssize_t n, Owner& owner, bool staged) {
  if (n > 0) return ReadStep::kBytes;
  if (n < 0) {
    int errnum = errno;
    if (errnum == EINTR) return ReadStep::kAgain;
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) {
      // What waits in the ring goes out while the reader sleeps.
      if (staged_ && read_head_.load(kSeq) != (transform_->TurnsInPlace() ? head_.load(kSeq) : read_tail_.load(kSeq)))
        WakeTurner(owner);
      if (head_.load(kSeq) != tail_.load(kSeq)) WakeWriter(owner);
      WaitReadable(std::move(owner));
    } else
      Finish(src_->NativeError(errnum), std::move(owner));
    return ReadStep::kStop;
  }
  if (src_->IsClosed()) {
    Finish(ErrClosed(), std::move(owner));
    return ReadStep::kStop;
  }
  if (staged) {
    read_ended_.store(true, kSeq);
    WakeTurner(owner);
    return ReadStep::kStop;
  }
  EndOfSource(owner);
  return ReadStep::kStop;
}

ssize_t SplitCopier::WriteInline(iovec* iov, int count) {
  for (;;) {
    ssize_t m = SendVector(dst_->NativeHandle(), iov, count);
    if (m >= 0) return m;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
}

void SplitCopier::Publish(uint64_t new_head, bool now, Owner& owner) {
  head_.store(new_head, kSeq);
  if (now || new_head - tail_.load(kSeq) >= kWakeSlots) WakeWriter(owner);
}

void SplitCopier::WakeWriter(Owner& owner) {
  if (writer_active_.exchange(true, kSeq)) return;
  StartWriter(owner);
}

void SplitCopier::StartWriter(Owner& owner) {
  TakeThreads();
  if (writer_fd_ < 0) {
    writer_fd_ = ::fcntl(dst_->NativeHandle(), F_DUPFD_CLOEXEC, 0);
    if (writer_fd_ < 0) return FinishFromWriter(SysError("dup", errno), owner);
  }
  asio::post(writer_, [this, owner]() mutable { WriteRun(std::move(owner)); });
}

void SplitCopier::WaitReadable(Owner owner) {
  reader_waiting_.store(true, kSeq);
  ReleaseIdleBuffers();
  // The handler owns the owner while it waits: a pending wait keeps the
  // relay alive, and one destroyed unrun (its executor gone) lets it go.
  src_->socket().async_wait(
      TcpConn::Socket::wait_read,
      asio::bind_allocator(ConnAllocator<void>{},
                           [this, owner = std::move(owner)](const boost::system::error_code& ec) mutable {
                             reader_waiting_.store(false, kSeq);
                             if (finished_.load(std::memory_order_acquire)) return;
                             if (src_->IsClosed()) return Finish(ErrClosed(), std::move(owner));
                             if (ec) return Finish(FromErrorCode(ec), std::move(owner));
                             ReadRun(std::move(owner));
                           }));
}

// On the reading thread: with the ring empty and the writer idle every
// slot is the reader's, and an idle direction gives its buffers back.
void SplitCopier::ReleaseIdleBuffers() {
  if (staged_ && !Solo()) return;
  if (transform_) transform_->ReleaseIdle();
  if (raw_)
    for (auto& b : raw_->slot) b.Release();
  if (!ring_ || writer_active_.load(kSeq) || head_.load(kSeq) != tail_.load(kSeq)) return;
  for (auto& b : ring_->slot) b.Release();
  // An idle plain copy gives its threads back; its next burst counts them
  // again, so a quiet connection that once moved bulk sends no later
  // stream of its thread to splicing.
  if (holding_) GiveThreadsBack();
}

void SplitCopier::GiveThreadsBack() {
  pool_->ReleaseStage(reader_);
  pool_->ReleaseStage(writer_);
  holding_ = false;
  taken_ = false;
}

void SplitCopier::WriteRun(Owner owner) {
  size_t moved = 0;
  for (;;) {
    if (finished_.load(std::memory_order_acquire)) return;
    if (dst_->IsClosed()) return FinishFromWriter(ErrClosed(), std::move(owner));
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t head = head_.load(kSeq);
    if (tail == head) {
      if (ended_.load(kSeq)) return FinishFromWriter(Error{}, std::move(owner));
      writer_active_.store(false, kSeq);
      if (head_.load(kSeq) == tail && !ended_.load(kSeq)) {
        // A reader that waits for the writer to stop (one about to
        // splice) goes on.
        if (reader_parked_.load(kSeq) && reader_parked_.exchange(false, kSeq))
          asio::post(reader_, [this, owner]() mutable { ReadRun(std::move(owner)); });
        // Idle: a reader already waiting on its socket can give the
        // buffers back now.
        if (reader_waiting_.load(kSeq))
          asio::post(reader_, [this, owner = std::move(owner)] {
            if (!finished_.load(std::memory_order_acquire) && reader_waiting_.load(kSeq)) ReleaseIdleBuffers();
          });
        return;
      }
      if (writer_active_.exchange(true, kSeq)) return;
      continue;
    }
    std::array<iovec, kWriteSlots> iov{};
    int count = 0;
    for (uint64_t s = tail; s != head && count < kWriteSlots; ++s, ++count) {
      size_t idx = s % kSlots;
      size_t off = s == tail ? sent_in_slot_ : 0;
      iov[count] = {ring_->slot[idx].Data() + off, ring_->len[idx] - off};
    }
    ssize_t m = SendVector(writer_fd_, iov.data(), count);
    if (m < 0) {
      int errnum = errno;
      if (errnum == EINTR) continue;
      if (errnum == EAGAIN || errnum == EWOULDBLOCK) return WaitWritable(std::move(owner));
      return FinishFromWriter(dst_->NativeError(errnum), std::move(owner));
    }
    if (!transform_) ReportWrite(ws_.counters, static_cast<size_t>(m));
    moved += static_cast<size_t>(m);
    uint64_t t = tail;
    for (size_t left = static_cast<size_t>(m); left > 0;) {
      size_t rest = ring_->len[t % kSlots] - sent_in_slot_;
      if (left < rest) {
        sent_in_slot_ += left;
        break;
      }
      left -= rest;
      sent_in_slot_ = 0;
      ++t;
    }
    if (t != tail) {
      tail_.store(t, kSeq);
      if (reader_parked_.load(kSeq) && reader_parked_.exchange(false, kSeq))
        asio::post(reader_, [this, owner]() mutable { ReadRun(std::move(owner)); });
      if (turner_parked_.load(kSeq) && turner_parked_.exchange(false, kSeq))
        asio::post(turner_, [this, owner]() mutable { TurnRun(std::move(owner)); });
    }
    if (moved >= kRunBudget) {
      asio::post(writer_, [this, owner = std::move(owner)]() mutable { WriteRun(std::move(owner)); });
      return;
    }
  }
}

// Room in the destination is awaited through its own socket, on its own
// thread; the writing goes on on the writer's.
void SplitCopier::WaitWritable(Owner owner) {
  asio::post(reader_, [this, owner = std::move(owner)]() mutable {
    if (finished_.load(std::memory_order_acquire)) return;
    dst_->socket().async_wait(
        TcpConn::Socket::wait_write,
        asio::bind_allocator(
            ConnAllocator<void>{}, [this, owner = std::move(owner)](const boost::system::error_code& ec) mutable {
              if (finished_.load(std::memory_order_acquire)) return;
              if (dst_->IsClosed()) return Finish(ErrClosed(), std::move(owner));
              if (ec) return Finish(FromErrorCode(ec), std::move(owner));
              asio::post(writer_, [this, owner = std::move(owner)]() mutable { WriteRun(std::move(owner)); });
            }));
  });
}

void SplitCopier::FinishFromWriter(Error err, Owner owner) {
  asio::post(reader_, [this, err = std::move(err), owner = std::move(owner)]() mutable {
    Finish(std::move(err), std::move(owner));
  });
}

// On the reading thread, once: after a clean end the writer has stopped
// and the buffers go back; after an error it may still be finishing a
// write, and they go with the copier.
void SplitCopier::Finish(Error err, Owner owner) { Conclude(std::move(err), owner.get()); }

void SplitCopier::Conclude(Error err, void* owner) {
  if (finished_.exchange(true, std::memory_order_acq_rel)) return;
  if (holding_) {
    GiveThreadsBack();
  } else if (taken_ && transform_) {
    pool_->ReleaseStage(reader_);
    pool_->ReleaseStage(writer_);
    if (turner_) pool_->ReleaseStage(turner_);
  }
  // A turner still at work keeps the transform's buffers; they go with it.
  if (transform_ && !(staged_ && turner_active_.load(kSeq))) transform_->ReleaseIdle();
  if (!err && ring_)
    for (auto& b : ring_->slot) b.Release();
  if (!err && raw_)
    for (auto& b : raw_->slot) b.Release();
  if (done_) done_(*this, owner, std::move(err));
}

// The writer is idle and never runs again: the sides go to the splicer,
// whose owner points at this copier and keeps the relay's owner alive.
void SplitCopier::SpliceRest(Owner owner) {
  if (ring_)
    for (auto& b : ring_->slot) b.Release();
  spliced_owner_ = owner.get();
  splicer_ = std::make_unique<SpliceCopier>();
  std::shared_ptr<void> self(std::move(owner), this);
  splicer_->Start(*src_, *dst_, std::move(rs_), std::move(ws_), std::move(self), &OnSpliced);
}

void SplitCopier::OnSpliced(SpliceCopier&, void* self, Error err) {
  auto& copier = *static_cast<SplitCopier*>(self);
  copier.Conclude(std::move(err), copier.spliced_owner_);
}

}  // namespace quorlane::network
