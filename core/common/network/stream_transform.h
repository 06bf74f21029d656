// Layers that turn a stream's bytes on their way to or from the plain
// socket beneath them (sealing and opening). A copy between that socket and
// another plain one can run the layer's transform on its reading thread and
// leave the system calls of the far side to a second thread, so a bulk
// stream's crypto runs beside them instead of between them.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <optional>
#include <span>

#include "core/common/network/copy.h"

namespace quorlane::network {

class TcpConn;

// One direction of a layer, driven without I/O by one thread at a time.
// Bytes read from the source go into InputSpace and Produce turns what is
// held into bytes for the destination; or, for a transform that turns in
// place, they are read straight into the output buffers and turned there.
class StreamTransform {
 public:
  struct Output {
    size_t bytes = 0;  // put into the output
    size_t plain = 0;  // of the plain stream, what counting layers see
  };
  // Where the next read from the source goes; it holds at least one byte.
  virtual std::span<std::byte> InputSpace() { return {}; }
  // `n` bytes were read into InputSpace.
  virtual void Commit(size_t /*n*/) {}
  // Turns held input into at most `out.size()` bytes at `out`; none when it
  // needs more input. Fails on input that does not open.
  virtual Result<Output> Produce(std::span<std::byte> /*out*/) { return Output{}; }
  // Turns input the caller holds instead: takes `used` bytes from the
  // front of `in` and puts what it turns into the output buffer `out`
  // behind its first `at` bytes; no output and none used when it needs
  // more input, or more room than is left behind `at`. The default copies
  // `in` into InputSpace once Produce gives nothing.
  virtual Result<Output> ProduceFrom(std::span<std::byte> in, std::span<std::byte> out, size_t at, size_t& used);
  // Gives buffers that hold nothing back to the pool (an idle direction).
  virtual void ReleaseIdle() = 0;
  // The stream ended inside what was turned (an end marker of the
  // protocol) and everything before it was handed out: the copy ends as
  // at the source's end, whatever the socket still holds.
  virtual bool Ended() const { return false; }

  // A transform that turns its input where it lies reads straight into
  // its output buffers, with room left between the parts for what it adds,
  // and holds no input of its own.
  virtual bool TurnsInPlace() const { return false; }
  // Lays the input of one output buffer `out` out as parts of it, in
  // order; returns how many of `parts` it used.
  virtual size_t InputParts(std::span<std::byte> /*out*/, std::span<iovec> /*parts*/) { return 0; }
  // `n` bytes were read into the parts of `out`, filling them in order:
  // turns them there.
  virtual Output ProduceInPlace(std::span<std::byte> /*out*/, size_t /*n*/) { return {}; }

 protected:
  ~StreamTransform() = default;
};

// A layer that offers its transforms to copies.
class TransformingConn {
 public:
  virtual ~TransformingConn() = default;
  // The transform of what is read (written) through the layer, with the
  // plain TCP socket the bytes come from (go to), or none while the layer
  // still has its own I/O to do or sits on anything but a plain socket.
  virtual StreamTransform* ReadTransform(TcpConn*& socket) = 0;
  virtual StreamTransform* WriteTransform(TcpConn*& socket) = 0;
};

// A copy that one transform turns: from `src` to `dst`, both plain sockets.
struct TransformedCopy {
  TcpConn* src = nullptr;
  TcpConn* dst = nullptr;
  StreamTransform* transform = nullptr;
};
// The transformed copy of prepared sides: one side a transforming layer
// over a plain socket, the other a plain socket.
std::optional<TransformedCopy> FindTransformedCopy(const CopySides& sides);

// The plain socket directly beneath `conn`: the same one for reading and
// writing, with no counting layer between.
TcpConn* PlainSocketBelow(Conn& conn);

}  // namespace quorlane::network
