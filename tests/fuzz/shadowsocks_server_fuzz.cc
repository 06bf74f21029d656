// The Shadowsocks server's readers of client input: a datagram, sealed
// from the input or taken raw, opened and its address parsed; a stream's
// first chunk, sealed from the input, opened and its request address
// parsed as the server does; and the 2022 edition's fixed and variable
// headers. Every result must lie inside the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/common/socks/address.h"
#include "core/protocol/shadowsocks/wire/chunk.h"
#include "core/protocol/shadowsocks/wire/header2022.h"
#include "core/protocol/shadowsocks/wire/packet.h"

namespace {

using namespace quorlane;
using namespace quorlane::shadowsocks;

const MethodPtr& MethodFor(uint8_t choice) {
  static const MethodPtr kMethods[] = {*Method::New("none", ""), *Method::New("aes-128-gcm", "fuzz"),
                                       *Method::New("chacha20-ietf-poly1305", "fuzz"),
                                       *Method::New("xchacha20-ietf-poly1305", "fuzz"),
                                       *Method::New("aes-128-ctr", "fuzz")};
  return kMethods[choice % 5];
}

void Datagram(const Method& method, bool sealed, std::span<const std::byte> in) {
  network::Buffer buffer = network::Buffer::Get(in.size() + kMaxKeySize + kTagSize + 64);
  buffer.Reset(kMaxKeySize);
  std::memcpy(buffer.FreeSpace().data(), in.data(), in.size());
  buffer.Extend(in.size());
  PacketCipher cipher;
  if (sealed && !method.IsNone()) {
    // The input is the plaintext: salt in front, sealed in place.
    auto salt = buffer.ExtendHeader(method.SaltSize());
    std::memset(salt.data(), 7, salt.size());
    size_t plain = buffer.Len() - salt.size();
    if (method.IsStream()) {
      cipher.stream.Init(method, salt, true);
      cipher.stream.Apply(buffer.Data() + salt.size(), plain, buffer.Data() + salt.size());
    } else {
      cipher.aead.Init(method, salt, true);
      cipher.aead.Seal(buffer.Data() + salt.size(), plain, buffer.Data() + salt.size());
      buffer.Extend(kTagSize);
    }
  }
  const std::byte* begin = buffer.Data();
  const std::byte* end = begin + buffer.Len();
  auto from = OpenPacket(method, cipher, buffer);
  if (from && (buffer.Data() < begin || buffer.Data() + buffer.Len() > end)) std::abort();
}

void FirstChunk(const MethodPtr& method, std::span<const std::byte> in) {
  if (method->Kind() != MethodKind::kAead || in.empty()) return;
  size_t n = std::min(in.size(), kMaxChunkPayload);
  std::vector<std::byte> stream(method->SaltSize() + SealedSize(n), std::byte{9});
  AeadCipher sealer;
  sealer.Init(*method, std::span(stream).first(method->SaltSize()), true);
  SealChunks(sealer, in.first(n), stream.data() + method->SaltSize());
  ChunkReader reader(method);
  std::span<std::byte> held(stream);
  for (;;) {
    auto step = reader.Next(held);
    if (!step || step->consumed == 0) std::abort();  // a whole chunk was given
    held = held.subspan(step->consumed);
    if (step->payload.empty()) continue;
    size_t consumed = 0;
    auto address = socks::ParseAddress(step->payload, consumed);
    if (address && consumed > step->payload.size()) std::abort();
    return;
  }
}

void Headers2022(std::span<const std::byte> in) {
  if (in.size() >= kRequestHeaderSize) (void)CheckRequestHeader(in.first(kRequestHeaderSize), MethodFor(1)->UnixNow());
  auto request = ParseVariableHeader(in);
  if (request && (request->payload.data() < in.data() || request->payload.data() + request->payload.size() >
                                                              in.data() + in.size()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const MethodPtr& method = MethodFor(data[0] & 0x7F);
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  Datagram(*method, (data[0] & 0x80) == 0, in);
  FirstChunk(method, in);
  Headers2022(in);
  return 0;
}
