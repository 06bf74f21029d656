// ML-KEM-768 against the C2SP vectors: the worked example of every step,
// the seeds that need unusually many SHAKE-128 reads, the ciphertexts
// that would fool a strcmp in decapsulation, every encapsulation key with
// one unreduced coefficient, and the hash of 10 000 pq-crystals-style runs
// from the deterministic SHAKE-128 stream.
#include "core/common/tls/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "tests/core/common/tls/engine/vectors.h"

namespace quorlane::tlsengine::mlkem768 {
namespace {

using testing::FromHex;
using testing::ReadFile;
using testing::ReadNamedHex;
using testing::ToHex;
using testing::VectorPath;

template <size_t N>
std::array<uint8_t, N> Fixed(const Bytes& b) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::memcpy(out.data(), b.data(), std::min(N, b.size()));
  return out;
}

// Key generation from (d, z) and encapsulation with m give the file's ek,
// dk, c and K; decapsulation gives K back. The files' keys come from the
// draft key generation (G(d) without the rank byte).
void CheckKnownAnswer(const std::string& file) {
  auto v = ReadNamedHex(ReadFile(VectorPath(file)));
  ASSERT_TRUE(v.count("d") && v.count("z") && v.count("m") && v.count("ek") && v.count("dk")) << file;
  KeyPair kp;
  KeyGenDeterministic(Fixed<32>(v["d"]), Fixed<32>(v["z"]), kp, /*domain_separated=*/false);
  EXPECT_EQ(ToHex(kp.ek), ToHex(v["ek"]));
  EXPECT_EQ(ToHex(kp.dk), ToHex(v["dk"]));
  Ciphertext ct;
  SharedSecret k;
  ASSERT_TRUE(EncapsulateDeterministic(kp.ek, Fixed<32>(v["m"]), ct, k));
  EXPECT_EQ(ToHex(ct), ToHex(v["c"]));
  EXPECT_EQ(ToHex(k), ToHex(v["K"]));
  SharedSecret back;
  ASSERT_TRUE(Decapsulate(kp.dk, ct, back));
  EXPECT_EQ(ToHex(back), ToHex(v["K"]));
}

TEST(MlKem768, IntermediateValuesExample) { CheckKnownAnswer("mlkem768-intermediate.txt"); }

TEST(MlKem768, UnluckySeedNeedsALongSampleStream) { CheckKnownAnswer("mlkem768-unlucky.txt"); }

TEST(MlKem768, DecapsulationComparesWholeCiphertexts) {
  auto v = ReadNamedHex(ReadFile(VectorPath("mlkem768-strcmp.txt")));
  ASSERT_TRUE(v.count("dk") && v.count("c") && v.count("K"));
  SharedSecret k;
  ASSERT_TRUE(Decapsulate(Fixed<kDecapsulationKeySize>(v["dk"]), v["c"], k));
  EXPECT_EQ(ToHex(k), ToHex(v["K"]));
}

TEST(MlKem768, EncapsulationRefusesUnreducedKeys) {
  gzFile f = gzopen(VectorPath("mlkem768-modulus.txt.gz").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string line;
  char buf[4096];
  int keys = 0;
  Seed m{};
  Ciphertext ct;
  SharedSecret k;
  while (gzgets(f, buf, sizeof buf)) {
    line += buf;
    if (line.back() != '\n') continue;
    const Bytes ek = FromHex(line);
    line.clear();
    if (ek.empty()) continue;
    ASSERT_EQ(ek.size(), kEncapsulationKeySize);
    EXPECT_FALSE(EncapsulateDeterministic(ek, m, ct, k)) << "key " << keys;
    ++keys;
  }
  gzclose(f);
  EXPECT_GT(keys, 0);
}

TEST(MlKem768, RefusesWrongLengths) {
  KeyPair kp;
  KeyGen(kp);
  Ciphertext ct;
  SharedSecret k;
  EXPECT_FALSE(Encapsulate(ByteSpan(kp.ek).first(kEncapsulationKeySize - 1), ct, k));
  ASSERT_TRUE(Encapsulate(kp.ek, ct, k));
  EXPECT_FALSE(Decapsulate(kp.dk, ByteSpan(ct).first(kCiphertextSize - 1), k));
}

// SHAKE-128 over the empty string read as one long stream.
class Shake128Stream {
 public:
  explicit Shake128Stream(size_t total) : data_(total) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestFinalXOF(ctx, data_.data(), data_.size());
    EVP_MD_CTX_free(ctx);
  }
  const uint8_t* Next(size_t n) {
    const uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

TEST(MlKem768, TenThousandAccumulatedRuns) {
  constexpr int kRuns = 10000;
  Shake128Stream rng(size_t{kRuns} * (32 * 3 + kCiphertextSize));
  EXPECT_EQ(ToHex(rng.Next(0), 16), "7f9c2ba4e88f827d616045507605853e");
  EVP_MD_CTX* acc = EVP_MD_CTX_new();
  EVP_DigestInit_ex(acc, EVP_shake128(), nullptr);
  KeyPair kp;
  for (int i = 0; i < kRuns; ++i) {
    Seed d, z, m;
    std::memcpy(d.data(), rng.Next(32), 32);
    std::memcpy(z.data(), rng.Next(32), 32);
    std::memcpy(m.data(), rng.Next(32), 32);
    const uint8_t* bad_ct = rng.Next(kCiphertextSize);
    KeyGenDeterministic(d, z, kp, /*domain_separated=*/false);
    Ciphertext ct;
    SharedSecret k, k_back, k_reject;
    ASSERT_TRUE(EncapsulateDeterministic(kp.ek, m, ct, k));
    ASSERT_TRUE(Decapsulate(kp.dk, ct, k_back));
    ASSERT_EQ(ToHex(k), ToHex(k_back)) << "run " << i;
    ASSERT_TRUE(Decapsulate(kp.dk, ByteSpan(bad_ct, kCiphertextSize), k_reject));
    EVP_DigestUpdate(acc, kp.ek.data(), kp.ek.size());
    EVP_DigestUpdate(acc, kp.dk.data(), kp.dk.size());
    EVP_DigestUpdate(acc, ct.data(), ct.size());
    EVP_DigestUpdate(acc, k.data(), k.size());
    EVP_DigestUpdate(acc, k_reject.data(), k_reject.size());
  }
  uint8_t out[32];
  EVP_DigestFinalXOF(acc, out, sizeof out);
  EVP_MD_CTX_free(acc);
  EXPECT_EQ(ToHex(out, sizeof out), "f7db260e1137a742e05fe0db9525012812b004d29040a5b606aad3d134b548d3");
}

}  // namespace
}  // namespace quorlane::tlsengine::mlkem768
