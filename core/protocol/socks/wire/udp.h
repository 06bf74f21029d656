// SOCKS5 UDP relay datagrams: each datagram carries a header of two
// reserved bytes, a fragment number and the SOCKS5 address of the far end.
// Fragmented datagrams (fragment number other than 0) are dropped.
#pragma once

#include <memory>

#include "core/common/network/conn.h"

namespace quorlane::socks {

// Client side of an association: datagrams go to the server's relay with
// the destination in their header; replies name their source there. The
// association lives as long as its control connection, which closes with it.
network::PacketConnPtr NewAssociatePacketConn(network::PacketConnPtr udp, network::ConnPtr control,
                                              network::Socksaddr relay);

// Server side: datagrams come from the client (only from its IP address, and
// from `client_port` when that is not 0); the first client endpoint that
// sends is the one replies go to.
class ServerPacketConn final : public network::WrapperPacketConn {
 public:
  ServerPacketConn(network::PacketConnPtr udp, network::Socksaddr::Address client_ip, uint16_t client_port);

  // Reads the next valid datagram from the client; returns its destination.
  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  // Sends `buffer` to the client with `destination` (the far end) as its
  // header's address.
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;

 private:
  network::Socksaddr::Address client_ip_;
  uint16_t client_port_;
  network::Socksaddr client_;
};

// Strips the header of a relay datagram in `buffer`; its address. Errors
// for a short or fragmented datagram.
Result<network::Socksaddr> StripHeader(network::Buffer& buffer);
// Puts the header naming `addr` in front of the data, moving the data when
// the headroom is too small.
Error PrependHeader(network::Buffer& buffer, const network::Socksaddr& addr);

// A packet connection used as a stream: each write is one datagram to
// `destination`, each read one datagram from anywhere.
network::ConnPtr NewPacketStreamConn(network::PacketConnPtr conn, network::Socksaddr destination);

}  // namespace quorlane::socks
