/*
 * Checks and makes signatures through OpenSSL, with the algorithm chosen by a 16-bit TLS signature
 * scheme number. Verification looks the number up in a table, takes the public key from the leaf
 * certificate and requires the key to fit the scheme before it checks any signature bytes. For
 * signing, a scheme is derived from the key, and that number then selects the hash and padding,
 * over either the full content or a finished digest. The functions share no mutable state, and
 * each frees the OpenSSL objects it creates before returning.
 */
#include "core/common/tls/signature.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

namespace quorlane::tlsengine {
namespace {

struct Scheme {
  uint16_t id;
  const EVP_MD* (*md)();
  enum Kind : uint8_t { kEcdsa, kPssRsae, kPssPss, kPkcs1, kEdDsa } kind;
  // For kEdDsa this holds the key type name to compare instead; the RSA kinds leave it null and do
  // not read it.
  const char* curve;  // ECDSA in TLS 1.3 names its curve
};

// Gives the EdDSA rows something to call, so `s->md()` needs no null check. OpenSSL expects a null
// digest for these keys, which hash internally.
const EVP_MD* None() { return nullptr; }

constexpr Scheme kSchemes[] = {
    {0x0403, EVP_sha256, Scheme::kEcdsa, "prime256v1"}, {0x0503, EVP_sha384, Scheme::kEcdsa, "secp384r1"},
    {0x0603, EVP_sha512, Scheme::kEcdsa, "secp521r1"},  {0x0804, EVP_sha256, Scheme::kPssRsae, nullptr},
    {0x0805, EVP_sha384, Scheme::kPssRsae, nullptr},     {0x0806, EVP_sha512, Scheme::kPssRsae, nullptr},
    {0x0809, EVP_sha256, Scheme::kPssPss, nullptr},      {0x080a, EVP_sha384, Scheme::kPssPss, nullptr},
    {0x080b, EVP_sha512, Scheme::kPssPss, nullptr},      {0x0401, EVP_sha256, Scheme::kPkcs1, nullptr},
    {0x0501, EVP_sha384, Scheme::kPkcs1, nullptr},       {0x0601, EVP_sha512, Scheme::kPkcs1, nullptr},
    {0x0807, None, Scheme::kEdDsa, "ED25519"},           {0x0808, None, Scheme::kEdDsa, "ED448"},
};

}  // namespace

Error VerifySignature(uint16_t scheme, ByteSpan leaf, ByteSpan content, ByteSpan signature, bool tls13) {
  const Scheme* s = nullptr;
  for (const Scheme& c : kSchemes) {
    if (c.id == scheme) s = &c;
  }
  if (!s) return Error::New("unsupported signature scheme " + std::to_string(scheme));
  // TLS 1.3 bars these schemes from handshake signatures; with `tls13` false they go on to the RSA
  // key check.
  if (tls13 && s->kind == Scheme::kPkcs1) return Error::New("PKCS #1 v1.5 signature in TLS 1.3");
  // d2i_X509 advances the pointer it is given, hence the copy.
  const uint8_t* p = leaf.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(leaf.size()));
  if (!cert) return Error::New("bad server certificate");
  // Borrowed from `cert`: it is not freed here, and `cert` must live until the verification is
  // over.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  Error err;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool type_ok = false;
  if (key) {
    switch (s->kind) {
      case Scheme::kEcdsa: {
        type_ok = EVP_PKEY_is_a(key, "EC");
        // In TLS 1.3 the scheme fixes the curve, so 0x0403 with a secp384r1 key is refused. Before
        // that it names only the hash, and the curve is not compared.
        if (type_ok && tls13) {
          char group[64] = {};
          size_t len = 0;
          type_ok = EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
                    std::string(group) == s->curve;
        }
        break;
      }
      case Scheme::kPssRsae:
      case Scheme::kPkcs1: type_ok = EVP_PKEY_is_a(key, "RSA"); break;
      case Scheme::kPssPss: type_ok = EVP_PKEY_is_a(key, "RSA-PSS"); break;
      case Scheme::kEdDsa: type_ok = EVP_PKEY_is_a(key, s->curve); break;
    }
  }
  // A certificate whose public key could not be read ends here too, as `type_ok` is still false.
  if (!type_ok) {
    err = Error::New("signature scheme does not match the certificate's key");
  } else if (EVP_DigestVerifyInit(ctx, &pctx, s->md(), nullptr, key) != 1) {
    err = Error::New("signature check could not start");
  } else {
    // These settings need `pctx`, which exists only after the init call and belongs to `ctx`. The
    // salt is as long as the digest, 32 bytes for SHA-256.
    if (s->kind == Scheme::kPssRsae || s->kind == Scheme::kPssPss) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, s->md());
    }
    // The result may be 0 or negative on failure, so only exactly 1 counts as valid.
    if (EVP_DigestVerify(ctx, signature.data(), signature.size(), content.data(), content.size()) != 1) {
      err = Error::New("bad signature");
    }
  }
  EVP_MD_CTX_free(ctx);
  X509_free(cert);
  return err;
}

namespace {

const EVP_MD* SignatureSchemeHash(uint16_t scheme) {
  // The PSS numbers share the high byte 0x08 and must be picked out before the shift: 0x0805 would
  // otherwise fall to SHA-256. For 0x0503 the high byte 0x05 gives SHA-384 directly.
  if (scheme == 0x0805 || scheme == 0x080a) return EVP_sha384();
  if (scheme == 0x0806 || scheme == 0x080b) return EVP_sha512();
  switch (scheme >> 8) {
    case 0x05: return EVP_sha384();
    case 0x06: return EVP_sha512();
    default: return EVP_sha256();
  }
}

bool SignatureSchemeIsPss(uint16_t scheme) { return scheme >= 0x0804 && scheme <= 0x0806; }

}  // namespace

// Returns 0 when no scheme fits: a null key, another key type, or an EC curve such as secp521r1. A
// plain RSA key gets 0x0804, PSS with SHA-256.
uint16_t SchemeForKey(EVP_PKEY* key) {
  if (!key) return 0;
  if (EVP_PKEY_is_a(key, "ED25519")) return 0x0807;
  if (EVP_PKEY_is_a(key, "RSA")) return 0x0804;
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return 0;
    const std::string g(group);
    if (g == "prime256v1") return 0x0403;
    if (g == "secp384r1") return 0x0503;
  }
  return 0;
}

Result<Bytes> SignWith(EVP_PKEY* key, uint16_t scheme, ByteSpan content) {
  const EVP_MD* md = scheme == 0x0807 ? nullptr : SignatureSchemeHash(scheme);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  Bytes sig;
  size_t len = 0;
  bool ok = ctx && EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && SignatureSchemeIsPss(scheme)) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // The first call, with no buffer, yields the maximum length; the second writes the signature and
  // sets the real one. A DER-encoded ECDSA signature varies in size, so a P-256 one may reserve 72
  // bytes and be trimmed to 70.
  ok = ok && EVP_DigestSign(ctx, nullptr, &len, content.data(), content.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len, content.data(), content.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error::New("signing failed");
  return sig;
}

// `digest` must already be the scheme's hash of the content, as nothing is hashed here. Ed25519 is
// refused because it needs the whole message.
Result<Bytes> SignDigest(EVP_PKEY* key, uint16_t scheme, ByteSpan digest) {
  if (scheme == 0x0807) return Error::New("signing failed: Ed25519 signs no digest");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes sig;
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, SignatureSchemeHash(scheme)) == 1;
  if (ok && EVP_PKEY_is_a(key, "RSA")) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, SignatureSchemeIsPss(scheme) ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1;
    if (ok && SignatureSchemeIsPss(scheme)) ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1;
    sig.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Error::New("signing failed");
  return sig;
}

}  // namespace quorlane::tlsengine
