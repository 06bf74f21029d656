/*
 * Writes and reads the VMess request and response headers, in the AEAD form and in the legacy form
 * built on MD5 and CFB. PutInstruction lays out the plain request, SealAeadRequest or
 * SealLegacyRequest wraps it for the wire, and ParseInstruction reads the plain bytes back. The
 * body key and IV drawn in NewRequestHeader also yield the response keys, so an answer can be
 * opened only with the request it belongs to. Writers return 0 when a header does not fit or
 * cannot be encoded; parsers return an empty optional when they need more bytes and an error when
 * the bytes are wrong.
 */
#include "core/protocol/vmess/wire/header.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "core/protocol/vmess/wire/cipher.h"

namespace quorlane::vmess {
namespace {

// These numbers are not those of SOCKS5, where a domain is 3 and IPv6 is 4, so the two sets must
// not be mixed.
constexpr uint8_t kAddrIPv4 = 1;
constexpr uint8_t kAddrDomain = 2;
constexpr uint8_t kAddrIPv6 = 3;

void Random(std::span<std::byte> out) {
  // Keys and nonces come from here, so a failing generator ends the process rather than leave them
  // predictable.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) std::abort();
}


// Hashes the timestamp written four times over, 32 bytes in all. Both ends must use exactly the
// same timestamp, as one second's difference gives another IV.
Key16 LegacyIv(uint64_t timestamp) {
  std::array<std::byte, 32> four;
  for (int i = 0; i < 4; ++i) PutBe64(four.data() + 8 * i, timestamp);
  return Md5(four);
}

}  // namespace

Result<Security> ResolveSecurity(std::string_view name, bool tls) {
  // An empty name counts as "auto". Inside TLS the payload is already encrypted, so no second
  // cipher is laid over it.
  if (name.empty() || name == "auto") name = tls ? "zero" : "aes-128-gcm";
  if (name == "aes-128-gcm") return Security{kSecurityAes128Gcm, true};
  if (name == "chacha20-poly1305") return Security{kSecurityChacha20Poly1305, true};
  if (name == "aes-128-cfb") return Security{kSecurityLegacy, true};
  if (name == "none") return Security{kSecurityNone, true};
  // "zero" and "none" share one wire value. The false flag makes RequestOptions return 0, and
  // without the chunk-stream bit ChunkCodec::New makes the stream raw.
  if (name == "zero") return Security{kSecurityNone, false};
  return Error::New("vmess: unsupported security type: " + std::string(name));
}

uint8_t RequestOptions(const Security& security, bool global_padding, bool authenticated_length) {
  if (!security.chunk_stream) return 0;
  uint8_t options = kOptionChunkStream;
  bool aead = security.value == kSecurityAes128Gcm || security.value == kSecurityChacha20Poly1305;
  // The legacy payload goes without masking, since its length field is already inside the CFB
  // stream.
  if (aead || security.value == kSecurityNone) options |= kOptionChunkMasking;
  // Padding lengths are drawn from the mask stream, so this bit works only along with the masking
  // bit, which the line above sets for every AEAD.
  if (aead && global_padding) options |= kOptionGlobalPadding;
  if (aead && authenticated_length) options |= kOptionAuthenticatedLength;
  return options;
}

RequestEntropy RandomEntropy() {
  RequestEntropy e;
  Random(e.auth_rand);
  Random(e.nonce);
  std::byte n[1];
  Random(n);
  // The result, 0 to 15, fits the four bits PutInstruction has for it, and as 256 is a multiple of
  // 16 no length is favoured.
  e.padding_length = static_cast<uint8_t>(n[0]) % 16;
  Random(e.padding);
  return e;
}

RequestHeader NewRequestHeader(uint8_t command, const network::Socksaddr& destination, const Security& security,
                               uint8_t options) {
  RequestHeader h;
  h.command = command;
  h.destination = destination;
  h.security = security.value;
  h.options = options;
  Random(h.body_iv);
  Random(h.body_key);
  std::byte v[1];
  Random(v);
  // OpenResponse compares this byte with the first one of the answer.
  h.response_auth = static_cast<uint8_t>(v[0]);
  return h;
}

size_t PutInstruction(const RequestHeader& h, const RequestEntropy& e, std::span<std::byte> out) {
  // The size is worked out before anything is written, so a refusal leaves `out` untouched. An
  // IPv4 destination with 5 bytes of padding adds 4 + 5 + 7 = 16 bytes to the fixed part.
  size_t need = kInstructionFixed + 4 + e.padding_length;
  const auto& d = h.destination;
  std::string name;
  if (h.command != kCommandMux) {
    if (d.IsIPv4()) {
      need += 2 + 1 + 4;
    } else if (d.IsIPv6()) {
      need += 2 + 1 + 16;
    } else {
      name = d.IsFqdn() ? d.Fqdn() : std::string();
      // The name's length travels in one byte, which limits it to 255. A destination that is
      // neither an address nor a name ends here too.
      if (name.empty() || name.size() > 255) return 0;
      need += 2 + 1 + 1 + name.size();
    }
  }
  if (out.size() < need || e.padding_length > 15) return 0;
  std::byte* p = out.data();
  p[0] = std::byte{h.version};
  std::memcpy(p + 1, h.body_iv.data(), 16);
  std::memcpy(p + 17, h.body_key.data(), 16);
  p[33] = std::byte{h.response_auth};
  p[34] = std::byte{h.options};
  // Padding length in the high half, security in the low: 5 bytes of padding with security 3 give
  // 0x53.
  p[35] = static_cast<std::byte>(e.padding_length << 4 | (h.security & 0x0F));
  p[36] = std::byte{0};
  p[37] = std::byte{h.command};
  size_t n = kInstructionFixed;
  // A mux request carries no destination, and ParseInstruction skips these fields for the same
  // command.
  if (h.command != kCommandMux) {
    PutBe16(p + n, d.Port());
    n += 2;
    if (d.IsIPv4()) {
      p[n++] = std::byte{kAddrIPv4};
      // An IPv4 address held in IPv4-mapped IPv6 form is unwrapped, so four bytes are sent either
      // way.
      auto b = d.Addr().is_v4() ? d.Addr().to_v4().to_bytes() : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, d.Addr().to_v6()).to_bytes();
      std::memcpy(p + n, b.data(), 4);
      n += 4;
    } else if (d.IsIPv6()) {
      p[n++] = std::byte{kAddrIPv6};
      auto b = d.Addr().to_v6().to_bytes();
      std::memcpy(p + n, b.data(), 16);
      n += 16;
    } else {
      p[n++] = std::byte{kAddrDomain};
      p[n++] = static_cast<std::byte>(name.size());
      std::memcpy(p + n, name.data(), name.size());
      n += name.size();
    }
  }
  std::memcpy(p + n, e.padding.data(), e.padding_length);
  n += e.padding_length;
  // The checksum covers everything before it, padding included.
  PutBe32(p + n, Fnv1a(std::span(p, n)));
  return n + 4;
}

// After an empty result the caller can try again with a longer buffer from the same start. `out`
// may be partly filled by then, so it counts only once a size is returned.
Result<std::optional<size_t>> ParseInstruction(std::span<const std::byte> plain, RequestHeader& out) {
  if (plain.size() < 1) return std::optional<size_t>();
  const std::byte* p = plain.data();
  // Checked on the first byte alone, so input of another kind fails at once instead of waiting for
  // a full header.
  if (static_cast<uint8_t>(p[0]) != kVersion)
    return Error::New("bad version: " + std::to_string(static_cast<uint8_t>(p[0])));
  if (plain.size() < kInstructionFixed) return std::optional<size_t>();
  out.version = kVersion;
  std::memcpy(out.body_iv.data(), p + 1, 16);
  std::memcpy(out.body_key.data(), p + 17, 16);
  out.response_auth = static_cast<uint8_t>(p[33]);
  out.options = static_cast<uint8_t>(p[34]);
  size_t padding = static_cast<uint8_t>(p[35]) >> 4;
  out.security = static_cast<uint8_t>(p[35]) & 0x0F;
  out.command = static_cast<uint8_t>(p[37]);
  if (out.command != kCommandTcp && out.command != kCommandUdp && out.command != kCommandMux)
    return Error::New("unknown command: " + std::to_string(out.command));
  size_t n = kInstructionFixed;
  if (out.command != kCommandMux) {
    // Two bytes of port and one of address type.
    if (plain.size() < n + 3) return std::optional<size_t>();
    uint16_t port = Be16(p + n);
    uint8_t type = static_cast<uint8_t>(p[n + 2]);
    n += 3;
    if (type == kAddrIPv4) {
      if (plain.size() < n + 4) return std::optional<size_t>();
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), p + n, 4);
      out.destination = network::Socksaddr(boost::asio::ip::address_v4(b), port);
      n += 4;
    } else if (type == kAddrIPv6) {
      if (plain.size() < n + 16) return std::optional<size_t>();
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), p + n, 16);
      out.destination = network::Socksaddr(boost::asio::ip::address_v6(b), port);
      n += 16;
    } else if (type == kAddrDomain) {
      if (plain.size() < n + 1) return std::optional<size_t>();
      size_t len = static_cast<uint8_t>(p[n]);
      if (len == 0) return Wrap("bad header", Error::New("empty domain name"));
      if (plain.size() < n + 1 + len) return std::optional<size_t>();
      out.destination = network::Socksaddr::FromHost(
          std::string_view(reinterpret_cast<const char*>(p + n + 1), len), port);
      n += 1 + len;
    } else {
      return Wrap("bad header", Error::New("unknown address type: " + std::to_string(type)));
    }
  } else {
    out.destination = network::Socksaddr();
  }
  // This can move n past the end of the input; the size check that follows catches it before
  // anything is read there.
  n += padding;
  if (plain.size() < n + 4) return std::optional<size_t>();
  if (Fnv1a(plain.first(n)) != Be32(p + n)) return Wrap("bad header", Error::New("invalid checksum"));
  // The count includes the checksum, so whatever lies beyond it is no longer part of the header.
  return std::optional<size_t>(n + 4);
}

// OpenAuthId expects this derived key, while SealAuthId takes the command key and derives it
// itself.
Key16 AuthIdKey(const Key16& cmd_key) { return First16(Kdf(cmd_key, {Label("AES Auth ID Encryption")})); }

std::array<std::byte, kAuthIdSize> SealAuthId(const Key16& cmd_key, uint64_t unix_now,
                                              std::span<const std::byte, 4> rand) {
  std::array<std::byte, kAuthIdSize> plain, out;
  // Eight bytes of time, four random ones and a four-byte CRC fill exactly one AES block. The
  // random bytes make IDs from the same second differ.
  PutBe64(plain.data(), unix_now);
  std::memcpy(plain.data() + 8, rand.data(), 4);
  PutBe32(plain.data() + 12, Crc32(std::span(plain.data(), 12)));
  AesEncryptBlock(AuthIdKey(cmd_key), plain.data(), out.data());
  return out;
}

std::optional<uint64_t> OpenAuthId(const Key16& auth_key, std::span<const std::byte, kAuthIdSize> sealed) {
  std::array<std::byte, kAuthIdSize> plain;
  if (!AesDecryptBlock(auth_key, sealed.data(), plain.data())) return std::nullopt;
  // The wrong key yields noise that passes this CRC about once in 2^32 tries, so a match shows
  // that the ID was sealed under this key. Judging the returned time is left to the caller.
  if (Crc32(std::span(plain.data(), 12)) != Be32(plain.data() + 12)) return std::nullopt;
  return Be64(plain.data());
}

size_t SealAeadRequest(const RequestHeader& header, const Key16& cmd_key, uint64_t unix_now,
                       const RequestEntropy& entropy, std::span<std::byte> out) {
  constexpr size_t kBody = kAuthIdSize + kSealedLengthSize + kNonceSize;
  // Asks for the largest header up front, whatever this one needs, so the fixed offsets below need
  // no checks of their own.
  if (out.size() < kMaxRequestHeader) return 0;
  // The instruction is written where its sealed form will lie, behind the auth ID, the sealed
  // length and the nonce, and is later encrypted in place.
  size_t n = PutInstruction(header, entropy, out.subspan(kBody, kMaxInstruction));
  if (n == 0) return 0;
  auto auth_id = SealAuthId(cmd_key, unix_now, entropy.auth_rand);
  std::byte* p = out.data();
  std::memcpy(p, auth_id.data(), kAuthIdSize);
  std::memcpy(p + kAuthIdSize + kSealedLengthSize, entropy.nonce.data(), kNonceSize);
  // Both values go into every key and nonce below, and the ID is also the associated data, so a
  // part moved over from another header does not open.
  std::span<const std::byte> id(auth_id), nonce(entropy.nonce);
  Aead length(Aead::Kind::kAes128Gcm, First16(Kdf(cmd_key, {Label("VMess Header AEAD Key_Length"), id, nonce})));
  PutBe16(p + kAuthIdSize, static_cast<uint16_t>(n));
  // Sealed apart from the body, so a reader can open the length first and know how many bytes to
  // wait for.
  length.Seal(First12(Kdf(cmd_key, {Label("VMess Header AEAD Nonce_Length"), id, nonce})), id, p + kAuthIdSize, 2);
  Aead body(Aead::Kind::kAes128Gcm, First16(Kdf(cmd_key, {Label("VMess Header AEAD Key"), id, nonce})));
  body.Seal(First12(Kdf(cmd_key, {Label("VMess Header AEAD Nonce"), id, nonce})), id, p + kBody, n);
  return kBody + n + kTagSize;
}

Key16 LegacyAuth(const Uuid& id, uint64_t timestamp) {
  std::array<std::byte, 8> ts;
  PutBe64(ts.data(), timestamp);
  Key16 out;
  unsigned int len = 0;
  // The ID is the HMAC key and the big-endian timestamp the message; the MD5 result fills the 16
  // bytes exactly.
  HMAC(EVP_md5(), id.data(), static_cast<int>(id.size()), reinterpret_cast<const unsigned char*>(ts.data()),
       ts.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

size_t SealLegacyRequest(const RequestHeader& header, const Uuid& auth_id, const Key16& primary_cmd_key,
                         uint64_t timestamp, const RequestEntropy& entropy, std::span<std::byte> out) {
  // CFB adds no tag, so the authentication bytes and the instruction are all that needs room.
  if (out.size() < kAuthIdSize + kMaxInstruction) return 0;
  size_t n = PutInstruction(header, entropy, out.subspan(kAuthIdSize, kMaxInstruction));
  if (n == 0) return 0;
  Key16 auth = LegacyAuth(auth_id, timestamp);
  std::memcpy(out.data(), auth.data(), kAuthIdSize);
  // The authentication bytes come from `auth_id` but the key from `primary_cmd_key`, so the two
  // may belong to different IDs.
  CfbEncrypt(primary_cmd_key, LegacyIv(timestamp), out.data() + kAuthIdSize, n);
  return kAuthIdSize + n;
}

// Lets code elsewhere derive the IV that SealLegacyRequest used, as LegacyIv is local to this
// file.
Key16 LegacyInstructionIv(uint64_t timestamp) { return LegacyIv(timestamp); }

ResponseKeys ResponseKeysOf(const RequestHeader& header, bool aead) {
  if (!aead) return {Md5(header.body_key), Md5(header.body_iv)};
  return {First16(Sha256(header.body_key)), First16(Sha256(header.body_iv))};
}

size_t SealResponse(const RequestHeader& header, bool aead, std::span<std::byte> out) {
  auto keys = ResponseKeysOf(header, aead);
  // The last zero is the length of the command data, which OpenResponse adds to the header's size.
  std::byte plain[4] = {std::byte{header.response_auth}, std::byte{0}, std::byte{0}, std::byte{0}};
  if (!aead) {
    if (out.size() < 4) return 0;
    std::memcpy(out.data(), plain, 4);
    CfbEncrypt(keys.key, keys.iv, out.data(), 4);
    return 4;
  }
  if (out.size() < kAeadResponseHeader) return 0;
  std::byte* p = out.data();
  Aead length(Aead::Kind::kAes128Gcm, First16(Kdf(keys.key, {Label("AEAD Resp Header Len Key")})));
  PutBe16(p, 4);
  // The fixed labels bring no randomness, but the keys come from the request's random body key,
  // and each seals a single message here.
  length.Seal(First12(Kdf(keys.iv, {Label("AEAD Resp Header Len IV")})), {}, p, 2);
  Aead body(Aead::Kind::kAes128Gcm, First16(Kdf(keys.key, {Label("AEAD Resp Header Key")})));
  // The sealed length takes 2 + 16 bytes and the sealed body 4 + 16.
  std::memcpy(p + kSealedLengthSize, plain, 4);
  body.Seal(First12(Kdf(keys.iv, {Label("AEAD Resp Header IV")})), {}, p + kSealedLengthSize, 4);
  return kAeadResponseHeader;
}

// Works on copies and leaves `in` unchanged, so after an empty result the same bytes can be passed
// again with more behind them.
Result<std::optional<size_t>> OpenResponse(const RequestHeader& header, bool aead, std::span<const std::byte> in) {
  auto keys = ResponseKeysOf(header, aead);
  auto bad = [] { return Error::New("bad response header"); };
  if (!aead) {
    if (in.size() < 4) return std::optional<size_t>();
    std::byte plain[4 + 255];
    std::memcpy(plain, in.data(), 4);
    CfbDecrypt(keys.key, keys.iv, plain, 4);
    if (static_cast<uint8_t>(plain[0]) != header.response_auth) return bad();
    // Command data is counted but not decrypted: with a length byte of 10 the header is 14 bytes,
    // and the result stays empty until all have arrived.
    size_t total = 4 + static_cast<uint8_t>(plain[3]);
    if (in.size() < total) return std::optional<size_t>();
    return std::optional<size_t>(total);
  }
  if (in.size() < kSealedLengthSize) return std::optional<size_t>();
  std::array<std::byte, kSealedLengthSize> len;
  std::memcpy(len.data(), in.data(), len.size());
  Aead length(Aead::Kind::kAes128Gcm, First16(Kdf(keys.key, {Label("AEAD Resp Header Len Key")})));
  if (!length.Open(First12(Kdf(keys.iv, {Label("AEAD Resp Header Len IV")})), {}, len.data(), 2)) return bad();
  size_t size = Be16(len.data());
  // Below 4 the fixed fields would be missing, and above 259 the copy would overrun `body`.
  if (size < 4 || size > 4 + 255) return bad();
  size_t total = kSealedLengthSize + size + kTagSize;
  if (in.size() < total) return std::optional<size_t>();
  std::array<std::byte, 4 + 255 + kTagSize> body;
  std::memcpy(body.data(), in.data() + kSealedLengthSize, size + kTagSize);
  Aead opener(Aead::Kind::kAes128Gcm, First16(Kdf(keys.key, {Label("AEAD Resp Header Key")})));
  if (!opener.Open(First12(Kdf(keys.iv, {Label("AEAD Resp Header IV")})), {}, body.data(), size)) return bad();
  // Even a header that opens must repeat the byte this request chose.
  if (static_cast<uint8_t>(body[0]) != header.response_auth) return bad();
  return std::optional<size_t>(total);
}

}  // namespace quorlane::vmess
