/*
 * Implements ML-KEM-768 on polynomials of 256 coefficients modulo 3329, with the public-key scheme
 * inside and the key encapsulation around it. Key generation expands two seeds into a matrix and
 * small secrets, and stores the keys in the NTT domain, where multiplication is cheap.
 * Encapsulation hashes the message and the key into a shared secret and the encryption randomness.
 * Decapsulation decrypts, encrypts again with the same derived randomness and compares, so
 * encryption must be fully deterministic in its inputs. Arithmetic helpers expect coefficients
 * already below q and keep them there.
 */
#include "core/common/tls/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace quorlane::tlsengine::mlkem768 {
namespace {

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 and eta2 are both 2 for ML-KEM-768
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;
constexpr size_t kPkeSecretSize = kPolyBytes * kK;  // ByteEncode12 of s-hat

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;

// Square and multiply. Factors stay below q, so a product is under 3329 * 3329, about 11 million,
// and fits in 32 bits.
constexpr uint16_t ModPow(uint32_t base, uint32_t exp) {
  uint32_t r = 1;
  for (; exp; exp >>= 1, base = base * base % kQ) {
    if (exp & 1) r = r * base % kQ;
  }
  return static_cast<uint16_t>(r);
}
// Reverses the low seven bits: 1 becomes 64, so kZetas[1] is 17^64 mod q = 1729.
constexpr uint32_t BitRev7(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}
// zeta^BitRev7(i) for the NTT, and zeta^(2 BitRev7(i) + 1) for the
// base-case products, with zeta = 17.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = ModPow(17, BitRev7(i));
  return z;
}();
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = ModPow(17, 2 * BitRev7(i) + 1);
  return z;
}();

inline uint16_t Reduce(uint32_t x) { return static_cast<uint16_t>(x % kQ); }
inline uint16_t Add(uint16_t a, uint16_t b) {
  // Two reduced inputs add up to at most 6656, so the sum fits in 16 bits and one subtraction is
  // enough.
  uint16_t r = a + b;
  return r >= kQ ? r - kQ : r;
}
// q is added before b is taken away when a is smaller, so the result does not go below zero.
inline uint16_t Sub(uint16_t a, uint16_t b) { return a >= b ? a - b : a + kQ - b; }

// Forward transform in place. Each block takes the next zeta, 1 + 2 + ... + 64 = 127 of them, from
// index 1 up. It stops at len 2, so the result is 128 pairs, each a polynomial of degree one, and
// not 256 separate values; products therefore need MultiplyAccumulate.
void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = Reduce(zeta * f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

// Undoes Ntt layer by layer, taking the same zetas from index 127 down to 1. The difference is
// taken as upper minus lower, which supplies the sign that the inverse zetas would otherwise need.
void InverseNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Reduce(zeta * Sub(f[j + len], t));
      }
    }
  }
  // Seven layers each leave a factor of 2, together 128. The constant cancels it: 128 * 3303 =
  // 422784 = 127 * 3329 + 1.
  for (auto& c : f) c = Reduce(uint32_t{c} * 3303);  // 128^-1 mod q
}

// acc += f * g in the NTT domain.
void MultiplyAccumulate(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    // Multiplies a0 + a1 X by b0 + b1 X modulo X^2 - gamma, so the X^2 term folds into c0. a1 * b1
    // is reduced before it meets gamma, since a product of three factors near q would overflow 32
    // bits.
    const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    const uint32_t c0 = (a0 * b0 + Reduce(a1 * b1) * kGammas[i]) % kQ;
    const uint32_t c1 = (a0 * b1 + a1 * b0) % kQ;
    acc[2 * i] = Add(acc[2 * i], static_cast<uint16_t>(c0));
    acc[2 * i + 1] = Add(acc[2 * i + 1], static_cast<uint16_t>(c1));
  }
}

// ByteEncode_d, little-endian bit packing of d-bit values.
void Encode(const Poly& f, int d, uint8_t* out) {
  // At most 7 bits are left over before a value of up to 12 is added, so acc has ample room. The
  // output is 32 * d bytes: 384 for d = 12, 320 for 10 and 128 for 4.
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d; returns false for d = 12 when a value is not below q.
bool Decode(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  const uint32_t mask = (1u << d) - 1;
  bool reduced = true;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{in[o++]} << bits;
      bits += 8;
    }
    uint32_t v = acc & mask;
    acc >>= d;
    bits -= d;
    if (d == 12 && v >= kQ) {
      reduced = false;
      // A 12-bit value is at most 4095, so one subtraction brings it below q. The coefficients
      // thus stay in range even when the result is false.
      v -= kQ;
    }
    f[i] = static_cast<uint16_t>(v);
  }
  return reduced;
}

uint16_t Compress(uint16_t x, int d) {
  // round(2^d / q * x) mod 2^d, without division by a variable.
  const uint64_t scaled = (uint64_t{x} << d) + kQ / 2;
  // The mask wraps values close to q round to zero. For d = 1, x = 833 gives 3330 / 3329 = 1, but
  // x = 3328 gives 8320 / 3329 = 2, which becomes 0.
  return static_cast<uint16_t>((scaled / kQ) & ((1u << d) - 1));
}
uint16_t Decompress(uint16_t y, int d) {
  // Adding half of 2^d before the shift rounds to nearest: y = 8 with d = 4 gives (26632 + 8) >> 4
  // = 1665, which Compress turns back into 8.
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// libcrypto's SHA3 and SHAKE, fetched once.
struct Hashes {
  EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};
const Hashes& H() {
  // Initialisation of a local static is thread-safe, so concurrent first callers share one fetch.
  // A missing algorithm ends the process, as the callers have no way to report it.
  static const Hashes h;
  if (!h.sha3_256 || !h.sha3_512 || !h.shake128 || !h.shake256) std::abort();
  return h;
}

// Hashes the concatenation of up to three inputs into `out`, with one
// digest context per thread (a key generation hashes about twenty times).
void Hash(const EVP_MD* md, ByteSpan a, ByteSpan b, uint8_t* out, size_t out_len, ByteSpan c = {}) {
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context holder;
  EVP_MD_CTX* ctx = holder.ctx;
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  if (!c.empty()) EVP_DigestUpdate(ctx, c.data(), c.size());
  // SHAKE writes out_len bytes. For SHA3 out_len is not used and the full digest is written, so
  // out must hold 32 or 64 bytes according to md.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out, out_len);
  } else {
    EVP_DigestFinal_ex(ctx, out, nullptr);
  }
}

// SampleNTT: rejection sampling from SHAKE128(rho || j || i). libcrypto 3.0
// squeezes once per context, so an unlucky seed that needs more output is
// hashed again for a longer stream (of which the first is a prefix).
void SampleNtt(const uint8_t* rho, uint8_t j, uint8_t i, Poly& a) {
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = j;
  seed[33] = i;
  uint8_t stream[168 * 16];
  // 504 bytes give 336 candidates of 12 bits, of which about 81 percent are below q, some 273 for
  // the 256 needed, so one pass is usually enough.
  size_t len = 168 * 3;
  for (;;) {
    Hash(H().shake128, ByteSpan(seed, sizeof seed), {}, stream, len);
    int n = 0;
    for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      // Three bytes hold two 12-bit numbers: 34 12 56 in hex gives d1 = 0x234 and d2 = 0x561.
      const uint16_t d1 = stream[p] | ((stream[p + 1] & 0x0f) << 8);
      const uint16_t d2 = (stream[p + 1] >> 4) | (stream[p + 2] << 4);
      if (d1 < kQ) a[n++] = d1;
      // n is checked again because d1 may just have filled the last place.
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return;
    if (len == sizeof stream) std::abort();  // probability far below 2^-200
    // The lengths run 504, 1008, 2016 and 2688; sampling starts over from the first byte each
    // time, so the longer stream repeats the accepted values.
    len = std::min(len * 2, sizeof stream);
  }
}

// SamplePolyCBD_2 from PRF(seed, n) = SHAKE256(seed || n, 128).
void SampleCbd(const uint8_t* seed, uint8_t n, Poly& f) {
  uint8_t buf[64 * kEta];
  Hash(H().shake256, ByteSpan(seed, 32), ByteSpan(&n, 1), buf, sizeof buf);
  for (int i = 0; i < kN / 2; ++i) {
    // One byte holds two coefficients of four bits each: x1 x0 | y1 y0.
    const uint8_t b = buf[i];
    for (int half = 0; half < 2; ++half) {
      const uint8_t bits = b >> (4 * half);
      // x and y each count two bits, so x - y lies between -2 and 2. q is added before the
      // remainder to keep it non-negative: the bits 1100 give 0 - 2, stored as 3327.
      const int x = (bits & 1) + ((bits >> 1) & 1);
      const int y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
      f[2 * i + half] = static_cast<uint16_t>((x - y + kQ) % kQ);
    }
  }
}

// Swapping the two index bytes of the seed yields the transposed matrix directly, without building
// A first. Key generation and encryption must use opposite settings or decryption fails.
void ExpandMatrix(const uint8_t* rho, bool transposed, std::array<Vec, kK>& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      if (transposed) {
        SampleNtt(rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j), a[i][j]);
      } else {
        SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j]);
      }
    }
  }
}

// K-PKE.Encrypt(ek, m, r) into `ct`; false when ek's coefficients are not
// reduced.
bool PkeEncrypt(const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* ct) {
  Vec t;
  for (int i = 0; i < kK; ++i) {
    if (!Decode(ek + kPolyBytes * i, 12, t[i])) return false;
  }
  const uint8_t* rho = ek + kPkeSecretSize;
  std::array<Vec, kK> at;  // A transposed
  ExpandMatrix(rho, true, at);
  // The counter separates the noise polynomials drawn from one seed: 0 to 2 for y, 3 to 5 for e1
  // and 6 for e2. Reusing a value would repeat a polynomial.
  uint8_t n = 0;
  Vec y, e1;
  for (int i = 0; i < kK; ++i) SampleCbd(r, n++, y[i]);
  for (int i = 0; i < kK; ++i) SampleCbd(r, n++, e1[i]);
  Poly e2;
  SampleCbd(r, n++, e2);
  for (auto& p : y) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) MultiplyAccumulate(u, at[i][j], y[j]);
    InverseNtt(u);
    for (int c = 0; c < kN; ++c) u[c] = Compress(Add(u[c], e1[i][c]), kDu);
    Encode(u, kDu, ct + 320 * i);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) MultiplyAccumulate(v, t[j], y[j]);
  InverseNtt(v);
  for (int c = 0; c < kN; ++c) {
    // A set message bit adds 1665, about half of q, which is as far from zero as possible and so
    // survives the noise.
    const uint16_t mu = ((m[c / 8] >> (c % 8)) & 1) ? (kQ + 1) / 2 : 0;
    v[c] = Compress(Add(Add(v[c], e2[c]), mu), kDv);
  }
  Encode(v, kDv, ct + 320 * kK);
  OPENSSL_cleanse(y.data(), sizeof y);
  return true;
}

void PkeDecrypt(const uint8_t* dk_pke, const uint8_t* ct, uint8_t* m) {
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u, s;
    (void)Decode(ct + 320 * i, kDu, u);
    for (auto& c : u) c = Decompress(c, kDu);
    // u travels in the normal domain while s is stored in the NTT domain, so u is transformed
    // before the product.
    Ntt(u);
    (void)Decode(dk_pke + kPolyBytes * i, 12, s);
    MultiplyAccumulate(w, s, u);
    OPENSSL_cleanse(s.data(), sizeof s);
  }
  InverseNtt(w);
  Poly v;
  (void)Decode(ct + 320 * kK, kDv, v);
  std::memset(m, 0, 32);
  for (int c = 0; c < kN; ++c) {
    // v - s * u leaves the message plus small noise. One-bit compression reads 833 to 2496 as 1
    // and the rest, near zero or q, as 0.
    const uint16_t bit = Compress(Sub(Decompress(v[c], kDv), w[c]), 1);
    m[c / 8] |= static_cast<uint8_t>(bit << (c % 8));
  }
  OPENSSL_cleanse(w.data(), sizeof w);
}

void Random(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

}  // namespace

void KeyGenDeterministic(const Seed& d, const Seed& z, KeyPair& out, bool domain_separated) {
  // (rho, sigma) = G(d || k)
  uint8_t rho_sigma[64];
  const uint8_t k = kK;
  Hash(H().sha3_512, d, domain_separated ? ByteSpan(&k, 1) : ByteSpan(), rho_sigma, 64);
  const uint8_t* rho = rho_sigma;
  const uint8_t* sigma = rho_sigma + 32;
  std::array<Vec, kK> a;
  ExpandMatrix(rho, false, a);
  Vec s, e;
  uint8_t n = 0;
  for (int i = 0; i < kK; ++i) SampleCbd(sigma, n++, s[i]);
  for (int i = 0; i < kK; ++i) SampleCbd(sigma, n++, e[i]);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    // The sum starts from the error, already transformed above, so t = A * s + e stays in the NTT
    // domain, the form in which encryption reads it.
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) MultiplyAccumulate(t, a[i][j], s[j]);
    Encode(t, 12, out.ek.data() + kPolyBytes * i);
    Encode(s[i], 12, out.dk.data() + kPolyBytes * i);
  }
  std::memcpy(out.ek.data() + kPkeSecretSize, rho, 32);
  // dk = dk_pke || ek || H(ek) || z
  uint8_t* p = out.dk.data() + kPkeSecretSize;
  // ek must be complete by now, including rho, because it is both copied and hashed. The parts add
  // up to 1152 + 1184 + 32 + 32 = 2400 bytes.
  std::memcpy(p, out.ek.data(), kEncapsulationKeySize);
  p += kEncapsulationKeySize;
  Hash(H().sha3_256, out.ek, {}, p, 32);
  p += 32;
  std::memcpy(p, z.data(), 32);
  OPENSSL_cleanse(rho_sigma, sizeof rho_sigma);
  OPENSSL_cleanse(s.data(), sizeof s);
  OPENSSL_cleanse(e.data(), sizeof e);
}

void KeyGen(KeyPair& out) {
  Seed d, z;
  Random(d.data(), d.size());
  Random(z.data(), z.size());
  KeyGenDeterministic(d, z, out);
  OPENSSL_cleanse(d.data(), d.size());
  OPENSSL_cleanse(z.data(), z.size());
}

bool EncapsulateDeterministic(ByteSpan ek, const Seed& m, Ciphertext& ct, SharedSecret& key) {
  if (ek.size() != kEncapsulationKeySize) return false;
  uint8_t h[32];
  Hash(H().sha3_256, ek, {}, h, 32);
  uint8_t kr[64];  // (K, r) = G(m || H(ek))
  Hash(H().sha3_512, m, ByteSpan(h, 32), kr, 64);
  // The first half of kr is the shared secret and the second half the encryption randomness. On
  // failure neither ct nor key has been written.
  const bool ok = PkeEncrypt(ek.data(), m.data(), kr + 32, ct.data());
  if (ok) std::memcpy(key.data(), kr, 32);
  OPENSSL_cleanse(kr, sizeof kr);
  return ok;
}

bool Encapsulate(ByteSpan ek, Ciphertext& ct, SharedSecret& key) {
  Seed m;
  Random(m.data(), m.size());
  const bool ok = EncapsulateDeterministic(ek, m, ct, key);
  OPENSSL_cleanse(m.data(), m.size());
  return ok;
}

bool Decapsulate(const DecapsulationKey& dk, ByteSpan ct, SharedSecret& key) {
  if (ct.size() != kCiphertextSize) return false;
  const uint8_t* dk_pke = dk.data();
  const uint8_t* ek = dk.data() + kPkeSecretSize;
  const uint8_t* h = ek + kEncapsulationKeySize;
  const uint8_t* z = h + 32;
  uint8_t m[32];
  PkeDecrypt(dk_pke, ct.data(), m);
  uint8_t kr[64];
  Hash(H().sha3_512, ByteSpan(m, 32), ByteSpan(h, 32), kr, 64);
  uint8_t reject[32];  // K-bar = J(z || c)
  // The rejection key is computed whether or not it will be needed, so the work done does not
  // reveal which key is returned.
  Hash(H().shake256, ByteSpan(z, 32), ct, reject, 32);
  Ciphertext again;
  (void)PkeEncrypt(ek, m, kr + 32, again.data());
  // Constant-time choice between K' and K-bar.
  const uint8_t differ = CRYPTO_memcmp(again.data(), ct.data(), kCiphertextSize) != 0;
  // differ = 1 gives the mask 0xff, which picks reject; 0 gives 0x00, which picks the first half
  // of kr.
  const uint8_t mask = static_cast<uint8_t>(-static_cast<int8_t>(differ));
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>((kr[i] & ~mask) | (reject[i] & mask));
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(kr, sizeof kr);
  OPENSSL_cleanse(reject, sizeof reject);
  return true;
}

}  // namespace quorlane::tlsengine::mlkem768
