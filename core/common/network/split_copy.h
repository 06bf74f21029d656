// Two-thread relay between two plain TCP sockets on one I/O thread: the
// sockets' own thread reads into pooled buffers, and while bytes come in
// bulk a second thread writes them out, so a fast stream uses two cores.
// Copying from the socket and into the next one spread over two threads
// outruns splicing on one, which leaves the whole second hop's kernel work
// (its send and, on loopback, the receiver's processing) to the reading
// thread.
//
// The threads share a ring of buffer slots: the reader fills slots and
// publishes them, the writer sends them and hands them back. Neither takes
// a lock; a thread that finds nothing to do says so in a flag and the other
// posts it a run when there is (the reader once a few slots wait, or when
// the source has nothing more for now). Small reads while the ring is empty
// are written at once on the reading thread, so request and response
// traffic never crosses threads. The writer works on a duplicate of the
// destination's descriptor and waits for room through the destination's
// own socket. An idle direction holds no buffer.
//
// Given a transform (a sealing or opening layer over one of the sockets),
// the reading thread reads into the transform and fills the slots with
// what it produces, so the crypto runs beside the writer's system calls.
// Given a third thread as well, a bulk stream's transform runs there: the
// reader only reads (into the slots of a transform that turns in place,
// else into a ring of its own), the third thread turns what it publishes
// and hands slots on to the writer, so reading, crypto and writing each
// take a core. Short reads with everything idle still go the one-thread
// way, turned and written at once.
//
// A plain stream that begins to move in bulk on a thread where another one
// moves bulk on two threads gains no core from a second thread, only two
// copies: once its ring is empty it goes on splicing on its reading
// thread, which moves the bytes with the least work per byte. A plain copy
// counts its two threads only while it moves bulk, up to its next idle
// moment.
#pragma once

#include <atomic>
#include <sys/types.h>
#include <sys/uio.h>

#include <memory>

#include "core/common/network/copy.h"
#include "core/common/network/stream_transform.h"
#include "core/common/network/tcp_conn.h"

namespace quorlane::network {

class IoPool;
class SpliceCopier;

class SplitCopier {
 public:
  // Runs once when the copy ends, on the sockets' thread: an empty error
  // at the source's end of stream, once every byte read was written.
  using DoneFunc = void (*)(SplitCopier& copier, void* owner, Error err);

  SplitCopier();
  SplitCopier(const SplitCopier&) = delete;
  SplitCopier& operator=(const SplitCopier&) = delete;
  ~SplitCopier();

  // Copies from `src` to `dst` (both on one executor) with `writer` as the
  // second thread, reporting each chunk to the counters of `rs` and `ws`.
  // Neither socket is closed. `owner` must keep the copier, both sockets
  // and the transform alive; every pending step holds it. With a
  // transform the counters see the plain stream's bytes.
  void Start(TcpConn& src, TcpConn& dst, ReadSide rs, WriteSide ws, Executor writer, std::shared_ptr<void> owner,
             DoneFunc done, StreamTransform* transform = nullptr, Executor turner = {});
  // The same with a transform, whose writer and (when the pool has room
  // for one) third thread come from `pool` once the stream first moves
  // in bulk: the threads that the fewest other bulk stages run on, the
  // reading thread counted among them. They go back when the copy ends.
  void Start(TcpConn& src, TcpConn& dst, ReadSide rs, WriteSide ws, IoPool& pool, std::shared_ptr<void> owner,
             DoneFunc done, StreamTransform& transform);

  // The copy went on by splicing (read on the sockets' thread, or after
  // the copy ended).
  bool Splicing() const { return splicer_ != nullptr; }

 private:
  struct Ring;
  using Owner = std::shared_ptr<void>;

  // On the reading thread, before the first run of the writer or turner:
  // takes their threads from the pool when they come from one.
  void TakeThreads();

  void ReadRun(Owner owner);
  // What a read's result asks of the run: go on with the bytes, read
  // again, or stop (the copy ended or waits for the source).
  enum class ReadStep { kBytes, kAgain, kStop };
  ReadStep AfterRead(ssize_t n, Owner& owner, bool staged = false);
  // Everything is idle: the reader may turn and write on its own.
  bool Solo() const;
  // One read of raw bytes for the third thread.
  ReadStep ReadStaged(Owner& owner, size_t& moved);
  void WakeTurner(Owner& owner);
  void TurnRun(Owner owner);
  // The source ended: the writer drains the ring and ends the copy.
  void EndOfSource(Owner& owner);
  void WaitReadable(Owner owner);
  // Writes what one read brought in on the reading thread: the bytes sent
  // (0 when the socket is full), or minus the error number.
  ssize_t WriteInline(iovec* iov, int count);
  // Publishes the slots up to `new_head`, waking an idle writer `now` or
  // once enough of them wait.
  void Publish(uint64_t new_head, bool now, Owner& owner);
  void WakeWriter(Owner& owner);
  // Runs the writer, whose flag the caller has just raised.
  void StartWriter(Owner& owner);
  void ReleaseIdleBuffers();
  // A plain copy's stages go back to the pool.
  void GiveThreadsBack();
  void WriteRun(Owner owner);
  void WaitWritable(Owner owner);
  void FinishFromWriter(Error err, Owner owner);
  void Finish(Error err, Owner owner);
  // Finish for an owner held by the caller.
  void Conclude(Error err, void* owner);
  // With the ring empty and the writer idle: the rest of the copy splices.
  void SpliceRest(Owner owner);
  static void OnSpliced(SpliceCopier& splicer, void* self, Error err);

  TcpConn* src_ = nullptr;
  TcpConn* dst_ = nullptr;
  ReadSide rs_;
  WriteSide ws_;
  Executor reader_;
  Executor writer_;
  // The pool the later stages' threads come from, and whether they have
  // been taken (reader's own until then).
  IoPool* pool_ = nullptr;
  bool taken_ = false;
  // A plain bulk stream that shares its reading thread splices once its
  // ring is empty; the splicer carries the copy from then on and ends it
  // for the owner it was given.
  bool splice_ = false;
  // A plain copy counts its reading and writing threads as bulk stages
  // while it moves bulk on both.
  bool holding_ = false;
  std::unique_ptr<SpliceCopier> splicer_;
  void* spliced_owner_ = nullptr;
  DoneFunc done_ = nullptr;
  std::unique_ptr<Ring> ring_;
  StreamTransform* transform_ = nullptr;
  // The transform's last read did not fill its input space.
  bool transform_read_short_ = false;
  // The writer's duplicate of the destination descriptor.
  int writer_fd_ = -1;
  // Slots published by the reader and slots the writer has sent.
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  // Bytes of the slot at tail_ already sent (writer's own).
  size_t sent_in_slot_ = 0;
  std::atomic<bool> writer_active_{false};
  std::atomic<bool> reader_parked_{false};
  std::atomic<bool> reader_waiting_{false};
  // The source ended cleanly; the writer drains and finishes.
  std::atomic<bool> ended_{false};
  std::atomic<bool> finished_{false};

  // The third thread's stage. Raw slots the reader has published and (for
  // a transform that does not turn in place) the ones the turner has used
  // up; an in-place transform turns the writer's own slots, up to head_.
  bool staged_ = false;
  Executor turner_;
  std::unique_ptr<Ring> raw_;
  size_t raw_off_ = 0;  // bytes of the raw slot at read_tail_ used (turner's own)
  std::atomic<uint64_t> read_head_{0};
  std::atomic<uint64_t> read_tail_{0};
  std::atomic<bool> turner_active_{false};
  std::atomic<bool> turner_parked_{false};
  // The source ended while the stage was in use; the turner ends the copy.
  std::atomic<bool> read_ended_{false};
};

}  // namespace quorlane::network
