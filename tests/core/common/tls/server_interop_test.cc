// The TLS server against openssl s_client and gnutls-cli: the five client
// authentication modes, pins, ALPN, the self-signed mode, reloads of the
// certificate files and the handshake time limit.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/common/network/tcp_conn.h"
#include "core/transport/tls/client.h"
#include "core/transport/tls/server.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/support/wait_until.h"

namespace quorlane::tlstest {
namespace {

using option::ClientAuthType;

// Runs TLS handshakes against a server on a loopback port and checks what the server recorded,
// what the peer was served, or how long a failure took. A test fills in options, turns them into a
// config with Build and hands that to OurServer, then connects openssl, gnutls-cli, this project's
// own client or a bare socket. Results are looked up by handshake number, so a test that uses
// several peers runs them one after another. The certificates are shared by the whole suite, while
// the io thread belongs to one test and outlives the servers declared in its body, whose
// destructors still run work on it.
class ServerInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }

  option::InboundTLSOptions LeafOptions() const {
    option::InboundTLSOptions o;
    o.enabled = true;
    o.certificate_path = pki_->leaf.cert_path;
    o.key_path = pki_->leaf.key_path;
    return o;
  }
  // A config that cannot be built is reported here with its error text and comes back as null.
  tls::TLSServerConfigPtr Build(const option::InboundTLSOptions& o, adapter::LoggerPtr logger = nullptr) {
    auto config = tls::NewServerWithOptions({Context::Background(), std::move(logger), o, false});
    EXPECT_TRUE(config.ok()) << config.error().Text();
    return config.ok() ? *config : nullptr;
  }
  // openssl s_client towards `port`, presenting `client` when set.
  std::vector<std::string> SClient(uint16_t port, const Issued* client, std::vector<std::string> extra = {}) {
    // The connection goes to an address, so the name foo.test reaches the server only through
    // -servername; the self-signed test depends on it.
    std::vector<std::string> argv = {"openssl",     "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-servername", "foo.test", "-CAfile",  pki_->ca.cert_path};
    if (client) argv.insert(argv.end(), {"-cert", client->cert_path, "-key", client->key_path});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // The DER of the certificate our insecure client is served.
  std::vector<uint8_t> ServedCertificate(uint16_t port) {
    option::OutboundTLSOptions o;
    o.enabled = true;
    // Verification is off so that a certificate from either CA can be fetched and compared.
    o.insecure = true;
    auto config = tls::NewSTDClient(Context::Background(), nullptr, "foo.test", o);
    auto tcp = proxytest::RunResult(io_, [&] { return network::DialTcp(Context::Background(), Loopback(port)); });
    // A failed dial or handshake yields an empty vector, which then fails the caller's comparison
    // with a real certificate.
    if (!tcp) return {};
    auto conn = proxytest::RunResult(io_, [&] { return tls::ClientHandshake(Context::Background(), *tcp, **config); });
    if (!conn) return {};
    auto state = (*conn)->State();
    (void)(*conn)->Close();
    return state.peer_certificates.empty() ? std::vector<uint8_t>{} : state.peer_certificates.front();
  }

  static Pki* pki_;
  nettest::IoThread io_;
};
Pki* ServerInterop::pki_ = nullptr;

// Each mode gets a fresh server, so handshake numbers restart at 0 and match the index of the
// client kind. The expected text is the server's own error, and an empty string stands for a
// successful handshake. For example, kRequest accepts even the foreign certificate with a trust
// file set, while kVerifyIfGiven rejects it but lets a client without one in.
TEST_F(ServerInterop, ClientAuthenticationModes) {
  struct Case {
    ClientAuthType mode;
    bool with_trust;  // "client_certificate_path" given
    // Outcome for: no certificate, a certificate of the CA, one of another CA.
    std::string none, valid, foreign;
  };
  const std::string refused = "tls: handshake: peer did not return a certificate";
  const std::string unknown = "verify certificate: unable to get local issuer certificate";
  std::vector<Case> cases = {
      {ClientAuthType::kNo, false, "", "", ""},
      {ClientAuthType::kRequest, true, "", "", ""},
      {ClientAuthType::kRequireAny, false, refused, "", ""},
      {ClientAuthType::kVerifyIfGiven, true, "", "", unknown},
      {ClientAuthType::kRequireAndVerify, true, refused, "", unknown},
      // A trust file alone means "require-and-verify".
      {ClientAuthType::kNo, true, refused, "", unknown},
  };
  // Issued for client use and currently valid, so the issuing CA is what sets it apart from the
  // accepted client certificate. The suite's ready-made foreign certificate is a server one and
  // would blur that.
  Issued foreign_client = pki_->Issue("foreign-client", pki_->other_ca, {"client.test"},
                                      std::chrono::system_clock::now() - std::chrono::hours(1),
                                      std::chrono::system_clock::now() + std::chrono::hours(1), true);
  for (const auto& c : cases) {
    auto o = LeafOptions();
    o.client_authentication = c.mode;
    if (c.with_trust) o.client_certificate_path = {pki_->ca.cert_path};
    OurServer server(io_, Build(o));
    const Issued* clients[] = {nullptr, &pki_->client, &foreign_client};
    const std::string* want[] = {&c.none, &c.valid, &c.foreign};
    for (int i = 0; i < 3; ++i) {
      // The peer lives for one pass of the loop and is killed at its end, after its outcome has
      // been read.
      Peer client(SClient(server.port(), clients[i], {"-quiet"}));
      auto outcome = server.Outcome(static_cast<size_t>(i));
      ASSERT_TRUE(outcome.has_value());
      std::string label = std::to_string(static_cast<int>(c.mode)) + "/" + std::to_string(i);
      if (want[i]->empty())
        EXPECT_FALSE(*outcome) << label << ": " << outcome->Text();
      else
        EXPECT_EQ(outcome->Text(), *want[i]) << label;
    }
  }
}

// With a pin set and no trust file, no certificate (0) and the pinned key (1) both pass. The third
// client presents the server's leaf, whose key is not pinned, and is refused.
TEST_F(ServerInterop, ClientPinsRelaxTheMode) {
  auto o = LeafOptions();
  o.client_authentication = ClientAuthType::kVerifyIfGiven;
  o.client_certificate_public_key_sha256 = {{SpkiSha256(pki_->client.pem.certificate)}};
  OurServer server(io_, Build(o));
  const Issued* clients[] = {nullptr, &pki_->client, &pki_->leaf};
  for (int i = 0; i < 3; ++i) {
    Peer client(SClient(server.port(), clients[i], {"-quiet"}));
    auto outcome = server.Outcome(static_cast<size_t>(i));
    ASSERT_TRUE(outcome.has_value());
    if (i < 2)
      EXPECT_FALSE(*outcome) << outcome->Text();
    else
      EXPECT_EQ(outcome->Text().rfind("unrecognized remote public key: ", 0), 0u) << outcome->Text();
  }
}

TEST_F(ServerInterop, GnuTLSClientWithALPNAndCertificate) {
  if (!HaveProgram("gnutls-cli")) GTEST_SKIP() << "gnutls-cli is not installed";
  auto o = LeafOptions();
  o.alpn = {"h2", "http/1.1"};
  o.client_certificate_path = {pki_->ca.cert_path};
  OurServer server(io_, Build(o));
  // The client offers http/1.1 before h2 and the server lists them the other way round, so a
  // result of h2 shows that the server's order decides.
  Peer client({"gnutls-cli", "-p", std::to_string(server.port()), "--x509cafile", pki_->ca.cert_path, "--x509certfile",
               pki_->client.cert_path, "--x509keyfile", pki_->client.key_path, "--sni-hostname", "foo.test",
               "--verify-hostname", "foo.test", "--alpn", "http/1.1", "--alpn", "h2", "127.0.0.1"});
  auto outcome = server.Outcome(0);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome) << outcome->Text() << client.output();
  // The state is stored under the same lock as the outcome, so it is there once Outcome returns;
  // it holds a value only after a successful handshake, hence the assertion before it.
  auto state = server.State(0);
  EXPECT_EQ(state->negotiated_protocol, "h2");
  EXPECT_EQ(state->server_name, "foo.test");
}

// No certificate files are given, only the insecure flag, so the server has to make a certificate
// for the name the client sent.
TEST_F(ServerInterop, SelfSignedForTheNameSent) {
  option::InboundTLSOptions o;
  o.enabled = true;
  o.insecure = true;
  OurServer server(io_, Build(o));
  Peer client(SClient(server.port(), nullptr, {"-showcerts"}));
  // End of input makes s_client finish by itself; what it printed stays readable in the pipe.
  client.CloseInput();
  auto outcome = server.Outcome(0);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome) << outcome->Text();
  ASSERT_TRUE(client.WaitFor("-----END CERTIFICATE-----")) << client.output();
  auto certs = tls::ParseCertificates(client.output());
  ASSERT_EQ(certs.size(), 1u);
  X509* cert = certs[0].get();
  EXPECT_EQ(X509_check_host(cert, "foo.test", 8, 0, nullptr), 1);
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "foo.test");
  // The certificate should be valid from one hour ago to one hour ahead, give or take 60 seconds.
  // ASN1_TIME_diff splits a difference into days and seconds, so both are checked: a bound off by
  // exactly 24 hours would give 0 seconds but one day.
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  time_t around_before = now - 3600, around_after = now + 3600;
  int day = 0, sec = 0;
  ASN1_TIME* before = ASN1_TIME_new();
  ASN1_TIME_set(before, around_before);
  ASN1_TIME_diff(&day, &sec, before, X509_get0_notBefore(cert));
  EXPECT_EQ(day, 0);
  EXPECT_LE(std::abs(sec), 60);
  ASN1_TIME_set(before, around_after);
  ASN1_TIME_diff(&day, &sec, before, X509_get0_notAfter(cert));
  EXPECT_EQ(day, 0);
  EXPECT_LE(std::abs(sec), 60);
  ASN1_TIME_free(before);
}

TEST_F(ServerInterop, ReloadsCertificateFilesAndKeepsAMismatchedPair) {
  TempDir dir;
  auto o = LeafOptions();
  // The pair is copied to a folder of its own because the test overwrites it, and the suite's
  // files must stay as they are.
  o.certificate_path = dir.Write("server.crt", pki_->leaf.pem.certificate);
  o.key_path = dir.Write("server.key", pki_->leaf.pem.key);
  auto logger = std::make_shared<testing::CaptureLogger>();
  auto config = Build(o, logger);
  ASSERT_FALSE(config->Start());
  OurServer server(io_, config);
  auto leaf_der = tls::CertificateDER(tls::ParseCertificates(pki_->leaf.pem.certificate)[0].get());
  auto foreign_der = tls::CertificateDER(tls::ParseCertificates(pki_->foreign.pem.certificate)[0].get());
  EXPECT_EQ(ServedCertificate(server.port()), leaf_der);

  // Waits for the log line that ends a reload.
  auto reload_logged = [&](size_t seen, const std::string& prefix) {
    // The count matters as much as the prefix: before the last reload the newest line already
    // reads "reloaded TLS certificate", so the prefix alone would match at once. Callers take the
    // count before writing, so that a quick reload is not missed.
    return testutil::WaitUntil([&] {
      auto texts = logger->Texts();
      return texts.size() > seen && texts.back().rfind(prefix, 0) == 0;
    });
  };

  // A certificate whose key is not on disk yet: the old pair stays.
  dir.Write("server.crt", pki_->foreign.pem.certificate);
  ASSERT_TRUE(reload_logged(0, "reload certificate: reload key pair: ")) << ::testing::PrintToString(logger->Texts());
  EXPECT_EQ(ServedCertificate(server.port()), leaf_der);

  // Its key arrives: the new pair serves the next handshake.
  size_t lines = logger->Texts().size();
  dir.Write("server.key", pki_->foreign.pem.key);
  ASSERT_TRUE(reload_logged(lines, "reloaded TLS certificate"));
  EXPECT_EQ(ServedCertificate(server.port()), foreign_der);

  // Another file in the folder changes nothing: a rewrite of the key made
  // after it is the only reload.
  lines = logger->Texts().size();
  dir.Write("unrelated.txt", "x");
  dir.Write("server.key", pki_->foreign.pem.key);
  ASSERT_TRUE(reload_logged(lines, "reloaded TLS certificate"));
  EXPECT_EQ(logger->Texts().size(), lines + 1) << ::testing::PrintToString(logger->Texts());
  (void)config->Close();
}

// Both silent handshakes run side by side, so the test takes about 15 seconds and not 30. The
// server's limit is OurServer's default; the client gets a background context without a deadline,
// so its limit comes from ClientHandshake itself.
TEST_F(ServerInterop, SilentPeersFailTheHandshakeAfter15Seconds) {
  // A silent server for our client, and a silent client for our server.
  nettest::PosixListener silent;
  auto o = LeafOptions();
  OurServer server(io_, Build(o));
  // Kept open until the end, so that the server's handshake ends by its time limit and not because
  // the peer hung up.
  int quiet_client = nettest::PosixConnect(server.port());
  option::OutboundTLSOptions co;
  co.enabled = true;
  co.insecure = true;
  auto config = tls::NewSTDClient(Context::Background(), nullptr, "foo.test", co);
  auto start = std::chrono::steady_clock::now();
  auto tcp = proxytest::RunResult(io_, [&] { return network::DialTcp(Context::Background(), silent.addr()); });
  ASSERT_TRUE(tcp.ok());
  auto conn = proxytest::RunResult(io_, [&] { return tls::ClientHandshake(Context::Background(), *tcp, **config); });
  auto client_took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "tls: handshake: context deadline exceeded");
  EXPECT_GE(client_took, std::chrono::seconds(15));
  EXPECT_LT(client_took, std::chrono::seconds(17));
  // The server's wait began at about the same time as the client's, so five more seconds are
  // enough for its outcome to arrive.
  auto outcome = server.Outcome(0, std::chrono::seconds(5));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->Text(), "tls: handshake: context deadline exceeded");
  ::close(quiet_client);
}

}  // namespace
}  // namespace quorlane::tlstest
