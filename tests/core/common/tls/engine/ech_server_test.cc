// Encrypted Client Hello between the engine's client and server in
// memory: accepted (with and without a HelloRetryRequest), refused with
// retry configurations that then succeed, a server without the client's
// key, clients without ECH, and the bytes on the wire: the public name in
// the clear, the inner name nowhere.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "core/common/tls/client.h"
#include "core/common/tls/ech_server.h"
#include "core/common/tls/fingerprints.h"
#include "core/common/tls/server.h"
#include "tests/core/common/tls/engine/peer_server.h"

namespace quorlane::tlsengine::ech_server_test {
namespace {

using testing::LoadCredential;
using testing::Pki;

// Moves bytes both ways until neither side has more, keeping what the
// client sent.
Error Pump(Client& c, Server& s, Bytes* client_wire) {
  for (int i = 0; i < 16; ++i) {
    if (ByteSpan out = c.Output(); !out.empty()) {
      const Bytes copy(out.begin(), out.end());
      c.Consume(out.size());
      if (client_wire) client_wire->insert(client_wire->end(), copy.begin(), copy.end());
      if (Error e = s.Feed(copy)) return e;
    }
    if (ByteSpan out = s.Output(); !out.empty()) {
      const Bytes copy(out.begin(), out.end());
      s.Consume(out.size());
      if (Error e = c.Feed(copy)) return e;
    }
    if (c.Output().empty() && s.Output().empty()) break;
  }
  return {};
}

bool Shows(const Bytes& wire, std::string_view text) {
  return std::search(wire.begin(), wire.end(), text.begin(), text.end()) != wire.end();
}

Bytes ListOf(const EchServerKey& key) {
  Reader r(key.config);
  return MarshalEchConfigList({*ReadEchConfig(r)});
}

struct Keys {
  EchServerKey current, stale;
  std::shared_ptr<const EchServerKeySet> set;  // the server holds `current` only
  Keys(uint16_t kem = hpke::kKemX25519Sha256) {
    current = *GenerateEchKey(1, "localhost", kem, {{kem, 1, 1}, {kem, 1, 3}}, 32);
    stale = *GenerateEchKey(2, "localhost", kem, {{kem, 1, 1}});
    set = *LoadEchServerKeys({current});
  }
};

TEST(EchServer, AcceptedRefusedAndRetried) {
  Pki pki("ec");  // a certificate for "localhost", the public name
  ASSERT_TRUE(pki.ok);
  const struct {
    const char* name;
    uint16_t kem;
    std::vector<uint16_t> server_groups;  // P-256 alone asks the Chrome hello to retry
    bool stale;
  } cases[] = {
      {"accepted", hpke::kKemX25519Sha256, {}, false},
      {"accepted with P-256 keys", hpke::kKemP256Sha256, {}, false},
      {"accepted after a retry request", hpke::kKemX25519Sha256, {kGroupSecp256r1}, false},
      {"stale configuration", hpke::kKemX25519Sha256, {}, true},
      {"stale configuration and a retry request", hpke::kKemX25519Sha256, {kGroupSecp256r1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keys keys(c.kem);
    ServerConfig sc;
    sc.credential = LoadCredential(pki);
    sc.groups = c.server_groups;
    sc.alpn = {"h2"};
    sc.ech = keys.set;
    std::vector<std::string> checked_names;
    auto make_client = [&](const Bytes& list) {
      ClientConfig cc{&Chrome133(), "secret.test", {"h2"}, [](const std::vector<Bytes>&) { return Error(); }};
      cc.ech_config_list = list;
      cc.verify_public_name = [&, root = testing::VerifyAgainst(pki.cert)](const std::vector<Bytes>& chain,
                                                                          const std::string& name) {
        checked_names.push_back(name);
        return root(chain);
      };
      return std::make_unique<Client>(std::move(cc));
    };
    auto client = make_client(ListOf(c.stale ? keys.stale : keys.current));
    Server server(sc);
    ASSERT_FALSE(client->Start());
    Bytes wire;
    Error e = Pump(*client, server, &wire);
    EXPECT_TRUE(Shows(wire, "localhost"));
    EXPECT_FALSE(Shows(wire, "secret.test")) << "the inner name travels sealed";
    EXPECT_EQ(client->info().hello_retried, !c.server_groups.empty());
    if (!c.stale) {
      ASSERT_FALSE(e) << e.Text();
      ASSERT_TRUE(client->handshake_done() && server.handshake_done());
      EXPECT_TRUE(client->info().ech_accepted);
      EXPECT_TRUE(server.info().ech_accepted);
      EXPECT_EQ(server.info().server_name, "secret.test");
      EXPECT_EQ(server.info().outer_server_name, "localhost");
      EXPECT_EQ(client->info().alpn, "h2");
      EXPECT_TRUE(checked_names.empty());
      ASSERT_FALSE(client->Write(ByteSpan(reinterpret_cast<const uint8_t*>("ping"), 4)));
      ASSERT_FALSE(Pump(*client, server, nullptr));
      uint8_t buf[8];
      auto n = server.Read(MutableByteSpan(buf, sizeof buf));
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
      continue;
    }
    // The server answered the outer hello for the public name and offered
    // its configuration; the client refuses the connection.
    ASSERT_TRUE(e);
    EXPECT_EQ(client->error().Text(), kEchRejected);
    EXPECT_FALSE(server.info().ech_accepted);
    EXPECT_EQ(server.info().server_name, "localhost");
    EXPECT_EQ(checked_names, std::vector<std::string>{"localhost"});
    EXPECT_EQ(client->info().ech_retry_configs, keys.set->retry_configs);
    // A new connection with those configurations is accepted.
    auto retry = make_client(client->info().ech_retry_configs);
    Server again(sc);
    ASSERT_FALSE(retry->Start());
    ASSERT_FALSE(Pump(*retry, again, nullptr));
    EXPECT_TRUE(retry->info().ech_accepted);
    EXPECT_EQ(again.info().server_name, "secret.test");
  }
}

TEST(EchServer, ClientsWithoutEchAreServedAsBefore) {
  Pki pki("ec");
  ASSERT_TRUE(pki.ok);
  Keys keys;
  ServerConfig sc;
  sc.credential = LoadCredential(pki);
  sc.ech = keys.set;
  // Chrome sends a GREASE ECH nobody can open, Safari none at all.
  for (const HelloProfile* profile : {&Chrome133(), &Safari16()}) {
    Client client({profile, "localhost", {}, testing::VerifyAgainst(pki.cert)});
    Server server(sc);
    ASSERT_FALSE(client.Start());
    Error e = Pump(client, server, nullptr);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_TRUE(client.handshake_done());
    EXPECT_FALSE(server.info().ech_accepted);
    EXPECT_TRUE(client.info().ech_retry_configs.empty());
  }
}

// Outer hellos that are sealed wrong or carry a malformed extension.
TEST(EchServer, RefusesBrokenOuterHellos) {
  Pki pki("ec");
  ASSERT_TRUE(pki.ok);
  Keys keys;
  ServerConfig sc;
  sc.credential = LoadCredential(pki);
  sc.ech = keys.set;
  ClientConfig cc{&Chrome133(), "secret.test", {}, [](const std::vector<Bytes>&) { return Error(); }};
  cc.ech_config_list = ListOf(keys.current);
  cc.verify_public_name = [](const std::vector<Bytes>&, const std::string&) { return Error(); };
  Client client(cc);
  ASSERT_FALSE(client.Start());
  const Bytes record(client.Output().begin(), client.Output().end());
  const Bytes hello(record.begin() + 5, record.end());
  const auto ext = ReadEchClientExtension(hello);
  ASSERT_TRUE(ext.ok() && *ext);
  const size_t payload = 5 + (*ext)->payload_offset;
  const size_t type = payload - 2 - 2 - (*ext)->enc.size() - 1 - 4 - 1;
  struct Case {
    const char* name;
    size_t at;
    uint8_t flip;
    bool refused;  // false: the outer hello is answered
  } cases[] = {
      {"payload damaged", payload + 3, 0x01, false},
      {"outer hello changed", 5 + 4 + 2 + 5, 0x01, false},  // inside the random: the AAD differs
      {"inner variant on the outside", type, 0x01, true},
      {"unknown variant", type, 0x07, true},
  };
  for (const auto& c : cases) {
    Bytes bad = record;
    bad[c.at] ^= c.flip;
    Server server(sc);
    Error e = server.Feed(bad);
    EXPECT_EQ(static_cast<bool>(e), c.refused) << c.name << ": " << e.Text();
    if (!c.refused) EXPECT_FALSE(server.info().ech_accepted) << c.name;
  }
}

TEST(EchServer, InnerHelloDecoding) {
  // An outer hello with extensions 10, 13 and 16, and inner hellos that
  // name some of them through ech_outer_extensions.
  auto hello = [](std::vector<std::pair<uint16_t, Bytes>> exts, Bytes sid) {
    Bytes m;
    Writer w(m);
    w.U8(1);
    const size_t len = w.Begin(3);
    w.U16(0x0303);
    w.Zeros(32);
    const size_t s = w.Begin(1);
    w.Put(sid);
    w.End(s);
    w.U16(2);
    w.U16(0x1301);
    w.U8(1);
    w.U8(0);
    const size_t all = w.Begin(2);
    for (auto& [t, body] : exts) {
      w.U16(t);
      const size_t b = w.Begin(2);
      w.Put(body);
      w.End(b);
    }
    w.End(all);
    w.End(len);
    return m;
  };
  const Bytes outer = hello({{10, {1}}, {13, {2, 2}}, {16, {3}}, {kExtEncryptedClientHello, {0}}}, Bytes(32, 7));
  auto encoded = [&](std::vector<std::pair<uint16_t, Bytes>> exts, size_t pad = 0, uint8_t pad_byte = 0) {
    Bytes m = hello(std::move(exts), {});
    Bytes body(m.begin() + 4, m.end());
    body.insert(body.end(), pad, pad_byte);
    return body;
  };
  auto refs = [](std::vector<uint16_t> types) {
    Bytes b = {static_cast<uint8_t>(types.size() * 2)};
    for (uint16_t t : types) b.insert(b.end(), {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)});
    return b;
  };
  const Bytes expanded = hello({{0, {9}}, {10, {1}}, {16, {3}}, {kExtEncryptedClientHello, {1}}}, Bytes(32, 7));
  auto got = DecodeInnerHello(
      encoded({{0, {9}}, {kExtEchOuterExtensions, refs({10, 16})}, {kExtEncryptedClientHello, {1}}}, 20), outer);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, expanded) << "referenced extensions copied, session ID restored, padding dropped";
  struct Case {
    const char* name;
    Bytes encoded;
  } bad[] = {
      {"non-zero padding", encoded({{0, {9}}}, 4, 1)},
      {"missing reference", encoded({{kExtEchOuterExtensions, refs({43})}})},
      {"out of order", encoded({{kExtEchOuterExtensions, refs({16, 10})}})},
      {"twice", encoded({{kExtEchOuterExtensions, refs({10, 10})}})},
      {"names ECH itself", encoded({{kExtEchOuterExtensions, refs({kExtEncryptedClientHello})}})},
      {"empty reference list", encoded({{kExtEchOuterExtensions, {0}}})},
      {"truncated", Bytes(20, 0)},
  };
  for (const auto& c : bad) EXPECT_FALSE(DecodeInnerHello(c.encoded, outer).ok()) << c.name;
  // A session ID inside the encoded hello is refused.
  Bytes with_sid = hello({{0, {9}}}, {1});
  EXPECT_FALSE(DecodeInnerHello(ByteSpan(with_sid).subspan(4), outer).ok());
}

}  // namespace
}  // namespace quorlane::tlsengine::ech_server_test
