// One UDP association of a TUIC connection as a packet connection, at
// either end: the peer's packets of the association, reassembled, are
// read from it; written datagrams leave as packet commands, as QUIC
// datagrams fragmented to fit ("native") or one unidirectional stream per
// packet ("quic"). A client names the destination of each datagram, a
// server the source of each reply.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "core/common/network/conn.h"
#include "core/protocol/tuic/wire/codec.h"
#include "core/transport/quic/connection.h"
#include "core/transport/quic/packet_inbox.h"

namespace quorlane::tuic {

enum class RelayMode { kNative, kQuic };

// The largest packet reassembled; bigger ones are dropped.
inline constexpr size_t kMaxPacketSize = 65535;
// Unread packets an association keeps; more are dropped, as the network might.
inline constexpr size_t kAssociationQueue = 256;

// Reassembles fragmented packets of one association. A few packets may be
// under way at once (datagrams arrive out of order); a new one beyond
// that evicts the oldest.
class Reassembler {
 public:
  // The whole packet once the fragment completes it (valid until the next
  // call), with the address of its first fragment in `from`; null while
  // fragments are missing, or for a malformed fragment.
  const std::vector<std::byte>* Feed(const Command& c, std::span<const std::byte> payload,
                                     network::Socksaddr& from);

 private:
  struct Slot {
    bool used = false;
    uint16_t packet_id = 0;
    uint8_t total = 0;
    uint8_t received = 0;
    size_t bytes = 0;
    uint64_t age = 0;
    network::Socksaddr from;
    std::vector<std::vector<std::byte>> parts;
    std::vector<bool> have;
  };
  static constexpr size_t kSlots = 4;
  std::array<Slot, kSlots> slots_;
  uint64_t clock_ = 0;
  std::vector<std::byte> whole_;
};

class Association final : public network::PacketConn {
 public:
  // `on_close` runs on the connection's executor when the association
  // ends; `idle` ends one that nothing crossed for that long (0: never).
  Association(quic::ConnectionPtr conn, uint16_t assoc_id, RelayMode mode, std::function<void(uint16_t)> on_close,
              std::chrono::nanoseconds idle);
  ~Association() override;

  // A packet command of this association from the peer (on the
  // connection's executor). A server answers in the mode its client used.
  void Deliver(const Command& c, std::span<const std::byte> payload);
  void SetMode(RelayMode mode) { mode_ = mode; }
  uint16_t AssocID() const { return id_; }

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(network::TimePoint at) override;
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return conn_->GetExecutor(); }

  // Ends it from the connection's executor.
  void CloseHere();

 private:
  network::Task<Result<network::Socksaddr>> ReadHere(network::Buffer& buffer);
  network::Task<Error> WriteHere(std::span<const std::byte> payload, network::Socksaddr address);
  network::Task<Error> WriteNative(std::span<const std::byte> payload, const network::Socksaddr& address);
  network::Task<Error> WriteStream(std::span<const std::byte> payload, const network::Socksaddr& address);

  quic::ConnectionPtr conn_;
  uint16_t id_;
  RelayMode mode_;
  std::function<void(uint16_t)> on_close_;
  Reassembler reassembler_;
  quic::PacketInbox inbox_;
  uint16_t next_packet_ = 0;
  std::vector<std::byte> scratch_;  // one command being written, kept between writes
};
using AssociationPtr = std::shared_ptr<Association>;

// How many packet commands `payload_size` bytes take when no datagram may
// exceed `max_datagram`: the first carries `first_header` bytes of
// header, the others `next_header`. 0 when a fragment cannot hold a byte
// or more than 255 would be needed.
size_t FragmentCount(size_t payload_size, size_t first_header, size_t next_header, size_t max_datagram);

}  // namespace quorlane::tuic
