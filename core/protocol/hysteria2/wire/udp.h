// One UDP session of a Hysteria2 connection as a packet connection: the
// peer's messages of the session, reassembled, are read from it; written
// datagrams leave as messages of the session, fragmented to fit the
// connection's datagrams. Both ends use it: the client names the
// destination of each datagram, the server the source of each reply.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "core/common/network/conn.h"
#include "core/protocol/hysteria2/wire/codec.h"
#include "core/transport/quic/connection.h"
#include "core/transport/quic/packet_inbox.h"

namespace quorlane::hysteria2 {

class UDPFlow final : public network::PacketConn {
 public:
  // `on_close` runs on the connection's executor when the flow ends;
  // `idle` ends a flow that nothing crossed for that long (0: never).
  UDPFlow(quic::ConnectionPtr conn, uint32_t session_id, std::function<void(uint32_t)> on_close,
          std::chrono::nanoseconds idle);
  ~UDPFlow() override;

  // A message of this session from the peer (on the connection's executor).
  void Deliver(const UDPMessage& m);
  uint32_t SessionID() const { return id_; }

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(network::TimePoint at) override;
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  network::Task<Result<network::Socksaddr>> ReadHere(network::Buffer& buffer);
  network::Task<Error> WriteHere(std::span<const std::byte> payload, std::string address);
  void CloseHere();

  quic::ConnectionPtr conn_;
  uint32_t id_;
  std::function<void(uint32_t)> on_close_;
  Defragger defragger_;
  quic::PacketInbox inbox_;
  uint16_t next_packet_ = 0;
  std::vector<std::byte> scratch_;  // one message being written, kept between writes
};
using UDPFlowPtr = std::shared_ptr<UDPFlow>;

// Unread datagrams a flow keeps; more are dropped, as the network might.
inline constexpr size_t kFlowQueue = 256;

}  // namespace quorlane::hysteria2
