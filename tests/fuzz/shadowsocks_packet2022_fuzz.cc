// The 2022 edition's datagram readers: a raw datagram through the server's
// separate- and identity-header openers, the ChaCha20 opener, a session's
// opener and a client's; and a body taken from the input, sealed as a
// client would, through a server session's opener and a relay's rewrite.
// Every result must lie inside the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/protocol/shadowsocks/wire/header2022.h"
#include "core/protocol/shadowsocks/wire/packet2022.h"

namespace {

using namespace quorlane;
using namespace quorlane::shadowsocks;

// A fixed clock, so that the fuzzer can reach past the timestamp check.
WallClock Fixed() {
  return [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); };
}

const MethodPtr& Key(bool xchacha) {
  static const MethodPtr kAes = *Method::NewServer2022("2022-blake3-aes-128-gcm", "MDEyMzQ1Njc4OWFiY2RlZg==", Fixed());
  static const MethodPtr kXChaCha = *Method::NewServer2022(
      "2022-blake3-chacha20-poly1305", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", Fixed());
  return xchacha ? kXChaCha : kAes;
}

network::Buffer Hold(std::span<const std::byte> in) {
  network::Buffer buffer = network::Buffer::Get(in.size() + 128);
  buffer.Reset(64);
  std::memcpy(buffer.FreeSpace().data(), in.data(), in.size());
  buffer.Extend(in.size());
  return buffer;
}

void CheckInside(const network::Buffer& buffer, const std::byte* begin, const std::byte* end) {
  if (buffer.Data() < begin || buffer.Data() + buffer.Len() > end) std::abort();
}

void Raw(std::span<const std::byte> in) {
  for (bool xchacha : {false, true}) {
    const MethodPtr& key = Key(xchacha);
    network::Buffer buffer = Hold(in);
    const std::byte* begin = buffer.Data();
    const std::byte* end = begin + buffer.Len();
    SeparateHeader header;
    if (xchacha) {
      auto opened = OpenXChaChaPacket(*key, buffer);
      if (!opened) continue;
      header = *opened;
    } else {
      if (buffer.Len() < kSeparateHeaderSize + kIdentityHeaderSize) continue;
      PacketHeaderOpener opener(key);
      header = opener.OpenHeader(buffer);
      (void)opener.OpenIdentity(buffer, header);
    }
    ServerSession2022 session(key, header.session);
    if (session.Open(buffer, header, 0)) CheckInside(buffer, begin, end);
  }
  // A client's reader of replies.
  ClientSession2022 client(*Method::New("2022-blake3-aes-128-gcm", "MDEyMzQ1Njc4OWFiY2RlZg==", Fixed()));
  network::Buffer reply = Hold(in);
  const std::byte* begin = reply.Data();
  const std::byte* end = begin + reply.Len();
  if (client.Open(reply)) CheckInside(reply, begin, end);
}

// The input is the plain body of a client datagram of session 1, packet 0.
void SealedBody(std::span<const std::byte> in) {
  const MethodPtr& key = Key(false);
  network::Buffer buffer = Hold(in);
  std::byte plain[kSeparateHeaderSize] = {};
  plain[7] = std::byte{1};
  AeadCipher sealer;
  sealer.Init(*key, std::span(plain).first(8), true);
  sealer.SetNonce(std::span(plain).subspan(4));
  sealer.Seal(buffer.Data(), buffer.Len(), buffer.Data());
  buffer.Extend(kTagSize);
  BlockCipher header_sealer;
  header_sealer.Init(key->Key(), true);
  header_sealer.Apply(plain, buffer.ExtendHeader(kSeparateHeaderSize).data());
  network::Buffer relayed = network::Buffer::Copy(buffer.Bytes(), 64);
  const std::byte* begin = buffer.Data();
  const std::byte* end = begin + buffer.Len();
  PacketHeaderOpener opener(key);
  SeparateHeader header = opener.OpenHeader(buffer);
  if (header.session != 1 || header.packet != 0) std::abort();
  ServerSession2022 session(key, header.session);
  if (session.Open(buffer, header, 0)) CheckInside(buffer, begin, end);
  RelaySession2022 relay(*key);
  begin = relayed.Data();
  end = begin + relayed.Len();
  if (relay.Forward(relayed, header)) CheckInside(relayed, begin, end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  Raw(in);
  SealedBody(in);
  return 0;
}
