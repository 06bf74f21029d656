// The server session behind Serve: one reader on the carrying stream that
// hands each frame's data to its sub-connection, writers that take turns
// on the stream frame by frame, and a small task that sends the End frames
// of sub-connections closed from any thread. Mux.Cool has no flow control:
// a stream sub-connection whose reader stops holds at most one queue of
// data, and then the reader stops reading the carrying stream.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/common/network/buffered_conn.h"
#include "core/transport/mux/recv_queue.h"
#include "core/transport/mux/waiter.h"
#include "core/transport/muxcool/frame.h"
#include "core/transport/muxcool/server.h"

namespace quorlane::muxcool {

class ServerSession;

// Sub-connections open at once; a New frame beyond them is answered with
// an End frame.
inline constexpr size_t kMaxSubConnections = 1024;
// Stream data one frame of ours carries.
inline constexpr size_t kWriteChunk = 16 * 1024;
// Datagrams a UDP sub-connection holds for its reader; more are dropped.
inline constexpr size_t kMaxQueuedDatagrams = 128;

// What both kinds of sub-connection keep, guarded by the session's mutex.
struct SubState {
  uint16_t id = 0;
  bool closed = false;      // closed here
  bool end_sent = false;    // our End frame is queued or sent
  bool remote_end = false;  // the peer's End frame came
  Error error;              // the session ended with it
  mux::Waiter reader;
  network::TimePoint deadline = network::kNoDeadline;
  std::optional<boost::asio::steady_timer> timer;
  uint64_t generation = 0;
};

class SubStream final : public network::Conn {
 public:
  SubStream(std::shared_ptr<ServerSession> session, uint16_t id, network::Socksaddr target);
  ~SubStream() override;

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override;
  network::Socksaddr RemoteAddr() const override;
  Error SetReadDeadline(network::TimePoint at) override;
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override;
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;

  // The session's side, with its mutex held.
  SubState& State() { return state_; }
  mux::RecvQueue& Queue() { return queue_; }

 private:
  std::shared_ptr<ServerSession> session_;
  network::Socksaddr target_;
  SubState state_;
  mux::RecvQueue queue_;
};

class SubPackets final : public network::PacketConn {
 public:
  // `xudp`: replies carry their source address.
  SubPackets(std::shared_ptr<ServerSession> session, uint16_t id, network::Socksaddr target, bool xudp);
  ~SubPackets() override;

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override;
  Error SetReadDeadline(network::TimePoint at) override;
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override;

  // The client ended this flow with its End frame (rather than the
  // session ending under it).
  bool EndedByPeer() const;

  // The session's side, with its mutex held: queues a datagram from `source`.
  void Deliver(std::span<const std::byte> data, const network::Socksaddr& source);
  SubState& State() { return state_; }

 private:
  struct Datagram {
    network::Buffer data;
    network::Socksaddr source;
  };
  std::shared_ptr<ServerSession> session_;
  network::Socksaddr target_;
  bool xudp_;
  SubState state_;
  std::deque<Datagram> queue_;
};

class ServerSession final : public std::enable_shared_from_this<ServerSession> {
 public:
  ServerSession(network::ConnPtr conn, XudpScope xudp);

  network::Task<Error> Run(network::TaskGroup& tasks, SubHandler handler);

  // For the sub-connections.
  // Sends one frame of `meta` with `data` (when it has the data option),
  // in turn with the other writers.
  network::Task<Error> WriteFrame(const Metadata& meta, std::span<const std::byte> data);
  // Marks `state` closed, queues its End frame unless sent and forgets it.
  void CloseSub(SubState& state);
  // Queues the End frame of `state` unless sent (mutex held).
  void QueueEndLocked(SubState& state);
  // Waits, with `lock` held on entry and on return, until the reader of
  // `state` is woken: data, an end, a close or its deadline.
  network::Task<Error> WaitReader(std::unique_lock<std::mutex>& lock, SubState& state, std::shared_ptr<void> owner);
  // A stream's reader took data: the session's reader may go on.
  void TookLocked(SubStream& stream);
  network::Socksaddr LocalAddr() const { return conn_->LocalAddr(); }
  network::Socksaddr RemoteAddr() const { return conn_->RemoteAddr(); }
  network::Executor GetExecutor() const { return conn_->GetExecutor(); }

  std::mutex mu;

 private:
  struct Entry {
    std::shared_ptr<SubStream> stream;
    std::shared_ptr<SubPackets> packets;
    SubState* State() const { return stream ? &stream->State() : &packets->State(); }
  };

  network::Task<Error> ReadFrames(network::TaskGroup& tasks, const SubHandler& handler);
  network::Task<Error> Deliver(const Metadata& meta, std::span<const std::byte> data);
  void Open(const Metadata& meta, std::span<const std::byte> data, network::TaskGroup& tasks,
            const SubHandler& handler);
  network::Task<void> SendEnds();
  network::Task<Error> LockWrites();
  void UnlockWrites();
  void Shutdown(Error err);

  std::shared_ptr<network::BufferedConn> conn_;
  XudpScope xudp_;
  // Kept with the session: the sub-connections' tasks run on what it made.
  SubHandler handler_;
  bool closed_ = false;
  Error error_;
  std::unordered_map<uint16_t, Entry> subs_;
  // The reader waits for room in the queue of `blocked_on_`.
  mux::Waiter reader_waiter_;
  std::optional<uint16_t> blocked_on_;
  size_t blocked_need_ = 0;
  // Writers take turns; the waiting ones queue here.
  bool writing_ = false;
  std::deque<mux::Waiter*> write_waiters_;
  std::vector<uint16_t> pending_ends_;
  mux::Waiter ends_waiter_;
  std::vector<std::byte> scratch_;
};

}  // namespace quorlane::muxcool
