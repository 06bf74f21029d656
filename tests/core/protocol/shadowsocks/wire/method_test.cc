// The stream ciphers built on OpenSSL's ChaCha20 (chacha20-ietf, and
// xchacha20 through the HChaCha20 subkey) against libsodium's own
// implementations, applied in pieces that split blocks; and XChaCha20-
// Poly1305 sealing, whose tags must open only unchanged.
#include "core/protocol/shadowsocks/wire/method.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <vector>

namespace quorlane::shadowsocks {
namespace {

// Both tests work on repeatable input from Bytes, where byte i is seed + 7i modulo 256, so
// Bytes(3, 91) is 91, 98, 105. The stream test encrypts the same plaintext once in a single
// libsodium call and once piecewise through StreamCipher, then compares the two. The sealing test
// pairs two AeadCipher objects on one salt, one for each direction.
std::vector<std::byte> Bytes(size_t n, uint8_t seed) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(seed + i * 7);
  return out;
}

TEST(ShadowsocksMethodTest, ChaChaStreamsMatchLibsodium) {
  struct Case {
    const char* name;
    int (*oracle)(unsigned char*, const unsigned char*, unsigned long long, const unsigned char*,
                  const unsigned char*);
  };
  const Case cases[] = {{"chacha20-ietf", crypto_stream_chacha20_ietf_xor}, {"xchacha20", crypto_stream_xchacha20_xor}};
  auto plain = Bytes(5000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto method = *Method::New(c.name, "stream password");
    auto iv = Bytes(method->SaltSize(), 91);
    std::vector<unsigned char> expected(plain.size());
    // libsodium takes nonce and key as bare pointers and reads fixed lengths, 12 or 24 nonce bytes
    // and 32 key bytes, so SaltSize and Key must supply at least that much.
    c.oracle(expected.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
             reinterpret_cast<const unsigned char*>(iv.data()),
             reinterpret_cast<const unsigned char*>(method->Key().data()));
    StreamCipher cipher;
    cipher.Init(*method, iv, true);
    std::vector<std::byte> got(plain.size());
    // Pieces of 1, 63, 65, ... bytes cross block edges both ways.
    size_t at = 0;
    // The pieces end at 1, 64, 129, 257, 260 and 5000. Only 64 is a multiple of the 64-byte block,
    // so the cipher must carry a partly used block into the next call.
    for (size_t piece : {1, 63, 65, 128, 3, 4740}) {
      cipher.Apply(plain.data() + at, piece, got.data() + at);
      at += piece;
    }
    ASSERT_EQ(at, plain.size());
    EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size()));
  }
}

TEST(ShadowsocksMethodTest, XChaChaPolySealsAndRefusesChanges) {
  auto method = *Method::New("xchacha20-ietf-poly1305", "aead password");
  auto salt = Bytes(method->SaltSize(), 5);
  AeadCipher sealer, opener;
  sealer.Init(*method, salt, true);
  opener.Init(*method, salt, false);
  std::vector<std::vector<std::byte>> sealed;
  // Shadowsocks counts the nonce up with each sealed chunk, so chunks are opened in sealing order.
  // sealed[1] is opened second, which leaves the changed byte as the reason for its refusal.
  for (size_t n : {2, 1000}) {
    auto plain = Bytes(n, static_cast<uint8_t>(n));
    std::vector<std::byte> out(n + kTagSize);
    sealer.Seal(plain.data(), n, out.data());
    sealed.push_back(out);
  }
  std::vector<std::byte> out(1000);
  EXPECT_TRUE(opener.Open(sealed[0].data(), sealed[0].size(), out.data()));
  // The seed was the length itself, so Bytes(2, 2) rebuilds the first plaintext.
  EXPECT_EQ(0, std::memcmp(out.data(), Bytes(2, 2).data(), 2));
  auto tampered = sealed[1];
  tampered[10] ^= std::byte{1};
  EXPECT_FALSE(opener.Open(tampered.data(), tampered.size(), out.data()));
}

}  // namespace
}  // namespace quorlane::shadowsocks
