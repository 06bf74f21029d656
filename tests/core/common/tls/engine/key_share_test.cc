// Key shares: the X25519MLKEM768 hybrid built from the ML-KEM example's
// seeds and the X25519 example keys gives the concatenations the hybrid's
// definition fixes, and every group refuses server shares it cannot use.
#include "core/common/tls/key_share.h"

#include <gtest/gtest.h>

#include "tests/core/common/tls/engine/vectors.h"

namespace quorlane::tlsengine {
namespace {

using testing::FromHex;
using testing::ReadFile;
using testing::ReadNamedHex;
using testing::ToHex;
using testing::VectorPath;

// RFC 7748's X25519 example.
constexpr const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(KeyShare, HybridConcatenatesKemFirst) {
  auto v = ReadNamedHex(ReadFile(VectorPath("mlkem768-intermediate.txt")));
  mlkem768::Seed d, z;
  std::copy_n(v["d"].begin(), 32, d.begin());
  std::copy_n(v["z"].begin(), 32, z.begin());
  // The file's keys come from the draft key generation, which leaves out the domain separation
  // byte. With it switched on, ek would not match.
  auto share = KeyShare::HybridFromSeeds(d, z, FromHex(kAlicePrivate), /*domain_separated=*/false);
  ASSERT_TRUE(share.ok()) << share.error().Text();
  EXPECT_EQ((*share)->group(), kGroupX25519MLKEM768);
  // The ML-KEM key comes first: 1184 bytes of ek and 32 of X25519 make the 1216 bytes expected in
  // the size test below.
  EXPECT_EQ(ToHex((*share)->public_share()), ToHex(v["ek"]) + kAlicePublic);

  // The server's share: the example's ciphertext, then Bob's X25519 key.
  Bytes server = v["c"];
  const Bytes bob = FromHex(kBobPublic);
  // 1088 bytes of ciphertext and 32 of X25519 give a server share of 1120 bytes.
  server.insert(server.end(), bob.begin(), bob.end());
  auto secret = (*share)->Complete(server);
  ASSERT_TRUE(secret.ok()) << secret.error().Text();
  // The secrets are joined in the same order, 32 bytes of K and then 32 of X25519, with no hashing
  // in between.
  EXPECT_EQ(ToHex(*secret), ToHex(v["K"]) + kShared);
}

TEST(KeyShare, SharesHaveTheirGroupsSizes) {
  const struct {
    uint16_t group;
    size_t size;
  } kCases[] = {{kGroupX25519, 32}, {kGroupSecp256r1, 65}, {kGroupSecp384r1, 97}, {kGroupX25519MLKEM768, 1216}};
  for (const auto& c : kCases) {
    auto share = KeyShare::Generate(c.group);
    ASSERT_TRUE(share.ok()) << c.group;
    EXPECT_EQ((*share)->public_share().size(), c.size) << c.group;
  }
  // A GREASE value is a placeholder and not a real group, so no share can be made for it.
  EXPECT_FALSE(KeyShare::Generate(0x0a0a).ok());
  EXPECT_FALSE(KeyShare::Generate(kGroupSecp521r1 + 100).ok());
}

TEST(KeyShare, RefusesUnusableServerShares) {
  Bytes low_order(32, 0);  // the zero point: an all-zero shared secret
  Bytes p256_compressed(33, 2);
  Bytes p256_off_curve(65, 1);
  // Right length and format byte, but X and Y are both 0101...01, which is not a point on the
  // curve.
  p256_off_curve[0] = 4;
  const struct {
    const char* name;
    uint16_t group;
    Bytes share;
  } kCases[] = {
      {"x25519 short", kGroupX25519, Bytes(31, 9)},
      {"x25519 low order", kGroupX25519, low_order},
      {"p256 compressed", kGroupSecp256r1, p256_compressed},
      {"p256 off curve", kGroupSecp256r1, p256_off_curve},
      {"p256 empty", kGroupSecp256r1, {}},
      {"hybrid short", kGroupX25519MLKEM768, Bytes(1119, 9)},
      {"hybrid long", kGroupX25519MLKEM768, Bytes(1121, 9)},
      {"hybrid x25519 only", kGroupX25519MLKEM768, Bytes(32, 9)},
  };
  // Each case gets a fresh, valid share of its own group, so only the server's bytes can cause the
  // refusal. The hybrid lengths 1119 and 1121 lie one byte either side of 1120.
  for (const auto& c : kCases) {
    auto share = KeyShare::Generate(c.group);
    ASSERT_TRUE(share.ok());
    EXPECT_FALSE((*share)->Complete(c.share).ok()) << c.name;
  }
}

TEST(KeyShare, GreaseValues) {
  // GREASE values have two equal bytes whose low half is a.
  for (uint16_t v : {0x0a0a, 0x1a1a, 0xfafa}) EXPECT_TRUE(IsGreaseValue(v)) << v;
  // 0x0a1a has two different bytes and 0x0a0b ends in b, so each breaks the pattern narrowly;
  // 0x001d and 0x11ec are real groups.
  for (uint16_t v : {0x0a1a, 0x001d, 0x11ec, 0x0a0b}) EXPECT_FALSE(IsGreaseValue(v)) << v;
}

}  // namespace
}  // namespace quorlane::tlsengine
