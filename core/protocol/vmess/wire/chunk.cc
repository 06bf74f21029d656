/*
 * Turns payloads into VMess chunks and back for one direction of a connection. ChunkCodec::New
 * picks the chunk form from the security and option bits, and the sealer and opener then step
 * through the same counters and mask words. Neither of these is sent, so chunks must be opened in
 * the order they were sealed. OpenSize must run once before each OpenBody or OpenBodyInto, which
 * rely on the padding length it stored.
 */
#include "core/protocol/vmess/wire/chunk.h"

#include <openssl/rand.h>

#include <cstring>
#include <string>

namespace quorlane::vmess {
namespace {


// Whatever is not AES-128-GCM gets ChaCha20-Poly1305 here, so callers first check that the
// security is an AEAD.
Aead MakeAead(uint8_t security, const Key16& key) {
  if (security == kSecurityAes128Gcm) return Aead(Aead::Kind::kAes128Gcm, key);
  return Aead(Aead::Kind::kChacha20Poly1305, ChachaKey(key));
}

}  // namespace

ChunkParams RequestChunkParams(const RequestHeader& header, Transfer transfer) {
  return ChunkParams{header.security, header.options, header.body_key, header.body_iv, transfer};
}

ChunkParams ResponseChunkParams(const RequestHeader& header, bool aead, Transfer transfer) {
  // Both directions count nonces from zero, so the response needs keys that differ from the
  // request's.
  auto keys = ResponseKeysOf(header, aead);
  ChunkParams params{header.security, header.options, keys.key, keys.iv, transfer};
  // The legacy response header as the server writes it (no command).
  if (!aead && header.security == kSecurityLegacy)
    params.cfb_header = std::array<std::byte, 4>{std::byte{header.response_auth}, std::byte{0}, std::byte{0},
                                                 std::byte{0}};
  return params;
}

Result<ChunkCodec> ChunkCodec::New(const ChunkParams& p, bool seal) {
  ChunkCodec c;
  bool aead = p.security == kSecurityAes128Gcm || p.security == kSecurityChacha20Poly1305;
  bool legacy = p.security == kSecurityLegacy && (p.options & kOptionChunkStream);
  if (!aead && !legacy && p.security != kSecurityNone && p.security != kSecurityZero)
    return Error::New("unsupported security: " + std::to_string(p.security));
  if (legacy) {
    c.cfb_.emplace(p.key, p.iv, seal);
    if (p.cfb_header) {
      // CFB's state is the ciphertext so far: the sealer makes it from the
      // plain header, the opener from the header as it was sealed.
      auto header = *p.cfb_header;
      if (!seal) CfbEncrypt(p.key, p.iv, header.data(), header.size());
      c.cfb_->Apply(header.data(), header.size());
    }
    c.overhead_ = kChecksumSize;
  }
  // Only "none" has a payload without chunks; the AEAD securities seal
  // chunks whether or not the request sets the chunk-stream bit.
  if ((!(p.options & kOptionChunkStream) && !aead) || p.security == kSecurityZero) {
    c.raw_ = true;
    return c;
  }
  c.masking_ = (p.options & kOptionChunkMasking) != 0;
  if (c.masking_) c.mask_.Reset(p.iv);
  // A "none" stream is plain length-prefixed chunks; its datagrams, like
  // every AEAD chunk, take the padding.
  c.padding_ = (p.options & kOptionGlobalPadding) && c.masking_ && (aead || p.transfer == Transfer::kPacket);
  // NextNonce overwrites the first two bytes with the counter, so only bytes 2 to 11 of the IV
  // stay in the nonce.
  std::memcpy(c.nonce_.data(), p.iv.data(), 12);
  c.length_nonce_ = c.nonce_;
  if (aead) {
    c.aead_.emplace(MakeAead(p.security, p.key));
    c.overhead_ = kTagSize;
    if (p.options & kOptionAuthenticatedLength) {
      // The lengths run through the same nonces as the payloads, so they need a key of their own
      // to avoid repeating a key and nonce pair.
      c.length_aead_.emplace(MakeAead(p.security, First16(Kdf(p.key, {Label("auth_len")}))));
      c.size_field_ = kSealedLengthSize;
    }
  }
  return c;
}

// Writes the count before advancing it: the first chunk uses 0, the third uses 2.
void ChunkCodec::NextNonce(std::array<std::byte, 12>& nonce, uint16_t& count) {
  PutBe16(nonce.data(), count);
  ++count;
}

Result<ChunkSealer> ChunkSealer::New(const ChunkParams& params) {
  QL_ASSIGN_OR_RETURN(auto codec, ChunkCodec::New(params, true));
  return ChunkSealer(std::move(codec));
}

size_t ChunkSealer::SealFrom(const std::byte* payload, std::span<std::byte> buf, size_t n) {
  std::byte* place = buf.data() + PayloadOffset();
  // Only the AEADs seal from one place into another.
  if ((raw_ || !aead_) && payload != place && n > 0) std::memcpy(place, payload, n);
  if (raw_) return n;
  // This draw comes before the one that masks the length, and OpenSize draws in the same order;
  // swapping them would put the two ends out of step.
  size_t padding = padding_ ? mask_.NextUint16() % 64 : 0;
  // With an AEAD, a masked length and 5 bytes of padding, a 100-byte payload gives sealed 116 and
  // total 121, and 123 bytes are returned.
  size_t sealed = n + overhead_;
  size_t total = sealed + padding;
  std::byte* p = buf.data();
  if (length_aead_) {
    // The sealed length leaves out the payload's tag, so a total of 121 is written as 105 and
    // OpenSize adds the 16 back.
    PutBe16(p, static_cast<uint16_t>(total - kTagSize));
    NextNonce(length_nonce_, length_count_);
    length_aead_->Seal(length_nonce_, {}, p, 2);
  } else if (masking_) {
    PutBe16(p, static_cast<uint16_t>(total ^ mask_.NextUint16()));
  } else {
    PutBe16(p, static_cast<uint16_t>(total));
  }
  if (aead_) {
    NextNonce(nonce_, count_);
    aead_->Seal(nonce_, {}, payload, p + size_field_, n);
  }
  // The checksum is taken over the plain payload, so it must be written before the CFB pass below
  // encrypts length, checksum and payload together.
  if (cfb_) PutBe32(p + size_field_, Fnv1a(std::span(p + size_field_ + kChecksumSize, n)));
  if (padding > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(p + size_field_ + sealed), static_cast<int>(padding)) != 1)
    std::abort();
  if (cfb_) cfb_->Apply(p, size_field_ + total);
  return size_field_ + total;
}

Result<ChunkOpener> ChunkOpener::New(const ChunkParams& params) {
  QL_ASSIGN_OR_RETURN(auto codec, ChunkCodec::New(params, false));
  return ChunkOpener(std::move(codec));
}

Result<size_t> ChunkOpener::OpenSize(std::span<std::byte> field) {
  // The length field is part of the CFB stream, and decrypting it moves the state to where
  // OpenBody goes on.
  if (cfb_) cfb_->Apply(field.data(), field.size());
  padding_length_ = padding_ ? mask_.NextUint16() % 64 : 0;
  size_t total;
  if (length_aead_) {
    NextNonce(length_nonce_, length_count_);
    if (field.size() < kSealedLengthSize || !length_aead_->Open(length_nonce_, {}, field.data(), 2))
      return Error::New("open chunk length");
    total = Be16(field.data()) + kTagSize;
  } else if (masking_) {
    total = Be16(field.data()) ^ mask_.NextUint16();
  } else {
    total = Be16(field.data());
  }
  // A smaller total would make the subtractions in PayloadSize and OpenBody wrap around. With a
  // tag and 5 bytes of padding, 21 passes as an empty payload and 20 is refused.
  if (total < overhead_ + padding_length_) return Error::New("bad chunk length");
  return total;
}

Result<std::span<std::byte>> ChunkOpener::OpenBody(std::span<std::byte> body) {
  size_t sealed = body.size() - padding_length_;
  if (aead_) {
    NextNonce(nonce_, count_);
    if (!aead_->Open(nonce_, {}, body.data(), sealed - kTagSize)) return Error::New("open chunk");
  }
  if (cfb_) {
    // Padding goes through the cipher too, as it did in SealFrom, or the next length field would
    // be decrypted from the wrong state.
    cfb_->Apply(body.data(), body.size());
    if (Fnv1a(body.subspan(kChecksumSize, sealed - kChecksumSize)) != Be32(body.data()))
      return Error::New("open chunk");
    return body.subspan(kChecksumSize, sealed - kChecksumSize);
  }
  return body.first(sealed - overhead_);
}

Result<std::span<std::byte>> ChunkOpener::OpenBodyInto(std::span<std::byte> body, std::byte* out) {
  const size_t n = PayloadSize(body.size());
  // The other forms are opened in place and then copied; the AEADs decrypt straight into `out`.
  if (!aead_) {
    auto opened = OpenBody(body);
    if (!opened) return opened.error();
    if (n > 0) std::memcpy(out, opened->data(), n);
    return std::span(out, n);
  }
  NextNonce(nonce_, count_);
  // The tag is read at body[n], right behind the ciphertext and ahead of the padding.
  if (!aead_->Open(nonce_, {}, body.data(), out, n)) return Error::New("open chunk");
  return std::span(out, n);
}

}  // namespace quorlane::vmess
