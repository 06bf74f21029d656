// The fingerprint names and their hellos: every name and alias of the
// table, the refusal of any other name, "random" fixed for the process,
// "randomized" generated from its seed; and every hello of the table
// completing a handshake with openssl s_server over TLS 1.3 and TLS 1.2,
// and with gnutls-serv.
#include "core/common/tls/fingerprints.h"

#include <gtest/gtest.h>

#include <set>

#include "core/common/tls/client.h"
#include "tests/core/common/tls/engine/peer_server.h"

namespace quorlane::tlsengine {
namespace {

TEST(Fingerprints, NamesAndAliases) {
  const struct {
    const char* name;
    const char* client;
    const char* version;
    const HelloProfile* profile;
  } kCases[] = {
      {"", "Chrome", "133", &Chrome133()},
      {"chrome", "Chrome", "133", &Chrome133()},
      {"chrome_psk", "Chrome", "133", &Chrome133()},
      {"chrome_psk_shuffle", "Chrome", "133", &Chrome133()},
      {"chrome_padding_psk_shuffle", "Chrome", "133", &Chrome133()},
      {"chrome_pq", "Chrome", "133", &Chrome133()},
      {"chrome_pq_psk", "Chrome", "133", &Chrome133()},
      {"firefox", "Firefox", "120", &Firefox120()},
      {"edge", "Edge", "85", &Edge85()},
      {"safari", "Safari", "16.0", &Safari16()},
      {"360", "360Browser", "7.5", &Browser360()},
      {"qq", "QQBrowser", "11.1", &QQBrowser11()},
      {"ios", "iOS", "14", &IOS14()},
      {"android", "Android", "11", &Android11()},
  };
  for (const auto& c : kCases) {
    auto id = LookupFingerprint(c.name);
    ASSERT_TRUE(id.ok()) << c.name;
    EXPECT_EQ(id->client, c.client) << c.name;
    EXPECT_EQ(id->version, c.version) << c.name;
    EXPECT_EQ(&ProfileFor(*id), c.profile) << c.name;
  }
  for (const char* bad : {"Chrome", "chrome ", "firefox120", "randomised"}) {
    auto id = LookupFingerprint(bad);
    ASSERT_FALSE(id.ok()) << bad;
    EXPECT_EQ(id.error().Text(), std::string("unknown uTLS fingerprint: ") + bad);
  }
}

TEST(Fingerprints, RandomIsFixedPerProcessAndRandomizedFollowsItsSeed) {
  auto a = LookupFingerprint("random"), b = LookupFingerprint("random");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  const std::set<std::string> candidates = {"Chrome", "Firefox", "Edge", "Safari", "iOS"};
  EXPECT_TRUE(candidates.count(a->client)) << a->client;

  auto r1 = LookupFingerprint("randomized"), r2 = LookupFingerprint("randomized");
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r1->client, "Randomized");
  EXPECT_EQ(r1->version, "0");
  ASSERT_TRUE(r1->seed.has_value());
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(&ProfileFor(*r1), &ProfileFor(*r2));

  // The generator: the same seed gives the same hello, seeds vary it, and
  // every hello offers TLS 1.3 with a first key share other than P-256.
  std::set<std::vector<uint16_t>> shapes;
  for (uint8_t i = 0; i < 40; ++i) {
    std::array<uint8_t, 32> seed{};
    seed[0] = i;
    const HelloProfile s = RandomizedProfile(seed);
    HelloState st1, st2;
    Bytes m1, m2;
    ASSERT_FALSE(BuildClientHello(s, {}, st1, m1));
    ASSERT_FALSE(BuildClientHello(RandomizedProfile(seed), {}, st2, m2));
    EXPECT_EQ(st1.offered_suites, st2.offered_suites);
    EXPECT_TRUE(st1.offered_tls13);
    // A TLS 1.2 server finds an ECDHE AEAD suite for its key, RSA or ECDSA.
    for (const auto& family : {std::vector<uint16_t>{0xc02f, 0xc030, 0xcca8}, std::vector<uint16_t>{0xc02b, 0xc02c, 0xcca9}})
      EXPECT_TRUE(std::any_of(family.begin(), family.end(), [&](uint16_t suite) {
        return std::count(st1.offered_suites.begin(), st1.offered_suites.end(), suite) == 1;
      })) << "seed " << int(i) << " offers no ECDHE AEAD suite for the key of " << std::hex << family[0];
    std::vector<uint16_t> shape = st1.offered_suites;
    for (const auto& e : s.extensions) {
      shape.push_back(static_cast<uint16_t>(e.kind) + 0x8000);
      if (e.kind == Ext::kKeyShare) {
        const auto first = std::find_if(e.values.begin(), e.values.end(), [](uint16_t g) { return g != kGrease; });
        EXPECT_NE(*first, kGroupSecp256r1);
      }
    }
    shapes.insert(shape);
  }
  EXPECT_GT(shapes.size(), 20u);
}

class FingerprintInterop : public ::testing::TestWithParam<std::string> {};

TEST_P(FingerprintInterop, HandshakesWithOpensslAndGnutls) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP();
  testing::Pki pki("ec");
  ASSERT_TRUE(pki.ok);
  auto id = LookupFingerprint(GetParam());
  ASSERT_TRUE(id.ok());
  // 360 Browser offers TLS 1.2 alone.
  const bool only12 = GetParam() == "360";
  const bool have_gnutls = std::system("command -v gnutls-serv >/dev/null 2>&1") == 0;
  for (int server_kind = 0; server_kind < (have_gnutls ? 3 : 2); ++server_kind) {
    const bool tls12 = server_kind == 1;
    const bool gnutls = server_kind == 2;
    const int port = testing::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     pki.cert,  "-key",     pki.key,   "-rev",     "-naccept", "1"};
    if (tls12) argv.push_back("-no_tls1_3");
    if (gnutls) {
      argv = {"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile", pki.cert, "--x509keyfile", pki.key};
    }
    testing::PeerServer server(argv, port);
    const int fd = server.ConnectWhenReady();
    ASSERT_GE(fd, 0);
    Client client({&ProfileFor(*id), "localhost", {}, testing::VerifyAgainst(pki.cert)});
    ASSERT_FALSE(client.Start());
    Error e = testing::Pump(fd, client, [&] { return client.handshake_done(); });
    ASSERT_FALSE(e) << GetParam() << (gnutls ? " gnutls: " : tls12 ? " tls1.2: " : " tls1.3: ") << e.Text();
    EXPECT_EQ(client.info().version, tls12 || only12 ? kTls12 : kTls13);
    const std::string line = "fingerprint\n";
    ASSERT_FALSE(client.Write(ByteSpan(reinterpret_cast<const uint8_t*>(line.data()), line.size())));
    std::string got;
    e = testing::Pump(fd, client, [&] {
      uint8_t buf[64];
      auto n = client.Read(MutableByteSpan(buf, sizeof buf));
      if (n.ok()) got.append(reinterpret_cast<char*>(buf), *n);
      return got.size() >= line.size();
    });
    EXPECT_FALSE(e) << e.Text();
    EXPECT_EQ(got, gnutls ? line : "tnirpregnif\n");
    ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FingerprintInterop,
                         ::testing::Values("chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android",
                                           "random", "randomized"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorlane::tlsengine
