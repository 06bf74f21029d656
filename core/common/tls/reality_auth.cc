/*
 * Carries an authenticated 16-byte block in the 32-byte session ID of a ClientHello. The client
 * fills a block with ClientBlock and seals it with a key derived from an X25519 secret and the
 * hello's random; the server repeats the derivation in InspectClientHello and opens it. The rest
 * of the hello is the additional data, so changing any of it makes opening fail. Sealing must
 * therefore come last, once the other bytes of the hello are final. CertificateProof uses the same
 * key to bind an Ed25519 public key to the exchange.
 */
#include "core/common/tls/reality_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>

#include "core/common/tls/key_share.h"
#include "core/common/tls/server.h"

namespace quorlane::tlsengine::reality {
namespace {

constexpr char kRealityInfo[] = "REALITY";

// AES-256-GCM of one block in either direction; false when opening fails.
bool RealityGcm(bool seal, const Key& key, ByteSpan nonce, ByteSpan aad, const uint8_t* in, uint8_t* out,
                uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The cipher is set first without key and nonce, because the nonce length has to be fixed before
  // the nonce is given.
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), -1) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in, 16) == 1;
  // GCM needs the expected tag before the final step when opening, and can supply one only after
  // it when sealing. Opening writes out before the tag is checked, so the output counts only when
  // the result is true.
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out + len, &len) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

Key DeriveAuthKey(ByteSpan shared_secret, ByteSpan hello_random) {
  Key out{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t len = out.size();
  // The first 20 bytes of the random are the salt; the other 12 serve as the GCM nonce, so the two
  // uses do not overlap.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, hello_random.data(), 20) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, shared_secret.data(), static_cast<int>(shared_secret.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(kRealityInfo),
                                              sizeof kRealityInfo - 1) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) out.fill(0);
  return out;
}

Block ClientBlock(uint64_t time_source_unix, uint32_t system_unix, const ShortId& short_id) {
  Block b{};
  // The later writes replace bytes 0 to 2 and 4 to 7, so just byte 3, bits 32 to 39 of
  // time_source_unix, remains from this loop.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(time_source_unix >> (8 * (7 - i)));
  b[0] = 1;
  b[1] = 8;
  b[2] = 1;
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(system_unix >> (8 * (3 - i)));
  std::copy(short_id.begin(), short_id.end(), b.begin() + 8);
  return b;
}

Error SealSessionId(const Key& auth_key, const Block& block, MutableByteSpan hello) {
  // The byte before the session ID is its length, so both the room and the stated length of 32 are
  // checked.
  if (hello.size() < kSessionIdOffset + kSessionIdSize || hello[kSessionIdOffset - 1] != kSessionIdSize) {
    return Error::New("ClientHello has no 32-byte session ID");
  }
  uint8_t* sid = hello.data() + kSessionIdOffset;
  // The field is zeroed before the hello is used as additional data, since it cannot cover its own
  // ciphertext; OpenSessionId zeroes its copy to match. If sealing fails, the field stays zero.
  std::memset(sid, 0, kSessionIdSize);
  const ByteSpan random = ByteSpan(hello).subspan(6, 32);
  uint8_t sealed[kSessionIdSize];
  // The 16 bytes of ciphertext and the 16-byte tag together fill the session ID exactly.
  if (!RealityGcm(true, auth_key, random.subspan(20, 12), hello, block.data(), sealed, sealed + 16)) {
    return Error::New("seal session ID");
  }
  std::memcpy(sid, sealed, kSessionIdSize);
  return {};
}

bool OpenSessionId(const Key& auth_key, ByteSpan hello, Block& block) {
  if (hello.size() < kSessionIdOffset + kSessionIdSize || hello[kSessionIdOffset - 1] != kSessionIdSize) return false;
  Bytes aad(hello.begin(), hello.end());
  std::memset(aad.data() + kSessionIdOffset, 0, kSessionIdSize);
  uint8_t sealed[kSessionIdSize];
  std::memcpy(sealed, hello.data() + kSessionIdOffset, kSessionIdSize);
  return RealityGcm(false, auth_key, hello.subspan(6 + 20, 12), aad, sealed, block.data(), sealed + 16);
}

Proof CertificateProof(const Key& auth_key, ByteSpan ed25519_public) {
  Proof p{};
  unsigned int len = 0;
  // HMAC-SHA512 writes 64 bytes, so Proof must have room for them.
  HMAC(EVP_sha512(), auth_key.data(), static_cast<int>(auth_key.size()), ed25519_public.data(), ed25519_public.size(),
       p.data(), &len);
  return p;
}

// Runs the checks that need no key before the key exchange, then opens the session ID and tests
// what it holds. The time and short ID are read only after the tag has been verified.
Result<Accepted> InspectClientHello(ByteSpan hello, const ServerKeys& keys, int64_t now_unix_ms) {
  ClientHelloView view;
  if (Error e = ParseClientHelloMessage(hello, view)) return e;
  if (!view.OffersTls13()) return Error::New("TLS 1.3 not offered");
  // The match is exact, and an empty list accepts no name.
  if (std::find(keys.server_names.begin(), keys.server_names.end(), view.server_name) == keys.server_names.end()) {
    return Error::New("server name not accepted");
  }
  ByteSpan share = view.ShareOf(kGroupX25519);
  if (share.size() != 32) {
    const ByteSpan hybrid = view.ShareOf(kGroupX25519MLKEM768);
    // A hybrid share is 1184 bytes of ML-KEM key and then 32 of X25519, 1216 in all. Its tail is
    // enough here, and a plain X25519 share is preferred when both are present.
    if (hybrid.size() != 1216) return Error::New("no X25519 key share");
    share = hybrid.last(32);
  }
  if (view.session_id.size() != kSessionIdSize) return Error::New("session ID is not 32 bytes");
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, keys.private_key.data(), 32);
  if (!priv) return Error::New("bad private key");
  Result<Bytes> shared = Ecdh(priv, kGroupX25519, share);
  EVP_PKEY_free(priv);
  if (!shared.ok()) return shared.error();
  Accepted a;
  a.auth_key = DeriveAuthKey(*shared, view.random);
  OPENSSL_cleanse(shared->data(), shared->size());
  Block block{};
  // Success shows that the client derived the same key and that the hello arrived unchanged.
  if (!OpenSessionId(a.auth_key, hello, block)) return Error::New("session ID does not open");
  std::copy(block.begin(), block.begin() + 3, a.version.begin());
  a.time = (uint32_t{block[4]} << 24) | (uint32_t{block[5]} << 16) | (uint32_t{block[6]} << 8) | block[7];
  std::copy(block.begin() + 8, block.end(), a.short_id.begin());
  // Zero turns the time check off. Otherwise the limit is inclusive and applies both ways, with
  // seconds widened to 64 bits before they become milliseconds.
  if (keys.max_time_difference_ms != 0) {
    const int64_t diff = now_unix_ms - int64_t{a.time} * 1000;
    if (diff > keys.max_time_difference_ms || -diff > keys.max_time_difference_ms) return Error::New("time stamp out of range");
  }
  static const ShortId kZero{};
  // With no short IDs configured, just the all-zero one is accepted, not every one.
  const bool known = keys.short_ids.empty()
                         ? a.short_id == kZero
                         : std::find(keys.short_ids.begin(), keys.short_ids.end(), a.short_id) != keys.short_ids.end();
  if (!known) return Error::New("short ID not accepted");
  return a;
}

}  // namespace quorlane::tlsengine::reality
