// One UDP session of a QUIC connection as a packet connection, for the
// protocols that relay UDP over DATAGRAM frames: the peer's fragments of
// the session, reassembled, are read from it; written datagrams leave as
// fragments of the session, sized to fit the connection's datagrams and
// framed by the protocol's header. Both ends use it: the client names the
// destination of each datagram, the server the source of each reply.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include "core/common/network/conn.h"
#include "core/transport/quic/connection.h"
#include "core/transport/quic/fragments.h"
#include "core/transport/quic/packet_inbox.h"

namespace quorlane::quic {

// A protocol's header in front of each fragment.
class FlowFraming {
 public:
  virtual ~FlowFraming() = default;
  // 0 when the header cannot carry `address`.
  virtual size_t HeaderSize(const network::Socksaddr& address) const = 0;
  // Writes the header of `f` (HeaderSize bytes) at the front of `out`.
  virtual void PutHeader(std::span<std::byte> out, uint32_t session, const Fragment& f,
                         const network::Socksaddr& address) const = 0;
};

class DatagramFlow final : public network::PacketConn {
 public:
  // `framing` outlives the flow; `on_close` runs on the connection's
  // executor when the flow ends; `idle` ends a flow that nothing crossed
  // for that long (0: never).
  DatagramFlow(ConnectionPtr conn, uint32_t session_id, const FlowFraming& framing,
               std::function<void(uint32_t)> on_close, std::chrono::nanoseconds idle);
  ~DatagramFlow() override;

  // A fragment of this session from the peer, with the address it names
  // (on the connection's executor).
  void Deliver(const Fragment& f, const network::Socksaddr& address);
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
  network::Task<Error> WriteHere(std::span<const std::byte> payload, network::Socksaddr address);
  void CloseHere();

  ConnectionPtr conn_;
  uint32_t id_;
  const FlowFraming& framing_;
  std::function<void(uint32_t)> on_close_;
  Defragger defragger_;
  PacketInbox inbox_;
  uint16_t next_packet_ = 0;
  std::vector<std::byte> scratch_;  // one message being written, kept between writes
};
using DatagramFlowPtr = std::shared_ptr<DatagramFlow>;

// Unread datagrams a flow keeps; more are dropped, as the network might.
inline constexpr size_t kFlowQueue = 256;

}  // namespace quorlane::quic
