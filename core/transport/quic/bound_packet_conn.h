// A connected datagram stream (what a dialer returns for "udp") seen as a
// packet connection bound to its one peer: every datagram goes to the
// peer whatever destination a writer names, and every datagram read is
// reported as coming from `peer`. QUIC runs over it so a detour works.
#pragma once

#include "core/common/network/conn.h"

namespace quorlane::quic {

class BoundPacketConn final : public network::PacketConn {
 public:
  BoundPacketConn(network::ConnPtr conn, network::Socksaddr peer) : conn_(std::move(conn)), peer_(std::move(peer)) {}

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override {
    auto n = co_await conn_->Read(buffer.FreeSpace());
    if (!n) co_return n.error();
    buffer.Extend(*n);
    co_return peer_;
  }
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr&) override {
    co_return co_await conn_->Write(buffer.Bytes());
  }
  Error Close() override { return conn_->Close(); }
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(network::TimePoint at) override { return conn_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return conn_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  network::ConnPtr conn_;
  network::Socksaddr peer_;
};

}  // namespace quorlane::quic
