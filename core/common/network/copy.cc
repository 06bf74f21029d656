/*
 * Moves bytes or datagrams from one connection to another until a side ends or fails. A stream
 * copy first walks down the destination's layers to its writer, then drains held bytes from the
 * source's layers while walking down to its reader. CopyPrepared picks the loop from what the
 * walks found: splice, readv on a socket, or plain Read calls. Layers that were walked past do not
 * see the traffic themselves, so the loops here report a chunk to their counters once it is
 * written.
 */
#include "core/common/network/copy.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>

#include "core/common/network/splice.h"
#include "core/common/network/tcp_conn.h"

namespace quorlane::network {

CopyOptions& DefaultCopyOptions() {
  // Returned by reference, so a change applies to later copies that take the default argument; a
  // running copy keeps the options it was passed by value.
  static CopyOptions options;
  return options;
}

namespace {

// The layer below `layer` that a copy may read from (write to) instead, or
// null where the copy must go through `layer`.
template <typename L>
auto ReadPast(const L& layer) {
  return layer.reads_through.load(std::memory_order_acquire) ? layer.below.load(std::memory_order_acquire) : nullptr;
}
template <typename L>
auto WritePast(const L& layer) {
  return layer.writes_through.load(std::memory_order_acquire) ? layer.below.load(std::memory_order_acquire) : nullptr;
}

}  // namespace

WriteSide UnwrapWriter(Conn& conn) {
  WriteSide side;
  Conn* c = &conn;
  // The layer where the walk stops is not added, because its own Write still runs. With a counting
  // layer that writes through to a TCP socket, the socket becomes the writer and the list holds
  // that one counter.
  while (Conn* below = WritePast(c->Layer())) {
    if (auto* counter = c->Layer().counter) side.counters.push_back(counter);
    c = below;
  }
  side.writer = c;
  return side;
}

ReadSide UnwrapReader(Conn& conn) {
  ReadSide side;
  Conn* c = &conn;
  while (Conn* below = ReadPast(c->Layer())) {
    if (auto* counter = c->Layer().counter) side.counters.push_back(counter);
    c = below;
  }
  side.reader = c;
  return side;
}

void ReportRead(const std::vector<LayerCounter*>& counters, size_t n) {
  for (LayerCounter* c : counters) c->CountRead(n);
}

void ReportWrite(const std::vector<LayerCounter*>& counters, size_t n) {
  for (LayerCounter* c : counters) c->CountWrite(n);
}

namespace {

// Writes the bytes that layers of `src` hold, outermost layer first, and
// returns the read side below them.
Task<Result<ReadSide>> WriteHeld(Conn& src, WriteSide& out) {
  ReadSide side;
  Conn* c = &src;
  for (;;) {
    HeldBytes* holder = c->Layer().held;
    // A layer may hold several buffers; an empty one means it has no more.
    while (Buffer held = holder ? holder->TakeHeld() : Buffer{}) {
      size_t n = held.Len();
      Error err = co_await out.writer->Write(held.Bytes());
      held.Release();
      if (err) co_return err;
      // The layers outside this one were skipped by taking the bytes here, so they are told, and
      // so is this layer. Layers further in are not.
      ReportRead(side.counters, n);
      if (auto* counter = c->Layer().counter) counter->CountRead(n);
      ReportWrite(out.counters, n);
    }
    // Looked up only after this layer is drained: reading below it sooner would send newer bytes
    // ahead of the held ones.
    Conn* below = ReadPast(c->Layer());
    if (!below) break;
    if (auto* counter = c->Layer().counter) side.counters.push_back(counter);
    c = below;
  }
  side.reader = c;
  co_return side;
}

// The total before the read decides, so the read that crosses 512000 still uses the small size.
size_t ReadSize(uint64_t copied) { return copied < kSmallReadPhase ? kStreamBufferSize : kLargeReadSize; }

// A plain socket source: borrow, read as much as one readv gives, and
// once the socket has run dry give the buffers back and wait.
Task<Error> CopyFromSocket(TcpConn& reader, ReadSide& rs, WriteSide& ws) {
  uint64_t copied = 0;
  int batch = 1;
  std::array<Buffer, kMaxBatch> buffers;
  std::array<iovec, kMaxBatch> iov{};
  std::array<boost::asio::const_buffer, kMaxBatch> out{};
  for (;;) {
    for (;;) {
      // Checked before every readv, since the connection may have been closed while the copy was
      // suspended in a write or a wait.
      if (reader.IsClosed()) co_return ErrClosed();
      size_t size = ReadSize(copied);
      for (int i = 0; i < batch; ++i) {
        buffers[i] = Buffer::Get(size);
        iov[i] = {buffers[i].Data(), size};
      }
      ssize_t n = ::readv(reader.NativeHandle(), iov.data(), batch);
      if (n < 0) {
        // Saved before the releases, which could overwrite errno.
        int errnum = errno;
        for (int i = 0; i < batch; ++i) buffers[i].Release();
        if (errnum == EINTR) continue;
        if (errnum == EAGAIN || errnum == EWOULDBLOCK) break;
        co_return reader.NativeError(errnum);
      }
      if (n == 0) {
        for (int i = 0; i < batch; ++i) buffers[i].Release();
        // Zero bytes is the peer's end of stream and a normal finish, unless this side closed the
        // connection.
        co_return reader.IsClosed() ? ErrClosed() : Error{};
      }
      size_t left = static_cast<size_t>(n);
      int used = 0;
      // Cuts the byte count into one view per filled buffer. With n = 100000 and size = 65535 the
      // views are 65535 and 34465 bytes, and used is 2.
      while (left > 0) {
        size_t take = std::min(left, size);
        out[used] = boost::asio::const_buffer(buffers[used].Data(), take);
        left -= take;
        ++used;
      }
      // Not a conditional expression: g++ 12 destroys the result of a
      // co_await inside one twice, releasing a shared error too often.
      Error err;
      if (used == 1)
        err = co_await ws.writer->Write({buffers[0].Data(), static_cast<size_t>(n)});
      else
        err = co_await ws.writer->WriteBuffers({out.data(), static_cast<size_t>(used)});
      // Releases the whole batch, including buffers the read did not reach.
      for (int i = 0; i < batch; ++i) buffers[i].Release();
      if (err) co_return err;
      ReportRead(rs.counters, n);
      ReportWrite(ws.counters, n);
      copied += n;
      // Grow the batch while reads fill it; a short read means the queue
      // is nearly drained.
      if (static_cast<size_t>(n) == size * batch)
        batch = std::min(batch * 2, kMaxBatch);
      else
        batch = 1;
    }
    if (Error err = co_await reader.WaitReadable()) co_return err;
  }
}

Task<Error> CopyGeneric(Conn& reader, ReadSide& rs, WriteSide& ws) {
  uint64_t copied = 0;
  for (;;) {
    if (Error err = co_await reader.WaitReadable()) co_return err;
    Buffer buffer = Buffer::Get(ReadSize(copied));
    // Limits the read to the intended size even if the buffer has more room.
    auto n = co_await reader.Read(buffer.FreeSpace().first(ReadSize(copied)));
    if (!n.ok()) co_return n.error().Is(ErrEOF()) ? Error{} : n.error();
    // An empty read is not the end of the stream, which arrives as ErrEOF; wait again.
    if (*n == 0) continue;
    buffer.Extend(*n);
    Error err = co_await ws.writer->Write(buffer.Bytes());
    buffer.Release();
    if (err) co_return err;
    ReportRead(rs.counters, *n);
    ReportWrite(ws.counters, *n);
    copied += *n;
  }
}

}  // namespace

Task<Result<CopySides>> PrepareCopy(Conn& src, Conn& dst) {
  CopySides sides;
  sides.write = UnwrapWriter(dst);
  // Needs the unwrapped writer from the line above, and finishes before any new byte is read from
  // the source.
  auto rs = co_await WriteHeld(src, sides.write);
  if (!rs.ok()) co_return rs.error();
  sides.read = std::move(*rs);
  co_return sides;
}

bool BothPlainTcp(const CopySides& sides) {
  auto plain = [](const Conn* c) { return c && c->Layer().kind == LayerKind::plain_tcp; };
  return plain(sides.read.reader) && plain(sides.write.writer);
}

bool CanSplice(const CopySides& sides, const CopyOptions& options) { return options.splice && BothPlainTcp(sides); }

Task<Error> CopyPrepared(CopySides& sides, CopyOptions options) {
  // Null when the innermost reader is not a socket. Splicing dereferences the socket of both
  // sides, so a plain_tcp layer must have it set; the readv loop needs only the reader's.
  TcpConn* tcp_reader = sides.read.reader->Layer().socket;
  if (CanSplice(sides, options))
    co_return co_await SpliceCopy(*tcp_reader, *sides.write.writer->Layer().socket, sides.read, sides.write);
  if (tcp_reader) co_return co_await CopyFromSocket(*tcp_reader, sides.read, sides.write);
  co_return co_await CopyGeneric(*sides.read.reader, sides.read, sides.write);
}

Task<Error> CopyStream(Conn& src, Conn& dst, CopyOptions options) {
  auto sides = co_await PrepareCopy(src, dst);
  if (!sides.ok()) co_return sides.error();
  // The sides are passed by reference and live in this coroutine's frame, so they last until the
  // copy is done.
  co_return co_await CopyPrepared(*sides, options);
}

namespace {

PacketConn* UnwrapPacket(PacketConn& conn, std::vector<LayerCounter*>& counters, bool reader) {
  PacketConn* c = &conn;
  while (PacketConn* below = reader ? ReadPast(c->Layer()) : WritePast(c->Layer())) {
    if (auto* counter = c->Layer().counter) counters.push_back(counter);
    c = below;
  }
  return c;
}

}  // namespace

Task<Error> CopyPackets(PacketConn& src, PacketConn& dst) {
  std::vector<LayerCounter*> read_counters, write_counters;
  PacketConn* reader = UnwrapPacket(src, read_counters, true);
  PacketConn* writer = UnwrapPacket(dst, write_counters, false);
  // Has no normal end: the loop returns only with an error, also when the source is finished.
  for (;;) {
    if (Error err = co_await reader->WaitReadable()) co_return err;
    Buffer buffer = Buffer::Get(kLargeBufferSize);
    buffer.Reset(kPacketHeadroom);
    auto from = co_await reader->ReadPacket(buffer);
    if (!from.ok()) co_return from.error();
    // Taken before the write, which gets a mutable buffer and may change its length.
    size_t n = buffer.Len();
    Error err = co_await writer->WritePacket(buffer, *from);
    if (err) co_return err;
    for (auto* c : read_counters) c->CountRead(n);
    for (auto* c : write_counters) c->CountWrite(n);
  }
}

}  // namespace quorlane::network
