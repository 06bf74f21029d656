/*
 * Turns a payload and its address into one datagram and back, working inside the caller's buffer
 * where it can. Sealing secures room on both sides of the payload, prepends the address and then
 * the salt, and encrypts in place; opening undoes this in reverse order and leaves just the
 * payload. The ciphers are initialised anew for each datagram, so datagrams may arrive in any
 * order.
 */
#include "core/protocol/shadowsocks/wire/packet.h"

#include <openssl/rand.h>

#include "core/common/error.h"
#include "core/common/socks/address.h"

namespace quorlane::shadowsocks {

size_t PacketHeadroom(const Method& method) { return method.SaltSize() + socks::kMaxAddressLength; }

Result<network::Buffer*> RoomFor(network::Buffer& buffer, size_t front, size_t tail, network::Buffer& room) {
  if (buffer.Start() >= front && buffer.FreeSpace().size() >= tail) return &buffer;
  room = network::Buffer::Copy(buffer.Bytes(), front);
  // The copy is asked for with `front` bytes of headroom, so only the tail is checked again.
  if (room.FreeSpace().size() < tail) return Error::New("packet too large");
  return &room;
}

Result<network::Buffer*> SealPacket(const Method& method, PacketCipher& sealer, const network::Socksaddr& address,
                                    network::Buffer& buffer, network::Buffer& room) {
  size_t header = socks::AddressLength(address);
  if (header == 0) return Error::New("fqdn too long");
  size_t salt = method.SaltSize();
  size_t tail = method.Kind() == MethodKind::kAead ? kTagSize : 0;
  auto room_for = RoomFor(buffer, salt + header, tail, room);
  if (!room_for) return room_for.error();
  network::Buffer* out = *room_for;
  socks::PutAddress(out->ExtendHeader(header).data(), address);
  if (!method.IsNone()) {
    // Taken before the salt goes in front, so it counts address and payload only. A 7-byte IPv4
    // address, 100 bytes of payload and a 16-byte salt give 107 here and a datagram of 139 with
    // the tag.
    size_t plain = out->Len();
    auto salt_bytes = out->ExtendHeader(salt);
    RAND_bytes(reinterpret_cast<unsigned char*>(salt_bytes.data()), static_cast<int>(salt));
    if (method.IsStream()) {
      sealer.stream.Init(method, salt_bytes, true);
      sealer.stream.Apply(out->Data() + salt, plain, out->Data() + salt);
    } else {
      sealer.aead.Init(method, salt_bytes, true);
      sealer.aead.Seal(out->Data() + salt, plain, out->Data() + salt);
      // Seal has already written the tag behind the text, in the tail RoomFor secured; this only
      // counts it in the length.
      out->Extend(kTagSize);
    }
  }
  return out;
}

Result<network::Socksaddr> OpenPacket(const Method& method, PacketCipher& opener, network::Buffer& buffer) {
  if (method.IsStream()) {
    size_t iv = method.SaltSize();
    if (buffer.Len() < iv) return Error::New("short packet");
    opener.stream.Init(method, buffer.Bytes().first(iv), false);
    opener.stream.Apply(buffer.Data() + iv, buffer.Len() - iv, buffer.Data() + iv);
    buffer.Advance(iv);
  } else if (!method.IsNone()) {
    size_t salt = method.SaltSize();
    if (buffer.Len() < salt + kTagSize) return Error::New("short packet");
    size_t sealed = buffer.Len() - salt;
    opener.aead.Init(method, buffer.Bytes().first(salt), false);
    if (!opener.aead.Open(buffer.Data() + salt, sealed, buffer.Data() + salt)) return Error::New("bad packet");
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
