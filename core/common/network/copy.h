// Copy loops. They look through replaceable wrappers to the innermost
// reader and writer, report each chunk to the counting layers they passed,
// write held (replayed) bytes first, and borrow buffers only once the
// source is readable, so an idle copy holds none. Between two plain TCP
// sockets bytes move through a kernel pipe (splice) and never enter user
// space.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/network/conn.h"

namespace quorlane::network {

// Read buffer sizes: the first kSmallReadPhase bytes of a direction use
// kStreamBufferSize buffers, the rest kLargeReadSize.
inline constexpr uint64_t kSmallReadPhase = 512000;
inline constexpr size_t kLargeReadSize = 65535;
// Buffers filled by one system call at most.
inline constexpr int kMaxBatch = 8;
// Bytes one run of a copy moves before it lets other work on its thread go
// first.
inline constexpr size_t kRunBudget = 8 << 20;

struct CopyOptions {
  // Use splice between plain TCP sockets.
  bool splice = true;
  // Between plain TCP sockets on one thread, write on a second I/O thread
  // while bytes come in bulk (the connection manager's copies; it wins
  // over splice where a second thread is there).
  bool split = true;
};

// Process-wide default, read by copies that are not given options.
CopyOptions& DefaultCopyOptions();

// The innermost reader (writer) of a stack and the counting layers that a
// copy looked through to reach it, outermost first.
struct ReadSide {
  Conn* reader = nullptr;
  std::vector<LayerCounter*> counters;
};
struct WriteSide {
  Conn* writer = nullptr;
  std::vector<LayerCounter*> counters;
};
WriteSide UnwrapWriter(Conn& conn);
ReadSide UnwrapReader(Conn& conn);

void ReportRead(const std::vector<LayerCounter*>& counters, size_t n);
void ReportWrite(const std::vector<LayerCounter*>& counters, size_t n);

// What a copy works on once the bytes held by the source's layers are
// written: the innermost reader and writer and the counters passed.
struct CopySides {
  ReadSide read;
  WriteSide write;
};
// Writes the bytes that layers of `src` hold to `dst` (outermost layer
// first, counted) and unwraps both sides.
Task<Result<CopySides>> PrepareCopy(Conn& src, Conn& dst);
// Both innermost sides are plain TCP sockets.
bool BothPlainTcp(const CopySides& sides);
// Both innermost sides are plain TCP sockets and `options` allow splicing:
// the bytes can move through the kernel without being seen.
bool CanSplice(const CopySides& sides, const CopyOptions& options);
// Copies between prepared sides until the source ends (empty error) or a
// read or write fails.
Task<Error> CopyPrepared(CopySides& sides, CopyOptions options = DefaultCopyOptions());

// PrepareCopy and CopyPrepared: copies from `src` to `dst` until `src` ends
// (empty error) or a read or write fails. Neither side is closed or
// half-closed.
Task<Error> CopyStream(Conn& src, Conn& dst, CopyOptions options = DefaultCopyOptions());

// Copies datagrams with their addresses until a read or write fails.
Task<Error> CopyPackets(PacketConn& src, PacketConn& dst);

}  // namespace quorlane::network
