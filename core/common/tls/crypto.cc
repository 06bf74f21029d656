/*
 * Computes HMAC, HKDF and transcript hashes with libcrypto, for SHA-256 and SHA-384. Hmac is the
 * base: extraction is one call to it, and label expansion chains calls to it. The transcript has
 * two phases, buffering raw messages until Start names the hash and feeding a running digest
 * context afterwards. Reading the hash works on a copy, so it can be taken at many points of one
 * handshake.
 */
#include "core/common/tls/crypto.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorlane::tlsengine {

const EVP_MD* Md(HashId id) { return id == HashId::kSha384 ? EVP_sha384() : EVP_sha256(); }
size_t HashSize(HashId id) { return id == HashId::kSha384 ? 48 : 32; }

// Clears the whole array, not just the first `size` bytes, and leaves `size` unchanged.
void Wipe(Secret& s) { OPENSSL_cleanse(s.bytes.data(), s.bytes.size()); }

Secret Hmac(HashId id, ByteSpan key, ByteSpan data) {
  Secret out;
  unsigned len = 0;
  // A zero-length key still needs a valid pointer.
  static const uint8_t kEmpty = 0;
  if (!HMAC(Md(id), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.bytes.data(), &len)) {
    std::abort();  // only on allocation failure inside libcrypto
  }
  out.size = static_cast<uint8_t>(len);
  return out;
}

Secret HkdfExtract(HashId id, ByteSpan salt, ByteSpan ikm) {
  std::array<uint8_t, kMaxHashSize> zeros{};
  const size_t n = HashSize(id);
  if (salt.empty()) salt = {zeros.data(), n};
  if (ikm.empty()) ikm = {zeros.data(), n};
  return Hmac(id, salt, ikm);
}

// The label may have at most 249 bytes, as the prefix takes 6 of 255, and the context at most 255.
// For label "key", no context and 16 bytes of output, the info is 13 bytes: length 16, label
// length 9, "tls13 key", context length 0.
void HkdfExpandLabel(HashId id, ByteSpan secret, std::string_view label, ByteSpan context, MutableByteSpan out) {
  // HkdfLabel: uint16 length, opaque label<7..255> ("tls13 " + label),
  // opaque context<0..255>; then HKDF-Expand's counter byte.
  std::array<uint8_t, 2 + 1 + 255 + 1 + 255 + kMaxHashSize + 1> info;
  Writer w(MutableByteSpan(info.data(), info.size()));
  w.U16(static_cast<uint16_t>(out.size()));
  w.U8(static_cast<uint8_t>(6 + label.size()));
  w.Put(ByteSpan(reinterpret_cast<const uint8_t*>("tls13 "), 6));
  w.Put(ByteSpan(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  w.U8(static_cast<uint8_t>(context.size()));
  w.Put(context);
  const size_t info_len = w.size();

  const size_t n = HashSize(id);
  Secret t;
  size_t done = 0;
  std::array<uint8_t, kMaxHashSize + sizeof(info)> block;
  // The counter is one byte, so the output must stay within 255 hash lengths, 8160 bytes for
  // SHA-256.
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    // T(i) = HMAC(secret, T(i-1) | info | i)
    size_t len = 0;
    // The first block has no predecessor, so its input starts directly with the info.
    if (counter > 1) {
      std::memcpy(block.data(), t.bytes.data(), n);
      len = n;
    }
    std::memcpy(block.data() + len, info.data(), info_len);
    len += info_len;
    block[len++] = counter;
    t = Hmac(id, secret, ByteSpan(block.data(), len));
    const size_t take = std::min(n, out.size() - done);
    std::memcpy(out.data() + done, t.bytes.data(), take);
    done += take;
  }
  Wipe(t);
  OPENSSL_cleanse(block.data(), block.size());
}

Secret HkdfExpandLabel(HashId id, ByteSpan secret, std::string_view label, ByteSpan context) {
  Secret out;
  // Set before expanding, because mutable_span is sized by it and would otherwise be empty.
  out.size = static_cast<uint8_t>(HashSize(id));
  HkdfExpandLabel(id, secret, label, context, out.mutable_span());
  return out;
}

Secret Digest(HashId id, ByteSpan data) {
  Secret out;
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.bytes.data(), &len, Md(id), nullptr);
  out.size = static_cast<uint8_t>(len);
  return out;
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

// Initialising resets the context, so a second call drops everything hashed so far. The buffer is
// fed once and then released.
void Transcript::Start(HashId id) {
  id_ = id;
  if (!ctx_) ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_, Md(id), nullptr);
  if (!pending_.empty()) EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
  pending_.clear();
  pending_.shrink_to_fit();
}

void Transcript::Update(ByteSpan message) {
  if (ctx_) {
    EVP_DigestUpdate(ctx_, message.data(), message.size());
  } else {
    pending_.insert(pending_.end(), message.begin(), message.end());
  }
}

Secret Transcript::Current() const {
  Secret out;
  // Before Start this hashes the buffer with id_, which is SHA-256 until Start sets another.
  if (!ctx_) {
    return Digest(id_, pending_);
  }
  // Finalising ends a digest context, so it is done on a copy and ctx_ can take more messages.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  unsigned len = 0;
  EVP_DigestFinal_ex(copy, out.bytes.data(), &len);
  EVP_MD_CTX_free(copy);
  out.size = static_cast<uint8_t>(len);
  return out;
}

Secret Transcript::CurrentWith(ByteSpan extra) const {
  Secret out;
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (ctx_) {
    EVP_MD_CTX_copy_ex(copy, ctx_);
  } else {
    EVP_DigestInit_ex(copy, Md(id_), nullptr);
    EVP_DigestUpdate(copy, pending_.data(), pending_.size());
  }
  EVP_DigestUpdate(copy, extra.data(), extra.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(copy, out.bytes.data(), &len);
  EVP_MD_CTX_free(copy);
  out.size = static_cast<uint8_t>(len);
  return out;
}

void Transcript::ReplaceWithMessageHash() {
  // The hash must be taken before the context is reset below. Its size, 32 or 48, fits the last
  // byte of the 3-byte length in the header.
  const Secret h = Current();
  const uint8_t header[4] = {254, 0, 0, h.size};
  EVP_DigestInit_ex(ctx_, Md(id_), nullptr);
  EVP_DigestUpdate(ctx_, header, sizeof header);
  EVP_DigestUpdate(ctx_, h.bytes.data(), h.size);
}

}  // namespace quorlane::tlsengine
