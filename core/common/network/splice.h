// Zero-copy relay between two plain TCP sockets: bytes move from the
// source socket into a kernel pipe and from the pipe into the destination
// socket, and never enter user space.
//
// A direction is driven by completion handlers rather than a coroutine, so
// an idle direction costs one pending readiness wait and no frames. A pipe
// is borrowed from a per-thread pool only while bytes are moving.
#pragma once

#include <memory>

#include "core/common/network/copy.h"
#include "core/common/network/tcp_conn.h"

namespace quorlane::network {

class SpliceCopier {
 public:
  // Runs once when the copy ends, on the sockets' executor: an empty error
  // at the source's end of stream. `owner` is what Start was given.
  using DoneFunc = void (*)(SpliceCopier& copier, void* owner, Error err);

  SpliceCopier() = default;
  SpliceCopier(const SpliceCopier&) = delete;
  SpliceCopier& operator=(const SpliceCopier&) = delete;
  ~SpliceCopier();

  // Copies from `src` to `dst` until `src` ends or a splice fails,
  // reporting each chunk to the counters of `rs` and `ws`. Neither socket is
  // closed. `owner` must keep the copier and both sockets alive; the copier
  // holds it while a wait is pending and lets go of it after `done`.
  void Start(TcpConn& src, TcpConn& dst, ReadSide rs, WriteSide ws, std::shared_ptr<void> owner, DoneFunc done);

 private:
  struct Pipe {
    int read_fd = -1;
    int write_fd = -1;
    int capacity = 0;
  };
  void Run();
  void Wait(bool for_write);
  void Finish(Error err);

  TcpConn* src_ = nullptr;
  TcpConn* dst_ = nullptr;
  ReadSide rs_;
  WriteSide ws_;
  Pipe pipe_;
  // Bytes in the pipe not yet written to the destination.
  size_t pending_ = 0;
  std::shared_ptr<void> owner_;
  DoneFunc done_ = nullptr;
};

// The same as a coroutine, for copy loops that await their copy.
Task<Error> SpliceCopy(TcpConn& src, TcpConn& dst, ReadSide rs, WriteSide ws);

// Pipes lent out and not yet returned (for tests and memory reports).
int64_t PipesInUse();
// Closes the calling thread's cached pipes.
void TrimPipePool();

}  // namespace quorlane::network
