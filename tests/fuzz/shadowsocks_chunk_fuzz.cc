// Feeds the Shadowsocks stream reader a stream built from the input: sealed
// length fields of any value, sealed payloads, raw bytes that break the
// framing, all handed over in pieces of an input-chosen size, with an
// output buffer of an input-chosen size for payloads that fit it. Every
// step must stay inside the bytes it was given, ask for more only when it
// needs more, and return payloads that lie inside its input or, when they
// fit, at the start of the output buffer. What the reader says it needs
// before a step (the third thread sizes its copies by it) must be what the
// step then asks for, and a payload it announces must be the one it opens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/protocol/shadowsocks/wire/chunk.h"

namespace {

using namespace quorlane::shadowsocks;

const MethodPtr& MethodFor(uint8_t choice) {
  static const MethodPtr kMethods[] = {*Method::New("aes-128-gcm", "fuzz"),
                                       *Method::New("chacha20-ietf-poly1305", "fuzz")};
  return kMethods[choice & 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const MethodPtr& method = MethodFor(data[0]);
  size_t piece = 1 + data[1] % 64;
  std::vector<std::byte> into(static_cast<size_t>(data[1] >> 6) * 100);
  std::span<const uint8_t> in(data + 2, size - 2);

  std::vector<std::byte> stream(method->SaltSize(), std::byte{1});
  AeadCipher sealer;
  sealer.Init(*method, stream, true);
  while (in.size() >= 2) {
    uint8_t op = in[0] % 3;
    size_t n = in[1];
    in = in.subspan(2);
    n = std::min(n, in.size());
    size_t at = stream.size();
    if (op == 0 && n >= 2) {  // a sealed length field of any value
      stream.resize(at + kLengthChunkSize);
      sealer.Seal(reinterpret_cast<const std::byte*>(in.data()), 2, stream.data() + at);
    } else if (op == 1 && n > 0) {  // a sealed payload
      stream.resize(at + n + kTagSize);
      sealer.Seal(reinterpret_cast<const std::byte*>(in.data()), n, stream.data() + at);
    } else {  // raw bytes
      auto raw = reinterpret_cast<const std::byte*>(in.data());
      stream.insert(stream.end(), raw, raw + n);
    }
    in = in.subspan(n);
  }

  ChunkReader reader(method);
  size_t from = 0, to = 0;
  for (;;) {
    std::span<std::byte> held(stream.data() + from, to - from);
    size_t need = reader.Need();
    size_t announced = reader.NextPayload();
    if (announced > method->MaxChunk() || (announced > 0 && need != announced + kTagSize)) std::abort();
    auto step = reader.Next(held, into);
    if (!step) break;
    if (step->consumed > 0) {
      if (step->consumed > held.size() || step->consumed != need) std::abort();
      const auto& p = step->payload;
      if (announced > 0 && p.size() != announced) std::abort();
      bool in_output = !p.empty() && p.data() == into.data();
      if (in_output && p.size() > into.size()) std::abort();
      if (!p.empty() && !in_output &&
          (p.size() <= into.size() || p.data() < held.data() || p.data() + p.size() > held.data() + held.size()))
        std::abort();
      from += step->consumed;
      continue;
    }
    if (step->need <= held.size() || step->need != need) std::abort();
    if (to == stream.size()) break;
    to = std::min(stream.size(), to + piece);
  }
  return 0;
}
