// The client's Encrypted Client Hello: what the outer hello shows on the
// wire and what the sealed inner hello holds (opened here with the
// server's key), and a server without ECH, which is authenticated for the
// public name and still fails the handshake.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/common/tls/client.h"
#include "core/common/tls/ech_config.h"
#include "core/common/tls/fingerprints.h"
#include "core/common/tls/hpke.h"
#include "tests/core/common/tls/engine/peer_server.h"

namespace quorlane::tlsengine::ech_client_test {
namespace {

using testing::PeerServer;
using testing::Pki;
using testing::Pump;

// True when the shell finds the tool on the path.
bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

// An empty Error means success, so this accepts any chain. The tests that use it look at the hello
// or at Start's error and connect to no server.
Error NoVerify(const std::vector<Bytes>&) { return {}; }

// Compares bytes with chars, so keep the needle ASCII: where char is signed, a value above 127
// would not match its byte.
bool Contains(ByteSpan hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The server name and the versions a ClientHello body (no header) offers.
struct HelloFacts {
  std::string server_name;
  std::vector<uint16_t> versions;
  // The extension's raw body, variant byte included; empty when the hello has none.
  Bytes ech;
  bool ok = false;
};
// Walks the hello in wire order: version and random, session id, cipher suites, compression
// methods, then extensions. Reading stops where the extensions' length says, so bytes after them
// are ignored.
HelloFacts ReadHello(ByteSpan body) {
  HelloFacts f;
  Reader r(body);
  r.Take(2 + 32);
  r.Vector(1);
  r.Vector(2);
  r.Vector(1);
  Reader exts = r.Sub(2);
  while (exts.ok() && !exts.empty()) {
    const uint16_t t = exts.U16();
    Reader b = exts.Sub(2);
    // server_name is a list of entries, each a type byte and a name with a two-byte length. The
    // first entry is the one read.
    if (t == 0) {
      Reader list = b.Sub(2);
      list.U8();
      const ByteSpan name = list.Vector(2);
      f.server_name.assign(name.begin(), name.end());
    } else if (t == 43) {
      // The version list has a one-byte length, unlike the two-byte ones around it.
      Reader v = b.Sub(1);
      while (v.ok() && !v.empty()) f.versions.push_back(v.U16());
    } else if (t == kExtEncryptedClientHello) {
      const ByteSpan e = b.Rest();
      f.ech.assign(e.begin(), e.end());
    }
  }
  f.ok = exts.ok() && r.ok();
  return f;
}

// The one-configuration list of a key record.
Bytes ListOf(const EchServerKey& key) {
  // The parse result is dereferenced unchecked, so key.config must hold a well-formed
  // configuration.
  Reader r(key.config);
  return MarshalEchConfigList({*ReadEchConfig(r)});
}

// Plays the server by hand: it parses the outer hello, rebuilds the HPKE context from the private
// key, opens the payload and compares the inner hello with the outer one.
TEST(EchClient, OuterHelloShowsThePublicNameAndSealsTheInnerOne) {
  auto key = GenerateEchKey(3, "public.test", hpke::kKemX25519Sha256, {{0x20, 1, 1}}, 40);
  ASSERT_TRUE(key.ok());
  const Bytes list = ListOf(*key);
  // Chrome fills its GREASE slot; Safari has none, so the extension is added.
  for (const HelloProfile* profile : {&Chrome133(), &Safari16()}) {
    ClientConfig config{profile, "secret.test", {"h2"}, NoVerify};
    config.ech_config_list = list;
    config.verify_public_name = [](const std::vector<Bytes>&, const std::string&) { return Error(); };
    Client client(std::move(config));
    ASSERT_FALSE(client.Start());
    const ByteSpan wire = client.Output();
    ASSERT_GT(wire.size(), 9u);
    EXPECT_FALSE(Contains(wire, "secret.test"));
    // Drops the 5-byte record header; the 4 bytes dropped next are the handshake type and length.
    // The size check above keeps both cuts in range.
    const ByteSpan message = wire.subspan(5);
    const HelloFacts outer = ReadHello(message.subspan(4));
    ASSERT_TRUE(outer.ok);
    EXPECT_EQ(outer.server_name, "public.test");
    // 10 bytes are the fixed fields: variant 1, KDF 2, AEAD 2, config id 1, and two 2-byte lengths
    // for the key and the payload.
    ASSERT_GE(outer.ech.size(), 10u);
    EXPECT_EQ(outer.ech[0], 0);  // the outer variant

    // The payload opens with the server's key over the hello with a zero
    // payload, and holds the real hello.
    Reader e(outer.ech);
    e.U8();
    // Braces matter: they evaluate left to right, so the KDF is read before the AEAD, as on the
    // wire. Function-call parentheses would leave the order open.
    const hpke::Suite suite{hpke::kKemX25519Sha256, e.U16(), e.U16()};
    EXPECT_EQ(e.U8(), 3);
    const ByteSpan enc = e.Vector(2);
    const ByteSpan payload = e.Vector(2);
    ASSERT_TRUE(e.ok() && e.empty());
    auto pair = hpke::KeyPair::FromPrivate(suite.kem, key->private_key);
    ASSERT_TRUE(pair.ok());
    // The info string is "tls ech", a zero byte and the exact configuration bytes. Any difference
    // from the client's gives another key, and Open fails.
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), key->config.begin(), key->config.end());
    auto ctx = hpke::SetupBaseR(suite, enc, **pair, info);
    ASSERT_TRUE(ctx.ok());
    const auto where = FindHelloExtension(message, kExtEncryptedClientHello);
    ASSERT_TRUE(where.has_value());
    Bytes aad(message.begin() + 4, message.end());
    // The payload ends the extension, so its start is the extension's end less its size; 4 more
    // come off because `aad` lacks the handshake header. With an extension at 200 of 300 bytes and
    // a payload of 250, that is 200 + 300 - 250 - 4 = 246.
    const size_t at = where->first + where->second - payload.size() - 4;
    // Only the payload's content is zeroed; its length prefix stays, since the client sealed over
    // the hello at its final size.
    std::fill(aad.begin() + at, aad.begin() + at + payload.size(), 0);
    Bytes encoded;
    ASSERT_FALSE(ctx->Open(aad, payload, encoded));
    EXPECT_EQ(encoded.size() % 32, 0u);
    // Offset 34 follows 2 version bytes and 32 random bytes, so it is the session id's length.
    EXPECT_EQ(encoded[34], 0) << "the inner session ID is left empty";
    const HelloFacts inner = ReadHello(encoded);  // the zeros after it are padding
    EXPECT_EQ(inner.server_name, "secret.test");
    // The inner variant is the single byte 1 with no fields after it, where the outer one starts
    // with 0.
    EXPECT_EQ(inner.ech, Bytes{1});
    EXPECT_FALSE(std::count(inner.versions.begin(), inner.versions.end(), kTls12)) << "the inner hello offers TLS 1.3 only";
    EXPECT_TRUE(std::count(inner.versions.begin(), inner.versions.end(), kTls13));
    EXPECT_TRUE(std::count(outer.versions.begin(), outer.versions.end(), kTls13));
  }
}

TEST(EchClient, RefusesConfigurationListsItCannotUse) {
  // The KEM is the usual X25519 one; KDF 9 and AEAD 9 are what leave this list without a suite the
  // client offers.
  auto unknown_kem = GenerateEchKey(1, "public.test", hpke::kKemX25519Sha256, {{0x20, 9, 9}});
  ASSERT_TRUE(unknown_kem.ok());
  const Bytes unusable = ListOf(*unknown_kem);
  struct Case {
    const char* name;
    // In the malformed row the length prefix of 3 is right, but 3 bytes cannot hold even a
    // configuration's version and length, which take 4.
    Bytes list;
    const char* error;
  } cases[] = {
      {"malformed", {0, 3, 1, 2, 3}, "tls: malformed ECHConfigList"},
      {"no suite we offer", unusable, "tls: no supported ECH configurations"},
  };
  for (const auto& c : cases) {
    ClientConfig config{&Chrome133(), "secret.test", {}, NoVerify};
    config.ech_config_list = c.list;
    config.verify_public_name = [](const std::vector<Bytes>&, const std::string&) { return Error(); };
    Client client(std::move(config));
    // The refusal comes from Start itself, before any peer is involved.
    Error e = client.Start();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Text(), c.error);
  }
}

// openssl s_server knows no ECH: it answers the outer hello. The client
// checks the certificate for the public name ("localhost", the test PKI's
// name) and then fails, without retry configurations.
TEST(EchClient, ServerWithoutEchIsAuthenticatedForThePublicNameAndRefused) {
  if (!Have("openssl")) GTEST_SKIP();
  Pki pki("ec");
  ASSERT_TRUE(pki.ok);
  // The public name must match the test certificate, or the public-name check would fail first and
  // hide the ECH error. The key is not given to the server.
  auto key = GenerateEchKey(1, "localhost", hpke::kKemX25519Sha256, {{0x20, 1, 1}});
  ASSERT_TRUE(key.ok());
  const Bytes list = ListOf(*key);
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* error;
    bool retried;
  } cases[] = {
      {"tls 1.3", {}, kEchRejected, false},
      {"tls 1.3 after a retry request", {"-groups", "P-256"}, kEchRejected, true},
      {"tls 1.2", {"-no_tls1_3"}, "server chose TLS 1.2, which ECH does not allow", false},
  };
  for (const auto& c : cases) {
    const int port = testing::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",   pki.cert,   "-key",    pki.key, "-naccept", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    PeerServer server(argv, port);
    const int fd = server.ConnectWhenReady();
    ASSERT_GE(fd, 0);
    std::vector<std::string> names;
    // Set if the client ever runs the verifier meant for the real name. The callbacks hold
    // references to this, `names` and `root`, so all three are declared before the client.
    bool inner_verified = false;
    ClientConfig config{&Chrome133(), "secret.test", {}, [&](const std::vector<Bytes>&) {
                          inner_verified = true;
                          return Error();
                        }};
    config.ech_config_list = list;
    const auto root = testing::VerifyAgainst(pki.cert);
    config.verify_public_name = [&](const std::vector<Bytes>& chain, const std::string& name) {
      names.push_back(name);
      // Returns a real verdict, so reaching the ECH error also shows that the certificate was
      // accepted for the public name.
      return root(chain);
    };
    Client client(std::move(config));
    ASSERT_FALSE(client.Start());
    Error e = Pump(fd, client, [&] { return client.handshake_done(); });
    ASSERT_TRUE(e) << c.name;
    EXPECT_NE(e.Text().find(c.error), std::string::npos) << c.name << ": " << e.Text();
    // The certificate belongs to the public name, so the verifier for secret.test must stay
    // untouched.
    EXPECT_FALSE(inner_verified) << c.name;
    EXPECT_FALSE(client.info().ech_accepted);
    EXPECT_EQ(client.info().hello_retried, c.retried) << c.name;
    EXPECT_TRUE(client.info().ech_retry_configs.empty());
    // Exactly one entry: the public name is checked once, also after a retry. The TLS 1.2 row
    // fails for its version, and nothing is asserted about its names.
    if (std::string(c.error) == kEchRejected) EXPECT_EQ(names, std::vector<std::string>{"localhost"}) << c.name;
    ::close(fd);
  }
}

}  // namespace
}  // namespace quorlane::tlsengine::ech_client_test
