/*
 * Seals and opens a UDP datagram laid out as salt, address, payload and tag, working in place
 * where the buffer allows. Sealing builds the front backwards, address first and then salt;
 * opening strips the same parts from the outside in. With the none method the cipher steps drop
 * out and only the address is added or removed.
 */
#include "core/transport/shadowsocks/packet.h"

#include <openssl/rand.h>

#include "core/common/error.h"
#include "core/common/socks/protocol.h"

namespace quorlane::shadowsocks {

size_t PacketHeadroom(const Method& method) { return method.SaltSize() + socks::kMaxAddressLength; }

Result<network::Buffer*> SealPacket(const Method& method, AeadCipher& sealer, const network::Socksaddr& address,
                                    network::Buffer& buffer, network::Buffer& room) {
  size_t header = socks::AddressLength(address);
  if (header == 0) return Error::New("fqdn too long");
  size_t salt = method.SaltSize();
  size_t tail = method.IsNone() ? 0 : kTagSize;
  network::Buffer* out = &buffer;
  // Copies only when space is lacking in front or behind: a 32-byte salt and a 7-byte address need
  // 39 free bytes before the payload. The result then points into `room`, so the caller keeps both
  // buffers alive while using it.
  if (buffer.Start() < salt + header || buffer.FreeSpace().size() < tail) {
    room = network::Buffer::Copy(buffer.Bytes(), salt + header);
    if (room.FreeSpace().size() < tail) return Error::New("packet too large");
    out = &room;
  }
  socks::PutAddress(out->ExtendHeader(header).data(), address);
  if (!method.IsNone()) {
    size_t plain = out->Len();
    auto salt_bytes = out->ExtendHeader(salt);
    RAND_bytes(reinterpret_cast<unsigned char*>(salt_bytes.data()), static_cast<int>(salt));
    sealer.Init(method, salt_bytes, true);
    sealer.Seal(out->Data() + salt, plain, out->Data() + salt);
    out->Extend(kTagSize);
  }
  return out;
}

Result<network::Socksaddr> OpenPacket(const Method& method, AeadCipher& opener, network::Buffer& buffer) {
  if (!method.IsNone()) {
    size_t salt = method.SaltSize();
    if (buffer.Len() < salt + kTagSize) return Error::New("short packet");
    size_t sealed = buffer.Len() - salt;
    opener.Init(method, buffer.Bytes().first(salt), false);
    if (!opener.Open(buffer.Data() + salt, sealed, buffer.Data() + salt)) return Error::New("bad packet");
    buffer.Advance(salt);
    buffer.Truncate(sealed - kTagSize);
  }
  size_t consumed = 0;
  auto address = socks::ParseAddress(buffer.Bytes(), consumed);
  if (!address) return address.error();
  buffer.Advance(consumed);
  return *address;
}

}  // namespace quorlane::shadowsocks
