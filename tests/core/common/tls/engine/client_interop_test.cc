// The engine's client against Debian's TLS servers on 127.0.0.1: openssl
// s_server and gnutls-serv, with the Chrome hello, each suite, a
// HelloRetryRequest, RSA-PSS and ECDSA signatures, KeyUpdate both ways and
// a 1 MB echo, and TLS 1.2 ECDHE servers; and the refusals: a certificate
// the verifier rejects and a server that offers only CBC suites.
#include <gtest/gtest.h>

#include <string>

#include "core/common/tls/client.h"
#include "core/common/tls/fingerprints.h"
#include "tests/core/common/tls/engine/peer_server.h"

namespace quorlane::tlsengine {
namespace {

using testing::PeerServer;
using testing::Pki;
using testing::Pump;

// The shell's exit status is 0 when it finds the program, and the redirect keeps the lookup out of
// the test log. A false result makes the tests skip instead of fail.
bool Have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Sends `data` and reads until `expect` bytes came back.
std::string RoundTrip(int fd, Client& c, const std::string& data, size_t expect) {
  // Written before pumping starts, so the data goes out in the same Pump call that waits for the
  // answer.
  EXPECT_FALSE(c.Write(ByteSpan(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  std::string got;
  // Pump's stop condition also does the reading: each call drains whatever plaintext the client
  // holds into `got`, then says whether enough has arrived.
  Error e = Pump(fd, c, [&] {
    uint8_t buf[16384];
    for (;;) {
      auto n = c.Read(MutableByteSpan(buf, sizeof buf));
      // An error or an empty read ends this drain, not the round trip; the size test below decides
      // whether Pump goes on.
      if (!n.ok() || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    // Surplus bytes are kept, so a peer that sends too much fails the caller's comparison instead
    // of passing unnoticed.
    return got.size() >= expect;
  });
  EXPECT_FALSE(e) << e.Text();
  return got;
}

// One server setup and the handshake result it must lead to. `args` go to the server; `suite`,
// `group`, `retried` and `version` are compared with client.info().
struct Case {
  const char* name;
  const char* server;  // "openssl" or "gnutls"
  const char* key;     // "ec" or "rsa"
  std::vector<std::string> args;
  uint16_t suite;
  uint16_t group;
  bool retried;
  uint16_t compression;  // certificate compression offered and expected; 0: the Chrome hello as is
  uint16_t version = kTls13;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClientInterop : public ::testing::TestWithParam<Case> {};

// Starts one server process, completes a handshake, compares what was negotiated with the row,
// then moves data before and after a key update. TLS 1.2 rows leave before the update.
TEST_P(ClientInterop, HandshakesAndCarriesData) {
  const Case& c = GetParam();
  const bool gnutls = std::string(c.server) == "gnutls";
  if (!Have(gnutls ? "gnutls-serv" : "openssl")) GTEST_SKIP() << c.server << " not installed";
  Pki pki(c.key);
  ASSERT_TRUE(pki.ok);
  const int port = testing::FreePort();
  std::vector<std::string> argv;
  if (gnutls) {
    // With --echo this server returns the data as sent, so the expected answers below equal the
    // input.
    argv = {"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile", pki.cert, "--x509keyfile", pki.key};
  } else {
    // With -rev this server reverses each line and leaves the newline at the end. -naccept 1 makes
    // it exit after one connection.
    argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", pki.cert, "-key", pki.key,
            "-rev", "-naccept", "1"};
  }
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  PeerServer server(argv, port);
  const int fd = server.ConnectWhenReady();
  ASSERT_GE(fd, 0) << "server did not listen";

  // A copy, because the loop below may edit it and Chrome133() hands out a shared object. The
  // client gets a pointer to the copy, so it must be declared before the client and outlive it.
  HelloProfile profile = Chrome133();
  if (c.compression) {
    for (auto& e : profile.extensions) {
      if (e.kind == Ext::kCompressCertificate) e.values = {c.compression};
    }
  }
  // The server's own certificate is the root here, so verification succeeds just for the key pair
  // made for this run.
  Client client({&profile, "localhost", {"http/1.1"}, testing::VerifyAgainst(pki.cert)});
  ASSERT_FALSE(client.Start());
  Error e = Pump(fd, client, [&] { return client.handshake_done(); });
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(client.info().version, c.version);
  EXPECT_EQ(client.info().cipher_suite, c.suite);
  // In the retry rows -groups leaves the server a group the client sent no share for, so this is
  // the group of the second hello. A TLS 1.2 server picks its curve without a retry, hence P-256
  // with `retried` false in that row.
  EXPECT_EQ(client.info().group, c.group);
  EXPECT_EQ(client.info().hello_retried, c.retried);
  EXPECT_EQ(client.info().certificate_compression, c.compression);

  if (gnutls) {
    EXPECT_EQ(RoundTrip(fd, client, "hello\n", 6), "hello\n");
    // A megabyte in records of every size, echoed back whole.
    std::string big(1 << 20, 0);
    // Lines of 64 bytes: i = 63 is a newline, and so is the last byte, so no partial line is left
    // over. Letters step by 7 modulo 26, so i = 4 gives 28 % 26 = 2, 'c'. The second line starts
    // at i = 64 with 448 % 26 = 6, 'g', so swapped neighbours would show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + i * 7 % 26);
    const std::string back = RoundTrip(fd, client, big, big.size());
    EXPECT_EQ(back.size(), big.size());
    EXPECT_TRUE(back == big) << "echo differs";
  } else {
    // "engine" reversed is "enigne"; the count of 7 includes the newline.
    EXPECT_EQ(RoundTrip(fd, client, "engine\n", 7), "enigne\n");
  }
  // KeyUpdate exists from TLS 1.3 on, so here the call must return an error, and the test ends
  // without the second round trip.
  if (c.version == kTls12) {
    EXPECT_TRUE(client.UpdateKeys()) << "no KeyUpdate in TLS 1.2";
    client.Close();
    (void)Pump(fd, client, [&] { return client.Output().empty(); });
    ::close(fd);
    return;
  }
  // Our KeyUpdate asks the server to update too, so its answer moves our
  // reading key on as well; data still flows both ways.
  ASSERT_FALSE(client.UpdateKeys());
  // An answer proves both directions: the server had to read our data under the new key, and we
  // had to read its reply.
  if (gnutls) {
    EXPECT_EQ(RoundTrip(fd, client, "after update\n", 13), "after update\n");
  } else {
    EXPECT_EQ(RoundTrip(fd, client, "updated\n", 8), "detadpu\n");
  }
  // Whatever Close queues has to be pumped out before the descriptor goes away. The result is
  // dropped, since the peer may already have hung up.
  client.Close();
  (void)Pump(fd, client, [&] { return client.Output().empty(); });
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ClientInterop,
    ::testing::Values(
        Case{"openssl_x25519", "openssl", "ec", {}, kTlsAes128GcmSha256, kGroupX25519, false, 0},
        Case{"openssl_retry_p256", "openssl", "ec", {"-groups", "P-256"}, kTlsAes128GcmSha256, kGroupSecp256r1, true, 0},
        Case{"openssl_retry_p384", "openssl", "ec", {"-groups", "P-384"}, kTlsAes128GcmSha256, kGroupSecp384r1, true, 0},
        Case{"openssl_chacha", "openssl", "ec", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
             kTlsChaCha20Poly1305Sha256, kGroupX25519, false, 0},
        Case{"openssl_aes256_rsa_pss", "openssl", "rsa", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"},
             kTlsAes256GcmSha384, kGroupX25519, false, 0},
        Case{"gnutls", "gnutls", "ec", {}, kTlsAes128GcmSha256, kGroupX25519, false, 0},
        Case{"gnutls_rsa", "gnutls", "rsa", {}, kTlsAes128GcmSha256, kGroupX25519, false, 0},
        Case{"openssl_tls12_ecdsa", "openssl", "ec", {"-no_tls1_3"}, 0xc02b, kGroupX25519, false, 0, kTls12},
        Case{"openssl_tls12_rsa_p256", "openssl", "rsa", {"-no_tls1_3", "-groups", "P-256"}, 0xc02f,
             kGroupSecp256r1, false, 0, kTls12},
        Case{"openssl_tls12_chacha", "openssl", "ec", {"-no_tls1_3", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
             0xcca9, kGroupX25519, false, 0, kTls12},
        Case{"openssl_tls12_aes256", "openssl", "rsa", {"-no_tls1_3", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
             0xc030, kGroupX25519, false, 0, kTls12},
        Case{"gnutls_tls12", "gnutls", "ec", {"--priority=NORMAL:-VERS-TLS1.3"}, 0xc02b, kGroupX25519, false, 0,
             kTls12}),
    [](const auto& info) { return std::string(info.param.name); });

// Each server here must make the handshake fail with its own message, which shows the failure
// comes from the intended check and not from the setup.
TEST(ClientInteropRefusals, BadCertificateAndCbcOnlyServer) {
  if (!Have("openssl")) GTEST_SKIP();
  // `other` is not served by any case; its certificate is used as a root that did not issue the
  // server's one.
  Pki pki("ec"), other("ec"), rsa("rsa");
  ASSERT_TRUE(pki.ok && other.ok && rsa.ok);
  const struct {
    const char* name;
    const Pki* server;
    std::vector<std::string> args;
    // The CBC row trusts the server's own certificate, so a verification error cannot stand in for
    // the suite refusal.
    const std::string* root;
    const char* error;
  } kCases[] = {
      {"untrusted", &pki, {}, &other.cert, "x509: "},
      {"tls 1.2 with CBC only", &rsa, {"-no_tls1_3", "-cipher", "ECDHE-RSA-AES128-SHA"}, &rsa.cert,
       "does not complete (CBC and RSA key transport)"},
      {"untrusted over tls 1.2", &pki, {"-no_tls1_3"}, &other.cert, "x509: "},
  };
  // Every case needs a new port and process, because -naccept 1 ends the server after one
  // connection.
  for (const auto& c : kCases) {
    const int port = testing::FreePort();
    std::vector<std::string> argv = {"openssl",       "s_server", "-accept",        "127.0.0.1:" + std::to_string(port),
                                     "-cert",         c.server->cert, "-key",       c.server->key,
                                     "-naccept",      "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    PeerServer server(argv, port);
    const int fd = server.ConnectWhenReady();
    ASSERT_GE(fd, 0);
    Client client({&Chrome133(), "localhost", {}, testing::VerifyAgainst(*c.root)});
    ASSERT_FALSE(client.Start());
    // The condition should not come true: Pump has to return the client's error first.
    Error e = Pump(fd, client, [&] { return client.handshake_done(); });
    ASSERT_TRUE(e) << c.name;
    EXPECT_NE(e.Text().find(c.error), std::string::npos) << c.name << ": " << e.Text();
    EXPECT_FALSE(client.handshake_done());
    ::close(fd);
  }
}

}  // namespace
}  // namespace quorlane::tlsengine
