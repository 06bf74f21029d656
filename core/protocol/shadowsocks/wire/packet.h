// Shadowsocks datagrams without I/O: a fresh salt, then the sealed address
// and payload (for a stream cipher: a fresh IV, then the enciphered
// address and payload); for "none" the address and payload as they are.
#pragma once

#include "core/common/network/buffer.h"
#include "core/common/network/socksaddr.h"
#include "core/common/result.h"
#include "core/protocol/shadowsocks/wire/method.h"

namespace quorlane::shadowsocks {

// The cipher contexts a datagram may need, made once per socket.
struct PacketCipher {
  AeadCipher aead;
  StreamCipher stream;
};

// What a writer leaves in front of its payload for the header to go in place.
size_t PacketHeadroom(const Method& method);

// The buffer a datagram is sealed in: `buffer` itself when it has `front`
// bytes of headroom and `tail` bytes after its payload, else a copy of the
// payload in `room`; "packet too large" when even that has no room.
Result<network::Buffer*> RoomFor(network::Buffer& buffer, size_t front, size_t tail, network::Buffer& room);

// Seals the payload in `buffer` as one datagram carrying `address`, in
// place when the buffer has room around it, else into `room`. Returns the
// buffer that holds the datagram.
Result<network::Buffer*> SealPacket(const Method& method, PacketCipher& sealer, const network::Socksaddr& address,
                                    network::Buffer& buffer, network::Buffer& room);

// Opens one datagram in place: on success `buffer` holds just the payload
// and the address comes back; a datagram that does not open or parse fails.
Result<network::Socksaddr> OpenPacket(const Method& method, PacketCipher& opener, network::Buffer& buffer);

}  // namespace quorlane::shadowsocks
