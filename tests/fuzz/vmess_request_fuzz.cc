// Feeds arbitrary bytes to the VMess server's reading of a request and of
// the chunk stream behind it, as the inbound reads them. The first byte
// picks how: as they stand (auth IDs, lengths and legacy headers that do
// not open), or with the rest sealed as a genuine AEAD or legacy header
// around an arbitrary instruction, so the instruction parser and the
// chunk opener see outside input; and whether header protection refuses
// a short first piece. The input arrives in pieces the second byte sizes;
// a decoded request never claims more bytes than were given, and chunk
// lengths stay inside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/protocol/vmess/wire/chunk.h"
#include "core/protocol/vmess/wire/cipher.h"
#include "core/protocol/vmess/wire/header.h"
#include "core/protocol/vmess/wire/server.h"

namespace {

using namespace quorlane::vmess;

constexpr uint64_t kNow = 1700000000;

const Uuid& User() {
  static const Uuid id = ParseUuid("b831381d-6324-4d53-ad4f-8cda48b30811").value();
  return id;
}

// The AEAD header around `instruction` (at most kMaxInstruction bytes).
std::vector<std::byte> Seal(std::span<const std::byte> instruction, uint8_t salt) {
  Key16 cmd = CmdKey(User());
  std::array<std::byte, 4> rand{std::byte{salt}};
  auto id = SealAuthId(cmd, kNow, rand);
  std::array<std::byte, 8> nonce{};
  std::vector<std::byte> out(16 + 18 + 8 + instruction.size() + 16);
  std::memcpy(out.data(), id.data(), 16);
  std::span<const std::byte> ids(id), nonces(nonce);
  Aead length(Aead::Kind::kAes128Gcm, First16(Kdf(cmd, {Label("VMess Header AEAD Key_Length"), ids, nonces})));
  PutBe16(out.data() + 16, static_cast<uint16_t>(instruction.size()));
  length.Seal(First12(Kdf(cmd, {Label("VMess Header AEAD Nonce_Length"), ids, nonces})), ids, out.data() + 16, 2);
  std::memcpy(out.data() + 42, instruction.data(), instruction.size());
  Aead body(Aead::Kind::kAes128Gcm, First16(Kdf(cmd, {Label("VMess Header AEAD Key"), ids, nonces})));
  body.Seal(First12(Kdf(cmd, {Label("VMess Header AEAD Nonce"), ids, nonces})), ids, out.data() + 42,
            instruction.size());
  return out;
}

// The legacy header around `instruction`: the auth of the primary ID at
// kNow, then the instruction in AES-128-CFB.
std::vector<std::byte> SealLegacy(std::span<const std::byte> instruction) {
  Key16 auth = LegacyAuth(User(), kNow);
  std::vector<std::byte> out(auth.begin(), auth.end());
  out.insert(out.end(), instruction.begin(), instruction.end());
  CfbEncrypt(CmdKey(User()), LegacyInstructionIv(kNow), out.data() + auth.size(), instruction.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static Validator* validator = [] {
    auto* v = new Validator([] { return kNow; });
    UserEntry users[] = {{User(), 2}};
    v->SetUsers(users);
    return v;
  }();
  int mode = data[0] % 3;  // as they stand, AEAD, legacy
  bool protect = data[0] & 0x80;
  size_t piece = 1 + data[1] % 64;
  auto rest = std::as_bytes(std::span(data + 2, size - 2));
  std::vector<std::byte> input(rest.begin(), rest.end());
  if (mode != 0) {
    size_t n = std::min<size_t>(static_cast<uint8_t>(rest[0]), rest.size() - 1);
    n = std::min(n, kMaxInstruction);
    auto header = mode == 1 ? Seal(rest.subspan(1, n), data[0]) : SealLegacy(rest.subspan(1, n));
    input = header;
    input.insert(input.end(), rest.begin() + 1 + n, rest.end());
  }
  RequestReader reader(*validator, protect);
  for (size_t have = std::min(piece, input.size());; have = std::min(have + piece, input.size())) {
    auto request = reader.Read(std::span(input).first(have));
    if (!request.ok()) return 0;
    if (*request) {
      if ((*request)->consumed > have) std::abort();
      auto transfer = (*request)->header.command == kCommandUdp ? Transfer::kPacket : Transfer::kStream;
      auto opener = ChunkOpener::New(RequestChunkParams((*request)->header, transfer));
      if (!opener.ok() || opener->Raw()) return 0;
      std::span<std::byte> chunks = std::span(input).subspan((*request)->consumed);
      while (chunks.size() >= opener->SizeField()) {
        auto length = opener->OpenSize(chunks.first(opener->SizeField()));
        if (!length.ok()) return 0;
        chunks = chunks.subspan(opener->SizeField());
        if (*length > chunks.size()) return 0;
        auto body = opener->OpenBody(chunks.first(*length));
        if (!body.ok() || body->empty()) return 0;
        if (body->size() > *length) std::abort();
        chunks = chunks.subspan(*length);
      }
      return 0;
    }
    if (have == input.size()) return 0;
  }
}
