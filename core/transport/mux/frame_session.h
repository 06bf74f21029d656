// The smux and yamux sessions: one reader and one writer coroutine on the
// connection's executor. The writer gathers whatever streams have to send
// into one vectored write (headers from a fixed arena, payloads straight
// from the writers' spans), so the frame loop copies and allocates nothing.
#pragma once

#include <array>
#include <vector>

#include "core/transport/mux/session_base.h"

namespace quorlane::mux {

class FrameSession final : public SessionBase, public std::enable_shared_from_this<FrameSession> {
 public:
  FrameSession(network::ConnPtr conn, Protocol protocol, bool client, KeepAlive keep_alive,
               uint8_t smux_version = kSmuxVersion);

  void Start() override;
  Result<StreamPtr> Open(std::span<const std::byte> head) override;
  void Close() override;

  void MarkDirty(Stream& stream) override;
  void Consumed(Stream& stream, size_t n) override;
  void Forget(Stream& stream) override;
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  network::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  static constexpr size_t kBatchFrames = 64;
  static constexpr uint32_t kLastId = 0xFFFFFFF0u;

  bool IdsLeft() const override { return next_id_ <= kLastId; }
  void PingLocked() override;
  void ExpireLocked(Error err) override { CloseLocked(std::move(err)); }
  network::Task<void> ReadLoop();
  network::Task<void> WriteLoop();
  // Handles one header with the lock held; returns the stream that gets
  // the frame's data (null: the data is dropped) or an error that ends
  // the session.
  Result<StreamPtr> Handle(const Header& h);
  // Fills the batch from the control queue and the dirty streams.
  void BuildBatch();
  size_t PutHeader(std::byte* out, const Header& h) const;
  void CloseLocked(Error err);
  void Queue(const Header& h);

  // smux version 1 has no windows: what the peer sends is held back by
  // not reading the connection while the stream it is for (or all
  // streams together) holds too much unread.
  bool Unwindowed() const { return smux_version_ == kSmuxVersion1; }
  bool HoldsTooMuch(const StreamPtr& target, size_t n) const;

  network::ConnPtr conn_;
  Protocol protocol_;
  bool client_;
  KeepAlive keep_alive_;
  uint8_t smux_version_;
  size_t unread_ = 0;  // version 1: delivered and not yet read, over all streams
  Waiter reader_waiter_;
  uint32_t next_id_;
  uint32_t ping_value_ = 0;
  std::vector<StreamPtr> dirty_;
  std::vector<Header> control_;

  // The writer's batch, reused.
  std::array<std::array<std::byte, kMaxHeader>, kBatchFrames> arena_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::vector<StreamPtr> flights_;
  // Built into the next dirty list; then, until the batch is written, the
  // streams it served.
  std::vector<StreamPtr> still_dirty_;
};

// A smux or yamux session.
SessionPtr NewFrameSession(network::ConnPtr conn, Protocol protocol, bool client, KeepAlive keep_alive);
// The server of an smux version 1 session (trojan-go's multiplexed
// connection), without keep-alive.
SessionPtr NewSmuxV1Server(network::ConnPtr conn);

}  // namespace quorlane::mux
