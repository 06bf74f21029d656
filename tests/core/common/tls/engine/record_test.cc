// The record layer: framing limits and malformed records, the TLS 1.3
// inner-plaintext rules (padding, content type, size), tampering and
// replays, the TLS 1.2 nonce forms, and that sealing and opening records
// allocate nothing once the key is set.
#include "core/common/tls/record.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// libcrypto's allocations, counted from the start of the program.
std::atomic<long> crypto_allocations{0};
void* CountedMalloc(size_t n, const char*, int) {
  ++crypto_allocations;
  return std::malloc(n);
}
void* CountedRealloc(void* p, size_t n, const char*, int) {
  ++crypto_allocations;
  return std::realloc(p, n);
}
void CountedFree(void* p, const char*, int) { std::free(p); }
const bool crypto_hooked = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

}  // namespace

// The C++ heap, counted too.
std::atomic<long> heap_allocations{0};
void* operator new(size_t n) {
  ++heap_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quorlane::tlsengine {
namespace {

TrafficKey TestKey(Aead aead) {
  TrafficKey k;
  k.key_size = static_cast<uint8_t>(KeySize(aead));
  for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < k.iv.size(); ++i) k.iv[i] = static_cast<uint8_t>(0xa0 + i);
  return k;
}

struct Pair {
  RecordCipher seal, open;
  Pair(RecordCipher::Version v, Aead aead) {
    seal.SetKey(v, aead, TestKey(aead));
    open.SetKey(v, aead, TestKey(aead));
  }
  // A sealed record of `n` bytes of 'x'.
  Bytes Seal(size_t n, ContentType type = ContentType::kApplicationData, size_t padding = 0) {
    Bytes b(seal.prefix() + n + seal.suffix(padding), 'x');
    const size_t size = seal.Seal(type, b, n, padding);
    b.resize(size);
    return b;
  }
};

TEST(RecordFraming, FindsRecordsAndRefusesMalformedOnes) {
  const struct {
    const char* name;
    Bytes input;
    size_t max_body;
    Frame::Status status;
    Alert alert;
  } kCases[] = {
      {"short header", {22, 3, 3, 0}, kMaxCiphertext13, Frame::kNeedMore, Alert::kCloseNotify},
      {"partial body", {22, 3, 3, 0, 4, 1, 0}, kMaxCiphertext13, Frame::kNeedMore, Alert::kCloseNotify},
      {"whole", {22, 3, 1, 0, 3, 1, 0, 99}, kMaxCiphertext13, Frame::kRecord, Alert::kCloseNotify},
      {"unknown type", {24, 3, 3, 0, 1, 0}, kMaxCiphertext13, Frame::kError, Alert::kUnexpectedMessage},
      {"ssl2 style", {0x80, 0x2e, 1, 0, 2}, kMaxCiphertext13, Frame::kError, Alert::kUnexpectedMessage},
      {"version 4.x", {23, 4, 0, 0, 1, 0}, kMaxCiphertext13, Frame::kError, Alert::kUnexpectedMessage},
      {"over the 1.3 limit", {23, 3, 3, 0x41, 0x01}, kMaxCiphertext13, Frame::kError, Alert::kRecordOverflow},
      {"at the 1.3 limit", {23, 3, 3, 0x41, 0x00}, kMaxCiphertext13, Frame::kNeedMore, Alert::kCloseNotify},
      {"plaintext over 2^14", {22, 3, 3, 0x40, 0x01}, kMaxPlaintext, Frame::kError, Alert::kRecordOverflow},
      {"empty handshake", {22, 3, 3, 0, 0}, kMaxCiphertext13, Frame::kError, Alert::kUnexpectedMessage},
      {"empty alert", {21, 3, 3, 0, 0}, kMaxCiphertext13, Frame::kError, Alert::kUnexpectedMessage},
      {"empty application data", {23, 3, 3, 0, 0}, kMaxCiphertext13, Frame::kRecord, Alert::kCloseNotify},
  };
  for (const auto& c : kCases) {
    const Frame f = NextRecord(c.input, c.max_body);
    EXPECT_EQ(f.status, c.status) << c.name;
    if (c.status == Frame::kError) {
      EXPECT_EQ(f.alert, c.alert) << c.name;
    }
    if (c.status == Frame::kRecord) {
      EXPECT_EQ(f.size, c.input.size()) << c.name;
    }
  }
}

TEST(RecordProtection, Tls13InnerPlaintextRules) {
  for (Aead aead : {Aead::kAes128Gcm, Aead::kAes256Gcm, Aead::kChaCha20Poly1305}) {
    Pair p(RecordCipher::Version::kTls13, aead);
    // Padding is stripped and the inner type recovered.
    Bytes r = p.Seal(5, ContentType::kHandshake, 40);
    EXPECT_EQ(r.size(), 5u + 5 + 1 + 40 + 16);
    EXPECT_EQ(r[0], 23) << "outer type";
    Opened o = p.open.Open(r);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.type, ContentType::kHandshake);
    EXPECT_EQ(o.plaintext.size(), 5u);
    // The largest plaintext goes; one byte more is refused.
    EXPECT_GT(p.Seal(kMaxPlaintext).size(), 0u);
    EXPECT_EQ(p.Seal(kMaxPlaintext + 1).size(), 0u);
    EXPECT_EQ(p.Seal(kMaxPlaintext, ContentType::kApplicationData, 1).size(), 0u);
  }
}

// A TLS 1.3 record of any inner plaintext at sequence 0, sealed with
// libcrypto directly, for inner plaintexts our sealer never makes.
Bytes RawRecord13(const Bytes& inner) {
  const TrafficKey k = TestKey(Aead::kAes128Gcm);
  Bytes r(5 + inner.size() + 16);
  r[0] = 23;
  r[1] = r[2] = 3;
  r[3] = static_cast<uint8_t>((inner.size() + 16) >> 8);
  r[4] = static_cast<uint8_t>(inner.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k.key.data(), k.iv.data());
  EVP_EncryptUpdate(ctx, nullptr, &len, r.data(), 5);
  EVP_EncryptUpdate(ctx, r.data() + 5, &len, inner.data(), static_cast<int>(inner.size()));
  EVP_EncryptFinal_ex(ctx, r.data() + 5 + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, r.data() + 5 + inner.size());
  EVP_CIPHER_CTX_free(ctx);
  return r;
}

TEST(RecordProtection, RefusesWhatAPeerMustNotSend) {
  Bytes over(kMaxPlaintext + 2, 'x');
  over.back() = 23;
  const struct {
    const char* name;
    Bytes inner;
    Alert alert;
  } kCases[] = {
      {"all padding", Bytes(8, 0), Alert::kUnexpectedMessage},
      {"ChangeCipherSpec inside", {1, 20}, Alert::kUnexpectedMessage},
      {"unknown inner type", {1, 99, 0, 0}, Alert::kUnexpectedMessage},
      {"inner plaintext over 2^14 + 1", over, Alert::kRecordOverflow},
  };
  for (const auto& c : kCases) {
    RecordCipher open;
    open.SetKey(RecordCipher::Version::kTls13, Aead::kAes128Gcm, TestKey(Aead::kAes128Gcm));
    Bytes r = RawRecord13(c.inner);
    const Opened o = open.Open(r);
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.alert, c.alert) << c.name;
  }
  {
    // The same helper's well-formed record opens, so the cases above fail
    // for their content alone.
    RecordCipher open;
    open.SetKey(RecordCipher::Version::kTls13, Aead::kAes128Gcm, TestKey(Aead::kAes128Gcm));
    Bytes r = RawRecord13({'h', 'i', 23, 0, 0});
    const Opened o = open.Open(r);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.plaintext.size(), 2u);
  }
  // Tampering with a byte of the header, the body or the tag fails the
  // tag check.
  for (size_t i : {size_t{3}, size_t{7}, size_t{5 + 21 + 15}}) {
    Pair q(RecordCipher::Version::kTls13, Aead::kAes128Gcm);
    Bytes t = q.Seal(20);
    t[i] ^= 1;
    const Opened o = q.open.Open(t);
    EXPECT_FALSE(o.ok) << i;
    EXPECT_EQ(o.alert, Alert::kBadRecordMac) << i;
  }
  Pair p(RecordCipher::Version::kTls13, Aead::kAes128Gcm);
  // A replayed record fails: the sequence has moved on.
  Bytes first = p.Seal(3);
  Bytes copy = first;
  ASSERT_TRUE(p.open.Open(first).ok);
  EXPECT_FALSE(p.open.Open(copy).ok);
  // A record cut short.
  Bytes cut = p.Seal(3);
  cut.resize(5 + 10);
  EXPECT_FALSE(p.open.Open(cut).ok);
}

TEST(RecordProtection, Tls12NonceForms) {
  // AES-GCM carries the sequence as an explicit nonce; ChaCha20 has none.
  Pair gcm(RecordCipher::Version::kTls12, Aead::kAes128Gcm);
  (void)gcm.Seal(1);
  Bytes r = gcm.Seal(10, ContentType::kHandshake);
  EXPECT_EQ(r.size(), 5u + 8 + 10 + 16);
  EXPECT_EQ(r[0], 22) << "TLS 1.2 keeps the real type outside";
  EXPECT_EQ(r[12], 1) << "explicit nonce is the sequence number";
  Bytes third = gcm.Seal(1);
  EXPECT_FALSE(gcm.open.Open(third).ok) << "the reader is still at sequence 0";
  Pair chacha(RecordCipher::Version::kTls12, Aead::kChaCha20Poly1305);
  Bytes c = chacha.Seal(10);
  EXPECT_EQ(c.size(), 5u + 10 + 16);
  const Opened o = chacha.open.Open(c);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.type, ContentType::kApplicationData);
  EXPECT_EQ(o.plaintext.size(), 10u);
}

TEST(RecordProtection, SealAndOpenAllocateNothing) {
  if (!crypto_hooked) GTEST_SKIP() << "libcrypto allocated before the counter was installed";
  for (Aead aead : {Aead::kAes128Gcm, Aead::kAes256Gcm, Aead::kChaCha20Poly1305}) {
    for (auto v : {RecordCipher::Version::kTls13, RecordCipher::Version::kTls12}) {
      Pair p(v, aead);
      Bytes buf(p.seal.prefix() + kMaxPlaintext + p.seal.suffix(0));
      // One record first, so lazy set-up inside libcrypto is not counted.
      ASSERT_GT(p.seal.Seal(ContentType::kApplicationData, buf, 100), 0u);
      ASSERT_TRUE(p.open.Open(MutableByteSpan(buf.data(), p.seal.prefix() + 100 + p.seal.suffix(0))).ok);
      const long crypto_before = crypto_allocations, heap_before = heap_allocations;
      for (int i = 0; i < 200; ++i) {
        const size_t n = p.seal.Seal(ContentType::kApplicationData, buf, 1000 + i);
        ASSERT_GT(n, 0u);
        ASSERT_TRUE(p.open.Open(MutableByteSpan(buf.data(), n)).ok);
      }
      EXPECT_EQ(crypto_allocations - crypto_before, 0);
      EXPECT_EQ(heap_allocations - heap_before, 0);
    }
  }
}

}  // namespace
}  // namespace quorlane::tlsengine
