// Replay wrappers: connections that first deliver data already read from
// the client (while sniffing) and then read on from the connection below.
#pragma once

#include <deque>
#include <vector>

#include "core/common/network/conn.h"

namespace quorlane::network {

class ReplayConn : public WrapperConn, public HeldBytes {
 public:
  // `held` in the order it was read; each buffer is released once read.
  ReplayConn(ConnPtr upstream, std::vector<Buffer> held);

  Task<Result<size_t>> Read(std::span<std::byte> out) override;
  Task<Error> WaitReadable() override;
  Buffer TakeHeld() override;

 private:
  // Copies may read the connection below once nothing is held.
  void PublishReadThrough() { layer_.reads_through.store(held_.empty(), std::memory_order_release); }

  std::deque<Buffer> held_;
};

struct HeldPacket {
  Buffer payload;
  Socksaddr destination;
};

class ReplayPacketConn : public WrapperPacketConn {
 public:
  ReplayPacketConn(PacketConnPtr upstream, std::vector<HeldPacket> held);

  Task<Result<Socksaddr>> ReadPacket(Buffer& buffer) override;
  Task<Error> WaitReadable() override;

 private:
  void PublishReadThrough() { layer_.reads_through.store(held_.empty(), std::memory_order_release); }

  std::deque<HeldPacket> held_;
};

}  // namespace quorlane::network
