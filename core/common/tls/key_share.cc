/*
 * Makes a key pair for a named group, exposes the public half in wire form and turns the peer's
 * share into the shared secret. Generate and HybridFromSeeds build the object completely or return
 * an error, so Complete can rely on ec_ being set and, for the hybrid group, on kem_ too. Complete
 * sends plain groups straight to Ecdh; for the hybrid it decapsulates first and then runs Ecdh on
 * the last 32 bytes. Ecdh is a free function because it needs just a private key and a group.
 */
#include "core/common/tls/key_share.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

namespace quorlane::tlsengine {
namespace {

const char* CurveName(uint16_t group) {
  switch (group) {
    case kGroupSecp256r1: return "P-256";
    case kGroupSecp384r1: return "P-384";
    case kGroupSecp521r1: return "P-521";
    default: return nullptr;
  }
}

EVP_PKEY* NewKey(uint16_t group) {
  // The hybrid group gets just its X25519 half here; the ML-KEM pair is made by Generate.
  if (group == kGroupX25519 || group == kGroupX25519MLKEM768) return EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  const char* curve = CurveName(group);
  return curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve) : nullptr;
}

// The encoded public key: 32 bytes for X25519, the uncompressed point for
// the NIST curves.
Bytes PublicOf(EVP_PKEY* key) {
  size_t len = 0;
  // Without a buffer this call reports the length, which sizes the buffer for the second call.
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len);
  Bytes out(len);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len);
  out.resize(len);
  return out;
}

}  // namespace

// Both bytes must be equal and end in the nibble a: 0x1a1a passes, while 0x1a2a meets the mask but
// fails because its bytes differ.
bool IsGreaseValue(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

bool SupportedGroup(uint16_t group) {
  return group == kGroupX25519 || group == kGroupX25519MLKEM768 || CurveName(group) != nullptr;
}

KeyShare::~KeyShare() {
  EVP_PKEY_free(ec_);
  // kem_ is null for the non-hybrid groups. Its decapsulation key is wiped here because freeing an
  // array does not clear it.
  if (kem_) OPENSSL_cleanse(kem_->dk.data(), kem_->dk.size());
}

Result<std::unique_ptr<KeyShare>> KeyShare::Generate(uint16_t group) {
  if (!SupportedGroup(group)) return Error::New("unsupported key share group " + std::to_string(group));
  std::unique_ptr<KeyShare> share(new KeyShare(group));
  share->ec_ = NewKey(group);
  if (!share->ec_) return Error::New("key share generation failed");
  const Bytes ec_public = PublicOf(share->ec_);
  if (group == kGroupX25519MLKEM768) {
    share->kem_ = std::make_unique<mlkem768::KeyPair>();
    mlkem768::KeyGen(*share->kem_);
    // The order is fixed by the wire format: 1184 bytes of ML-KEM key, then 32 of X25519, 1216 in
    // all.
    share->public_.assign(share->kem_->ek.begin(), share->kem_->ek.end());
    share->public_.insert(share->public_.end(), ec_public.begin(), ec_public.end());
  } else {
    share->public_ = ec_public;
  }
  return share;
}

Result<std::unique_ptr<KeyShare>> KeyShare::HybridFromSeeds(const mlkem768::Seed& d, const mlkem768::Seed& z,
                                                            ByteSpan x25519_private, bool domain_separated) {
  std::unique_ptr<KeyShare> share(new KeyShare(kGroupX25519MLKEM768));
  share->ec_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, x25519_private.data(), x25519_private.size());
  if (!share->ec_) return Error::New("bad X25519 private key");
  share->kem_ = std::make_unique<mlkem768::KeyPair>();
  mlkem768::KeyGenDeterministic(d, z, *share->kem_, domain_separated);
  const Bytes ec_public = PublicOf(share->ec_);
  share->public_.assign(share->kem_->ek.begin(), share->kem_->ek.end());
  share->public_.insert(share->public_.end(), ec_public.begin(), ec_public.end());
  return share;
}

Result<Bytes> Ecdh(EVP_PKEY* priv, uint16_t group, ByteSpan peer) {
  EVP_PKEY* peer_key = nullptr;
  if (group == kGroupX25519 || group == kGroupX25519MLKEM768) {
    if (peer.size() != 32) return Error::New("bad X25519 key share size");
    peer_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  } else {
    // Only the uncompressed form is allowed in TLS 1.3.
    if (peer.empty() || peer[0] != 4) return Error::New("bad EC key share encoding");
    peer_key = EVP_PKEY_new();
    // An encoded point does not name its curve, so the empty key takes the parameters from priv
    // first. Setting the point then fails if it is not on that curve.
    if (EVP_PKEY_copy_parameters(peer_key, priv) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer_key, peer.data(), peer.size()) != 1) {
      EVP_PKEY_free(peer_key);
      peer_key = nullptr;
    }
  }
  if (!peer_key) return Error::New("bad key share");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
  Bytes out;
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer_key) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &len) == 1;
  if (ok) {
    // The length query gives an upper bound, so the buffer is cut to the length really written
    // after the second call.
    out.resize(len);
    ok = EVP_PKEY_derive(ctx, out.data(), &len) == 1;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer_key);
  if (!ok) return Error::New("key exchange failed");
  // X25519 with a low-order point gives all zeros (RFC 7748 section 6.1).
  if (group == kGroupX25519 || group == kGroupX25519MLKEM768) {
    // Every byte is folded in, with no early exit, so the time taken does not show where the first
    // non-zero byte is.
    uint8_t acc = 0;
    for (uint8_t b : out) acc |= b;
    if (acc == 0) return Error::New("key exchange failed");
  }
  return out;
}

Result<Bytes> KeyShare::Complete(ByteSpan server_share) const {
  if (group_ != kGroupX25519MLKEM768) return Ecdh(ec_, group_, server_share);
  // The server's share is a ciphertext and an X25519 key, 1088 + 32 = 1120 bytes, so it is shorter
  // than the client's 1216.
  if (server_share.size() != mlkem768::kCiphertextSize + 32) return Error::New("bad X25519MLKEM768 key share size");
  Bytes out(mlkem768::kSharedSecretSize);
  mlkem768::SharedSecret kem_secret;
  // A damaged ciphertext of the right length still succeeds here, with a different secret, so the
  // two sides then simply disagree on the keys.
  if (!mlkem768::Decapsulate(kem_->dk, server_share.first(mlkem768::kCiphertextSize), kem_secret)) {
    return Error::New("bad X25519MLKEM768 key share");
  }
  std::copy(kem_secret.begin(), kem_secret.end(), out.begin());
  OPENSSL_cleanse(kem_secret.data(), kem_secret.size());
  QL_ASSIGN_OR_RETURN(Bytes ecdh, Ecdh(ec_, group_, server_share.subspan(mlkem768::kCiphertextSize)));
  out.insert(out.end(), ecdh.begin(), ecdh.end());
  OPENSSL_cleanse(ecdh.data(), ecdh.size());
  return out;
}

}  // namespace quorlane::tlsengine
