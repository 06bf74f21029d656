/*
 * Builds an encryption context from a recipient's public key, or from an encapsulated key and the
 * matching private key, and then seals, opens and exports with it. Setup runs a Diffie-Hellman
 * exchange, hashes its output with both public values into a shared secret, and expands that with
 * the caller's info into an AEAD key, a base nonce and an exporter secret. The labeled extract and
 * expand helpers carry each of these derivations, and a suite identifier keeps results for
 * different algorithms apart. Messages depend on a counter inside the context, so the two sides
 * must process them in the same order.
 */
#include "core/common/tls/hpke.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <string_view>

#include "core/common/tls/key_share.h"

namespace quorlane::tlsengine::hpke {

namespace {

// Null marks an unknown id, and SupportedKdf is built on that. Key and Export pass the result on
// without a test, so a suite has to go through CheckSuite first.
const EVP_MD* KdfMd(uint16_t kdf) {
  switch (kdf) {
    case kKdfSha256: return EVP_sha256();
    case kKdfSha384: return EVP_sha384();
    case kKdfSha512: return EVP_sha512();
    default: return nullptr;
  }
}

const EVP_CIPHER* AeadCipher(uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm: return EVP_aes_128_gcm();
    case kAeadAes256Gcm: return EVP_aes_256_gcm();
    case kAeadChaCha20Poly1305: return EVP_chacha20_poly1305();
    default: return nullptr;
  }
}

// Any id other than P-256 maps to X25519, so the caller must have checked the KEM already.
uint16_t KemGroup(uint16_t kem) { return kem == kKemP256Sha256 ? kGroupSecp256r1 : kGroupX25519; }

// Both KEMs here use HKDF-SHA256 and a 32-byte shared secret and key.
constexpr size_t kKemSecretSize = 32;
constexpr size_t kPrivateKeySize = 32;

// A suite identifier: "KEM" + kem for the KEM's derivations, "HPKE" + the
// three ids for the rest.
struct SuiteId {
  // The buffer fits the longer of the two forms, and `size` says how much of it counts. The span
  // points into this object and is valid only while the object lives.
  std::array<uint8_t, 10> bytes{};
  size_t size = 0;
  ByteSpan span() const { return {bytes.data(), size}; }
};

// Five bytes: for KEM 0x0020 the result is "KEM" followed by 00 20.
SuiteId KemSuiteId(uint16_t kem) {
  SuiteId id;
  std::memcpy(id.bytes.data(), "KEM", 3);
  id.bytes[3] = static_cast<uint8_t>(kem >> 8);
  id.bytes[4] = static_cast<uint8_t>(kem);
  id.size = 5;
  return id;
}

SuiteId HpkeSuiteId(const Suite& s) {
  SuiteId id;
  std::memcpy(id.bytes.data(), "HPKE", 4);
  const uint16_t v[3] = {s.kem, s.kdf, s.aead};
  for (int i = 0; i < 3; ++i) {
    // The ids go in high byte first at offsets 4, 6 and 8. The default suite gives "HPKE" 00 20 00
    // 01 00 01, ten bytes.
    id.bytes[4 + 2 * i] = static_cast<uint8_t>(v[i] >> 8);
    id.bytes[5 + 2 * i] = static_cast<uint8_t>(v[i]);
  }
  id.size = 10;
  return id;
}

ByteSpan HpkeLabel(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// An empty span may hold a null pointer, so a dummy byte stands in for it with length zero. `out`
// must have room for a full digest of `md`.
void HmacInto(const EVP_MD* md, ByteSpan key, ByteSpan data, uint8_t* out, unsigned* len) {
  static const uint8_t kEmpty = 0;
  if (!HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.empty() ? &kEmpty : data.data(),
            data.size(), out, len)) {
    std::abort();  // only on allocation failure inside libcrypto
  }
}

// LabeledExtract(salt, label, ikm) = HKDF-Extract(salt, "HPKE-v1" | suite | label | ikm).
Bytes LabeledExtract(const EVP_MD* md, const SuiteId& suite, ByteSpan salt, std::string_view label, ByteSpan ikm) {
  Bytes in;
  // Reserving the exact total (7 is the length of "HPKE-v1") keeps the buffer from moving while it
  // fills, so no stale copy of the keying material stays behind in freed memory.
  in.reserve(7 + suite.size + label.size() + ikm.size());
  Writer w(in);
  w.Put(HpkeLabel("HPKE-v1"));
  w.Put(suite.span());
  w.Put(HpkeLabel(label));
  w.Put(ikm);
  Bytes out(EVP_MD_get_size(md));
  unsigned len = 0;
  // The salt is the HMAC key and the labeled input is the message. An empty salt equals a salt of
  // zeros, because HMAC pads short keys with zeros.
  HmacInto(md, salt, in, out.data(), &len);
  OPENSSL_cleanse(in.data(), in.size());
  return out;
}

// LabeledExpand(prk, label, info, L) = HKDF-Expand(prk, L | "HPKE-v1" | suite | label | info, L).
Error LabeledExpand(const EVP_MD* md, const SuiteId& suite, ByteSpan prk, std::string_view label, ByteSpan info,
                    MutableByteSpan out) {
  const size_t n = EVP_MD_get_size(md);
  // The block counter is one byte, which allows 255 digests, and the length is written in two
  // bytes. With SHA-256 the first limit is the tighter one, 255 * 32 = 8160 bytes.
  if (out.size() > 255 * n || out.size() > 0xffff) return Error::New("hpke: expand length too large");
  Bytes block;
  block.reserve(n + 2 + 7 + suite.size + label.size() + info.size() + 1);
  uint8_t t[kMaxDigestSize];
  size_t done = 0;
  // Each round hashes the previous digest, the labeled info and the counter, and the last digest
  // is cut to fit. With SHA-256, 80 bytes take three rounds of 32, 32 and 16. An empty `out` runs
  // no round and succeeds.
  for (unsigned counter = 1; done < out.size(); ++counter) {
    block.clear();
    Writer w(block);
    if (counter > 1) w.Put(ByteSpan(t, n));
    // This is the full length asked for, not what remains. It is part of the hashed input, so a
    // shorter request is not a prefix of a longer one.
    w.U16(static_cast<uint16_t>(out.size()));
    w.Put(HpkeLabel("HPKE-v1"));
    w.Put(suite.span());
    w.Put(HpkeLabel(label));
    w.Put(info);
    w.U8(static_cast<uint8_t>(counter));
    unsigned len = 0;
    HmacInto(md, prk, block, t, &len);
    const size_t take = std::min(n, out.size() - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  OPENSSL_cleanse(t, sizeof(t));
  OPENSSL_cleanse(block.data(), block.size());
  return {};
}

// The first call only asks for the length, the second fills the buffer. Errors are not reported
// here; an empty result is caught by the size check in FromPrivate.
Bytes EncodedPublic(EVP_PKEY* key) {
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len);
  Bytes out(len);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len);
  out.resize(len);
  return out;
}

// A P-256 key from its scalar, which must lie in [1, order-1]; the public
// point is computed from it.
EVP_PKEY* P256FromScalar(ByteSpan scalar, Bytes& public_out) {
  // Returns a key the caller must free, or null on failure. The steps are chained through `ok`, so
  // a failed allocation skips the later work and still reaches the common cleanup, where the free
  // functions accept null.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* d = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
  EC_POINT* q = group ? EC_POINT_new(group) : nullptr;
  EVP_PKEY* pkey = nullptr;
  // Zero would give the point at infinity, which has no 65-byte encoding, and a scalar at or above
  // the order is refused rather than reduced. Derive and Generate count on this refusal to move on
  // to another candidate.
  bool ok = group && d && q && !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(group)) < 0 &&
            EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr) == 1;
  if (ok) {
    // An uncompressed point is one format byte and two 32-byte coordinates, 1 + 32 + 32 = 65.
    public_out.resize(65);
    ok = EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, public_out.data(), public_out.size(), nullptr) ==
         65;
  }
  if (ok) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // The builder keeps pointers to the number and the public bytes until OSSL_PARAM_BLD_to_param
    // copies them, so neither may be freed or resized before that.
    ok = bld && ctx && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d) == 1 &&
         OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, public_out.data(), public_out.size()) == 1 &&
         (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
         EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(ctx);
  }
  EC_POINT_free(q);
  BN_clear_free(d);
  EC_GROUP_free(group);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

// ExtractAndExpand of the DHKEM: the KEM shared secret from the DH output
// and the context enc | pkRm.
Result<Bytes> KemSharedSecret(uint16_t kem, ByteSpan dh, ByteSpan enc, ByteSpan recipient_public) {
  // The KEM's own identifier and SHA-256 are used here whatever KDF the suite names; the suite's
  // KDF starts to matter in ContextKeying. Both sides must pass the same `enc` and recipient key,
  // in this order, to reach the same secret.
  const SuiteId sid = KemSuiteId(kem);
  const EVP_MD* md = EVP_sha256();
  Bytes eae_prk = LabeledExtract(md, sid, {}, "eae_prk", dh);
  Bytes kem_context(enc.begin(), enc.end());
  kem_context.insert(kem_context.end(), recipient_public.begin(), recipient_public.end());
  Bytes secret(kKemSecretSize);
  Error err = LabeledExpand(md, sid, eae_prk, "shared_secret", kem_context, secret);
  OPENSSL_cleanse(eae_prk.data(), eae_prk.size());
  if (err) return err;
  return secret;
}

// Once this passes, KdfMd and AeadCipher return non-null, AeadKeySize is not zero and KemGroup's
// fallback can only mean X25519.
Error CheckSuite(const Suite& s) {
  if (!SupportedKem(s.kem)) return Error::New("hpke: unsupported KEM " + std::to_string(s.kem));
  if (!SupportedKdf(s.kdf)) return Error::New("hpke: unsupported KDF " + std::to_string(s.kdf));
  if (!SupportedAead(s.aead)) return Error::New("hpke: unsupported AEAD " + std::to_string(s.aead));
  return {};
}

}  // namespace

bool SupportedKem(uint16_t kem) { return kem == kKemP256Sha256 || kem == kKemX25519Sha256; }
bool SupportedKdf(uint16_t kdf) { return KdfMd(kdf) != nullptr; }
bool SupportedAead(uint16_t aead) { return AeadCipher(aead) != nullptr; }

size_t EncSize(uint16_t kem) {
  switch (kem) {
    case kKemP256Sha256: return 65;
    case kKemX25519Sha256: return 32;
    default: return 0;
  }
}

// These must equal the key length of the cipher AeadCipher returns, and must not exceed the
// context's 32-byte key array.
size_t AeadKeySize(uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm: return 16;
    case kAeadAes256Gcm:
    case kAeadChaCha20Poly1305: return 32;
    default: return 0;
  }
}

KeyPair::~KeyPair() {
  EVP_PKEY_free(pkey_);
  OPENSSL_cleanse(private_.data(), private_.size());
}

// The key pair is owned from the start, so an early error return also frees a partly built key.
Result<std::unique_ptr<KeyPair>> KeyPair::FromPrivate(uint16_t kem, ByteSpan private_key) {
  if (!SupportedKem(kem)) return Error::New("hpke: unsupported KEM " + std::to_string(kem));
  if (private_key.size() != kPrivateKeySize) return Error::New("hpke: bad private key size");
  std::unique_ptr<KeyPair> kp(new KeyPair(kem));
  if (kem == kKemX25519Sha256) {
    kp->pkey_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size());
    if (kp->pkey_) kp->public_ = EncodedPublic(kp->pkey_);
  } else {
    kp->pkey_ = P256FromScalar(private_key, kp->public_);
  }
  // The size test also catches a public key that could not be encoded, which leaves `public_`
  // empty.
  if (!kp->pkey_ || kp->public_.size() != EncSize(kem)) return Error::New("hpke: bad private key");
  kp->private_.assign(private_key.begin(), private_key.end());
  return kp;
}

Result<std::unique_ptr<KeyPair>> KeyPair::Generate(uint16_t kem) {
  if (!SupportedKem(kem)) return Error::New("hpke: unsupported KEM " + std::to_string(kem));
  std::array<uint8_t, kPrivateKeySize> sk;
  // A P-256 scalar at or above the order is so rare that a few tries suffice.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A failing random generator ends the loop at once; only a rejected scalar is worth another
    // try. For P-256 that happens about once in 2^32 draws.
    if (RAND_bytes(sk.data(), static_cast<int>(sk.size())) != 1) break;
    auto kp = FromPrivate(kem, sk);
    if (kp.ok()) {
      OPENSSL_cleanse(sk.data(), sk.size());
      return kp;
    }
  }
  OPENSSL_cleanse(sk.data(), sk.size());
  return Error::New("hpke: key generation failed");
}

Result<std::unique_ptr<KeyPair>> KeyPair::Derive(uint16_t kem, ByteSpan ikm) {
  if (!SupportedKem(kem)) return Error::New("hpke: unsupported KEM " + std::to_string(kem));
  const SuiteId sid = KemSuiteId(kem);
  const EVP_MD* md = EVP_sha256();
  Bytes prk = LabeledExtract(md, sid, {}, "dkp_prk", ikm);
  std::array<uint8_t, kPrivateKeySize> sk;
  // Preset to an error, so a failed expansion below returns it without further handling.
  Result<std::unique_ptr<KeyPair>> out = Error::New("hpke: key derivation failed");
  if (kem == kKemX25519Sha256) {
    // An Error tests true when something failed, so the key is made only after a successful
    // expansion.
    if (!LabeledExpand(md, sid, prk, "sk", {}, sk)) out = FromPrivate(kem, sk);
  } else {
    // Rejection sampling: the first candidate in [1, order-1].
    for (unsigned counter = 0; counter <= 255; ++counter) {
      // The counter is the one-byte info of the expansion, so each pass gives a different
      // candidate and the same `ikm` leads to the same key. The loop variable is wider than a byte
      // because a byte could never exceed 255 and end the loop.
      const uint8_t c = static_cast<uint8_t>(counter);
      if (LabeledExpand(md, sid, prk, "candidate", ByteSpan(&c, 1), sk)) break;
      out = FromPrivate(kem, sk);
      if (out.ok()) break;
    }
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(sk.data(), sk.size());
  return out;
}

Context::~Context() {
  EVP_CIPHER_CTX_free(cipher_);
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(exporter_.data(), exporter_.size());
}

Context::Context(Context&& o) noexcept { *this = std::move(o); }

// The sequence number has to move with the key, since restarting it would repeat nonces. The
// cipher contexts are swapped, so the one held here before is freed by `o`. The source's sizes
// become zero, which makes its Crypt and Export refuse to run.
Context& Context::operator=(Context&& o) noexcept {
  if (this != &o) {
    suite_ = o.suite_;
    key_ = o.key_;
    key_size_ = o.key_size_;
    base_nonce_ = o.base_nonce_;
    exporter_ = o.exporter_;
    exporter_size_ = o.exporter_size_;
    seq_ = o.seq_;
    std::swap(cipher_, o.cipher_);
    OPENSSL_cleanse(o.key_.data(), o.key_.size());
    OPENSSL_cleanse(o.exporter_.data(), o.exporter_.size());
    o.key_size_ = o.exporter_size_ = 0;
  }
  return *this;
}

// Appends to `out`, so `in` and `aad` must not point into it: the resize may move its storage.
Error Context::Crypt(bool seal, ByteSpan aad, ByteSpan in, Bytes& out) {
  const EVP_CIPHER* cipher = AeadCipher(suite_.aead);
  if (!cipher || key_size_ == 0) return Error::New("hpke: context not keyed");
  // Stopping at the maximum keeps the counter from wrapping to zero and using a nonce again under
  // the same key.
  if (seq_ == UINT64_MAX) return Error::New("hpke: message limit reached");
  if (!seal && in.size() < kTagSize) return Error::New("hpke: ciphertext too short");
  if (!cipher_ && !(cipher_ = EVP_CIPHER_CTX_new())) return Error::New("hpke: cipher context");
  std::array<uint8_t, kNonceSize> nonce = base_nonce_;
  // XORs the sequence number, big-endian, into the last eight nonce bytes; the first four stay as
  // they are. For sequence 258 (0x0102), byte 11 is XORed with 02 and byte 10 with 01.
  for (int i = 0; i < 8; ++i) nonce[kNonceSize - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  const size_t body = seal ? in.size() : in.size() - kTagSize;
  const size_t at = out.size();
  // Sealing 5 bytes onto an `out` of 10 makes it 31 long: ciphertext at 10 to 14, tag at 15 to 30.
  // Opening reserves only the plaintext, 16 bytes less than the input.
  out.resize(at + (seal ? body + kTagSize : body));
  int len = 0;
  // The cipher is set up anew with key and nonce for each message, so nothing carries over from an
  // earlier failure. A null output marks the input as associated data, which must precede the
  // body. Empty parts are skipped, and an empty message still gets its tag.
  bool ok = EVP_CipherInit_ex(cipher_, cipher, nullptr, key_.data(), nonce.data(), seal ? 1 : 0) == 1 &&
            (aad.empty() || EVP_CipherUpdate(cipher_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (body == 0 || EVP_CipherUpdate(cipher_, out.data() + at, &len, in.data(), static_cast<int>(body)) == 1);
  if (ok && !seal) {
    // When opening, the expected tag must be set before the final call, which does the comparison.
    ok = EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(in.data() + body)) == 1;
  }
  ok = ok && EVP_CipherFinal_ex(cipher_, out.data() + at + body, &len) == 1;
  if (ok && seal) {
    ok = EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + at + body) == 1;
  }
  if (!ok) {
    // By now the update may have written unverified plaintext, so it is wiped before the cut. What
    // the caller had in `out` earlier stays.
    OPENSSL_cleanse(out.data() + at, out.size() - at);
    out.resize(at);
    return Error::New(seal ? "hpke: seal failed" : "hpke: open failed");
  }
  // Reached only on success, so after a rejected ciphertext the right one can still be opened
  // under the same number.
  ++seq_;
  return {};
}

Error Context::Seal(ByteSpan aad, ByteSpan pt, Bytes& out) { return Crypt(true, aad, pt, out); }
Error Context::Open(ByteSpan aad, ByteSpan ct, Bytes& out) { return Crypt(false, aad, ct, out); }

// Independent of the sequence number, so it can be called at any point with the same result. The
// length enters the derivation, and both sides must ask for the same one. Too long a request is an
// error from LabeledExpand.
Result<Bytes> Context::Export(ByteSpan exporter_context, size_t length) const {
  if (exporter_size_ == 0) return Error::New("hpke: context not keyed");
  Bytes out(length);
  QL_RETURN_IF_ERROR(LabeledExpand(KdfMd(suite_.kdf), HpkeSuiteId(suite_), exporter_secret(), "sec", exporter_context,
                                   out));
  return out;
}

// KeySchedule in base mode: the AEAD key, base nonce and exporter secret
// from the KEM's shared secret and `info`.
struct ContextKeying {
  // Expects a newly made context, because the sequence number is not reset here.
  static Error Key(const Suite& suite, ByteSpan shared_secret, ByteSpan info, Context& ctx) {
    const EVP_MD* md = KdfMd(suite.kdf);
    const SuiteId sid = HpkeSuiteId(suite);
    // Without a PSK its id is empty, but the hash of the empty value is still part of the
    // schedule. With SHA-256 the schedule context is 1 + 32 + 32 = 65 bytes.
    const Bytes psk_id_hash = LabeledExtract(md, sid, {}, "psk_id_hash", {});
    const Bytes info_hash = LabeledExtract(md, sid, {}, "info_hash", info);
    Bytes schedule_context;
    Writer w(schedule_context);
    w.U8(0);  // mode_base
    w.Put(psk_id_hash);
    w.Put(info_hash);
    // The shared secret goes in as the salt; the input keying material is the PSK, empty in this
    // mode.
    Bytes secret = LabeledExtract(md, sid, shared_secret, "secret", {});
    ctx.suite_ = suite;
    ctx.key_size_ = AeadKeySize(suite.aead);
    ctx.exporter_size_ = EVP_MD_get_size(md);
    // The three outputs come from one secret and one context and differ by label and length.
    Error err = LabeledExpand(md, sid, secret, "key", schedule_context, MutableByteSpan(ctx.key_.data(), ctx.key_size_));
    if (!err) err = LabeledExpand(md, sid, secret, "base_nonce", schedule_context, ctx.base_nonce_);
    if (!err) {
      err = LabeledExpand(md, sid, secret, "exp", schedule_context,
                          MutableByteSpan(ctx.exporter_.data(), ctx.exporter_size_));
    }
    OPENSSL_cleanse(secret.data(), secret.size());
    // Zero sizes mark the context as not keyed, so a half-finished schedule can't be used.
    if (err) ctx.key_size_ = ctx.exporter_size_ = 0;
    return err;
  }
};

// A fixed `ephemeral` with the same recipient, suite and info gives the same key and base nonce
// again, so two such contexts would seal different messages under the same nonces.
Result<SenderSetup> SetupBaseS(const Suite& suite, ByteSpan recipient_public, ByteSpan info,
                               const KeyPair* ephemeral) {
  QL_RETURN_IF_ERROR(CheckSuite(suite));
  if (recipient_public.size() != EncSize(suite.kem)) return Error::New("hpke: bad recipient public key size");
  // Owns the generated key until the function returns; `ephemeral` then only points to it.
  std::unique_ptr<KeyPair> fresh;
  if (!ephemeral) {
    QL_ASSIGN_OR_RETURN(fresh, KeyPair::Generate(suite.kem));
    ephemeral = fresh.get();
  }
  if (ephemeral->kem() != suite.kem) return Error::New("hpke: ephemeral key of another KEM");
  QL_ASSIGN_OR_RETURN(Bytes dh, Ecdh(ephemeral->pkey(), KemGroup(suite.kem), recipient_public));
  SenderSetup out;
  out.enc.assign(ephemeral->public_key().begin(), ephemeral->public_key().end());
  auto secret = KemSharedSecret(suite.kem, dh, out.enc, recipient_public);
  // Wiped before the result is looked at, so the error path leaves no copy either.
  OPENSSL_cleanse(dh.data(), dh.size());
  if (!secret.ok()) return secret.error();
  Error err = ContextKeying::Key(suite, *secret, info, out.context);
  OPENSSL_cleanse(secret->data(), secret->size());
  if (err) return err;
  return out;
}

// Mirrors the sender: its own private key with `enc` gives the same Diffie-Hellman output. A
// different `info` is not noticed here; it leads to other keys, and the first Open fails.
Result<Context> SetupBaseR(const Suite& suite, ByteSpan enc, const KeyPair& recipient, ByteSpan info) {
  QL_RETURN_IF_ERROR(CheckSuite(suite));
  if (recipient.kem() != suite.kem) return Error::New("hpke: recipient key of another KEM");
  if (enc.size() != EncSize(suite.kem)) return Error::New("hpke: bad encapsulated key size");
  QL_ASSIGN_OR_RETURN(Bytes dh, Ecdh(recipient.pkey(), KemGroup(suite.kem), enc));
  auto secret = KemSharedSecret(suite.kem, dh, enc, recipient.public_key());
  OPENSSL_cleanse(dh.data(), dh.size());
  if (!secret.ok()) return secret.error();
  Context ctx;
  Error err = ContextKeying::Key(suite, *secret, info, ctx);
  OPENSSL_cleanse(secret->data(), secret->size());
  if (err) return err;
  return ctx;
}

}  // namespace quorlane::tlsengine::hpke
