/*
 * Splits buffered bytes into TLS records and protects or opens them with an AEAD. NextRecord
 * judges a record from its five header bytes and the amount buffered, so a caller frames first and
 * then passes the whole record to RecordCipher. SetKey has to come before Seal or OpenInto, which
 * refuse to work without a key. Both build the nonce from the stored IV and the sequence number,
 * and count up once the AEAD step succeeds. Since they share that counter, one cipher object
 * serves one direction of a connection.
 */
#include "core/common/tls/record.h"

#include <openssl/crypto.h>

#include <cstring>

namespace quorlane::tlsengine {
namespace {

bool KnownType(uint8_t t) { return t >= 20 && t <= 23; }

void PutHeader(uint8_t* p, ContentType type, size_t body) {
  p[0] = static_cast<uint8_t>(type);
  p[1] = 3;
  p[2] = 3;
  p[3] = static_cast<uint8_t>(body >> 8);
  p[4] = static_cast<uint8_t>(body);
}

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

Opened Fail(Alert a) {
  Opened o;
  o.alert = a;
  return o;
}

}  // namespace

Frame NextRecord(ByteSpan buffered, size_t max_body) {
  Frame f;
  if (buffered.size() < kRecordHeaderSize) return f;
  const uint8_t type = buffered[0];
  // The length is big-endian: bytes 0x01 0x2c give a body of 300 and a frame of 305.
  const size_t body = (size_t{buffered[3]} << 8) | buffered[4];
  // Preset so that the refusals below need to set only their alert; the last two exits overwrite
  // it.
  f.status = Frame::kError;
  if (!KnownType(type) || buffered[1] != 3) {
    f.alert = Alert::kUnexpectedMessage;
    return f;
  }
  // Tested before asking for more bytes, so an oversized length is refused from the header alone
  // and its body is never waited for.
  if (body > max_body) {
    f.alert = Alert::kRecordOverflow;
    return f;
  }
  f.type = static_cast<ContentType>(type);
  // Empty application data is let through.
  if (body == 0 && (f.type == ContentType::kHandshake || f.type == ContentType::kAlert ||
                    f.type == ContentType::kChangeCipherSpec)) {
    f.alert = Alert::kUnexpectedMessage;
    return f;
  }
  if (buffered.size() < kRecordHeaderSize + body) {
    f.status = Frame::kNeedMore;
    return f;
  }
  f.status = Frame::kRecord;
  f.size = kRecordHeaderSize + body;
  return f;
}

RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

void RecordCipher::SetKey(Version version, Aead aead, const TrafficKey& key) {
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  // The context is re-keyed, not rebuilt: both directions of every record
  // only set the nonce from here on.
  EVP_CipherInit_ex(ctx_, Cipher(aead), nullptr, nullptr, nullptr, 1);
  // The cipher must be chosen before its nonce length can be set, and the key goes in last. The -1
  // leaves the direction alone, as Seal and OpenInto each set their own.
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr);
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.key.data(), nullptr, -1);
  aead_ = aead;
  version_ = version;
  iv_ = key.iv;
  // Sequence numbers count per key. Both ends restart at zero on the same record, or their nonces
  // no longer agree.
  seq_ = 0;
  active_ = true;
}

// TLS 1.2 with AES-GCM gives 5 + 8 = 13 bytes, everything else 5. Callers place plaintext at this
// offset, so it must be asked for after SetKey.
size_t RecordCipher::prefix() const {
  if (version_ == Version::kTls12 && aead_ != Aead::kChaCha20Poly1305) return kRecordHeaderSize + 8;
  return kRecordHeaderSize;
}

size_t RecordCipher::suffix(size_t padding) const {
  return version_ == Version::kTls13 ? 1 + padding + kAeadTagSize : kAeadTagSize;
}

void RecordCipher::Nonce(uint8_t* out) const {
  std::memcpy(out, iv_.data(), kAeadNonceSize);
  if (version_ == Version::kTls12 && aead_ != Aead::kChaCha20Poly1305) {
    // salt (4 bytes of the IV) followed by the explicit nonce, which is the
    // sequence number.
    PutU64(out + 4, seq_);
    return;
  }
  uint8_t s[8];
  PutU64(s, seq_);
  // The big-endian sequence is XORed into the last eight nonce bytes, so sequence 1 flips only the
  // lowest bit of the final byte.
  for (int i = 0; i < 8; ++i) out[4 + i] ^= s[i];
}

size_t RecordCipher::Seal(ContentType type, MutableByteSpan record, size_t n, size_t padding) {
  if (!active_ || exhausted() || n > kMaxPlaintext) return 0;
  const bool v13 = version_ == Version::kTls13;
  // Content, type byte and padding together may reach 2^14 + 1 bytes: 16000 bytes of content leave
  // room for 384 of padding, a full 16384 for none.
  if (v13 && n + 1 + padding > kMaxPlaintext + 1) return 0;
  const size_t pre = prefix();
  const size_t total = pre + n + suffix(padding);
  if (record.size() < total) return 0;
  uint8_t* p = record.data();
  uint8_t nonce[kAeadNonceSize];
  Nonce(nonce);
  size_t inner = n;
  uint8_t aad[13];
  size_t aad_len;
  if (v13) {
    // The real type goes behind the plaintext, inside the encrypted part; the header shows
    // application data instead.
    p[pre + n] = static_cast<uint8_t>(type);
    std::memset(p + pre + n + 1, 0, padding);
    inner = n + 1 + padding;
    PutHeader(p, ContentType::kApplicationData, inner + kAeadTagSize);
    // The header is the additional data, so its length must be final here, tag included: 5 bytes
    // unpadded make inner 6 and a length of 22.
    std::memcpy(aad, p, kRecordHeaderSize);
    aad_len = kRecordHeaderSize;
  } else {
    PutHeader(p, type, total - kRecordHeaderSize);
    if (pre > kRecordHeaderSize) std::memcpy(p + kRecordHeaderSize, nonce + 4, 8);
    PutU64(aad, seq_);
    aad[8] = static_cast<uint8_t>(type);
    aad[9] = 3;
    aad[10] = 3;
    // The additional data carries the plaintext length, unlike the header, whose length also
    // counts the explicit nonce and the tag.
    aad[11] = static_cast<uint8_t>(n >> 8);
    aad[12] = static_cast<uint8_t>(n);
    aad_len = 13;
  }
  int len = 0;
  // Null cipher and key keep those from SetKey, and only the nonce changes. An update without an
  // output buffer feeds the additional data.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(ctx_, nullptr, &len, aad, static_cast<int>(aad_len)) != 1 ||
      EVP_EncryptUpdate(ctx_, p + pre, &len, p + pre, static_cast<int>(inner)) != 1 ||
      EVP_EncryptFinal_ex(ctx_, p + pre + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, p + pre + inner) != 1) {
    return 0;
  }
  ++seq_;
  return total;
}

Opened RecordCipher::Open(MutableByteSpan record) { return OpenInto(record, record.data() + prefix()); }

Opened RecordCipher::OpenInto(MutableByteSpan record, uint8_t* out) {
  if (!active_ || exhausted()) return Fail(Alert::kInternalError);
  if (record.size() < kRecordHeaderSize) return Fail(Alert::kDecodeError);
  const bool v13 = version_ == Version::kTls13;
  uint8_t* p = record.data();
  const size_t pre = prefix();
  if (record.size() < pre + kAeadTagSize) return Fail(Alert::kBadRecordMac);
  const size_t body = record.size() - pre - kAeadTagSize;
  if (body > (v13 ? kMaxPlaintext + 1 : kMaxPlaintext)) return Fail(Alert::kRecordOverflow);
  if (v13 && p[0] != static_cast<uint8_t>(ContentType::kApplicationData)) return Fail(Alert::kUnexpectedMessage);

  uint8_t nonce[kAeadNonceSize];
  uint8_t aad[13];
  size_t aad_len;
  if (v13) {
    Nonce(nonce);
    std::memcpy(aad, p, kRecordHeaderSize);
    aad_len = kRecordHeaderSize;
  } else {
    Nonce(nonce);
    // The nonce follows what the peer sent, while the additional data uses our own count, so a
    // replayed or reordered record fails the tag.
    if (pre > kRecordHeaderSize) std::memcpy(nonce + 4, p + kRecordHeaderSize, 8);
    PutU64(aad, seq_);
    aad[8] = p[0];
    aad[9] = p[1];
    aad[10] = p[2];
    aad[11] = static_cast<uint8_t>(body >> 8);
    aad[12] = static_cast<uint8_t>(body);
    aad_len = 13;
  }
  int len = 0;
  uint8_t* tag = p + pre + body;
  // The tag has to be set before the final call, which verifies it. By then `out` already holds
  // unverified bytes, so a caller may use them only when `ok` is set.
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_DecryptUpdate(ctx_, nullptr, &len, aad, static_cast<int>(aad_len)) != 1 ||
      EVP_DecryptUpdate(ctx_, out, &len, p + pre, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx_, out + len, &len) != 1) {
    return Fail(Alert::kBadRecordMac);
  }
  // Counted as soon as the tag verifies, even if the inner type is refused below.
  ++seq_;
  Opened o;
  if (v13) {
    // The inner type is the last non-zero byte; zeros after it are padding.
    size_t end = body;
    while (end > 0 && out[end - 1] == 0) --end;
    // A body of zeros alone has no type. Otherwise, for bytes 'h', 'i', 23, 0, 0 the scan stops at
    // end = 3, giving type 23 and two bytes of plaintext.
    if (end == 0) return Fail(Alert::kUnexpectedMessage);
    const uint8_t t = out[end - 1];
    if (!KnownType(t) || t == static_cast<uint8_t>(ContentType::kChangeCipherSpec)) {
      return Fail(Alert::kUnexpectedMessage);
    }
    o.type = static_cast<ContentType>(t);
    o.plaintext = MutableByteSpan(out, end - 1);
  } else {
    o.type = static_cast<ContentType>(p[0]);
    o.plaintext = MutableByteSpan(out, body);
  }
  o.ok = true;
  return o;
}

}  // namespace quorlane::tlsengine
