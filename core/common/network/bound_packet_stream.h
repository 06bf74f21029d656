// A packet connection's flow to one destination seen as a stream: each
// write is one datagram, each read returns one datagram (cut to the
// reader's span).
#pragma once

#include "core/common/network/conn.h"

namespace quorlane::network {

class BoundPacketStream final : public Conn {
 public:
  // `headroom`: what the packet connection's writer wants in front of a payload.
  BoundPacketStream(PacketConnPtr conn, Socksaddr destination, size_t headroom)
      : conn_(std::move(conn)), destination_(std::move(destination)), headroom_(headroom) {}

  Task<Result<size_t>> Read(std::span<std::byte> out) override;
  Task<Error> Write(std::span<const std::byte> data) override;
  Task<Error> WaitReadable() override { return conn_->WaitReadable(); }
  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return destination_; }
  Error SetReadDeadline(TimePoint at) override { return conn_->SetReadDeadline(at); }
  Error SetWriteDeadline(TimePoint at) override { return conn_->SetWriteDeadline(at); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  PacketConnPtr conn_;
  Socksaddr destination_;
  size_t headroom_;
};

}  // namespace quorlane::network
