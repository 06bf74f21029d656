// The fingerprinted TLS client: its build refusals, its operations, and
// handshakes from several fingerprints against our own standard server,
// openssl s_server and nginx, verified by the shared verifier.
#include <gtest/gtest.h>

#include "core/common/network/tcp_conn.h"
#include "core/transport/tls/client.h"
#include "core/transport/tls/server.h"
#include "core/transport/tls/utls_client.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/experimental/clashapi/spawn.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::tlstest {
namespace {

using option::OutboundTLSOptions;

// Gives the valid baseline that the tests then edit: it trusts only the test CA and expects
// foo.test, the name of the leaf the servers present. It returns by value, so an edit made for one
// case can't leak into the next. The fingerprint is passed on as given, even when empty.
OutboundTLSOptions UTLSOptions(const Pki& pki, const std::string& fingerprint) {
  OutboundTLSOptions o;
  o.enabled = true;
  o.server_name = "foo.test";
  o.certificate = {pki.ca.pem.certificate};
  o.utls = option::OutboundUTLSOptions{true, fingerprint};
  return o;
}

// openssl s_server on `port` with the foo.test leaf, reversing one
// connection's lines, with `extra` arguments.
std::vector<std::string> SServerArgs(const Pki& pki, uint16_t port, const std::vector<std::string>& extra) {
  // -naccept 1 makes the server quit after a single connection, so each case has to start its own
  // server on its own port.
  std::vector<std::string> argv = {"openssl", "s_server",          "-accept", "127.0.0.1:" + std::to_string(port),
                                   "-cert",   pki.leaf.cert_path,  "-key",    pki.leaf.key_path,
                                   "-rev",    "-naccept",          "1"};
  // Extra arguments go after the fixed ones, so a case can add to the command line but not drop
  // anything from it.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// The PKI is made once and shared by the tests of the suite, so a test must leave it unchanged.
// The IO thread is an ordinary member, and gtest builds a new fixture object for each test, so
// each test gets its own.
class UTLSClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }
  static Pki* pki_;
  nettest::IoThread io_;
};
// Null until SetUpTestSuite runs, so it may only be dereferenced inside tests.
Pki* UTLSClientTest::pki_ = nullptr;

TEST_F(UTLSClientTest, BuildRefusals) {
  // Each edit breaks a baseline that would otherwise build, which ties the refusal to that edit.
  // An empty error means that the refusal is checked but its text is not.
  struct Case {
    const char* name;
    std::function<void(OutboundTLSOptions&)> edit;
    std::string error;
  };
  // PinWithRoots only has to add a pin, because the baseline already carries the CA certificate
  // and the two together are the conflict. Its pin is 32 bytes long, the size of a SHA-256 digest,
  // so its length is not what gets refused.
  const std::vector<Case> cases = {
      {"NameIsCaseSensitive", [](auto& o) { o.utls->fingerprint = "Chrome"; }, "unknown uTLS fingerprint: Chrome"},
      {"NoName",
       [](auto& o) {
         o.server_name.clear();
         o.certificate.clear();
       },
       "missing server_name or insecure=true"},
      {"DisableSNIUnderReality",
       [](auto& o) {
         o.disable_sni = true;
         o.reality = option::OutboundRealityOptions{true, "", ""};
       },
       "disable_sni is unsupported in reality"},
      {"RealityWithECH",
       [](auto& o) {
         o.reality = option::OutboundRealityOptions{true, "", ""};
         o.ech = option::OutboundECHOptions{};
         o.ech->enabled = true;
       },
       "Reality is conflict with ECH"},
      {"KernelTLS", [](auto& o) { o.kernel_tx = true; }, "kTLS is only supported on Linux"},
      {"PinWithRoots", [](auto& o) { o.certificate_public_key_sha256 = {option::Base64Bytes{std::string(32, '\1')}}; },
       "certificate_public_key_sha256 is conflict with certificate or certificate_path"},
      {"UnknownSuite", [](auto& o) { o.cipher_suites = {"TLS_NOPE"}; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh on each pass, so the edits don't pile up.
    OutboundTLSOptions o = UTLSOptions(*pki_, "chrome");
    c.edit(o);
    auto config = tls::NewUTLSClient(Context::Background(), nullptr, "", o);
    // Fatal, because the error is read next. In a test body it ends the whole test, so the cases
    // after a failing one don't run.
    ASSERT_FALSE(config.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(config.error().Text(), c.error);
    }
  }
}

TEST_F(UTLSClientTest, DispatchAndOperations) {
  // "utls" picks the fingerprinted client; "reality" goes before it.
  OutboundTLSOptions o = UTLSOptions(*pki_, "");
  auto config = tls::NewClientWithOptions({Context::Background(), nullptr, "", o});
  ASSERT_TRUE(config.ok()) << config.error().Text();
  // Borrowed from config, which has to outlive the uses of this pointer further down.
  auto* utls = dynamic_cast<tls::UTLSClientConfig*>(config->get());
  ASSERT_NE(utls, nullptr);
  // The options carried an empty fingerprint, so this fixes Chrome as the default.
  EXPECT_EQ(utls->Fingerprint().client, "Chrome");
  o.reality = option::OutboundRealityOptions{true, "", ""};
  // The same options built a client a moment ago. Reality is the only addition, so the failure
  // shows that its branch is taken even with uTLS enabled.
  EXPECT_FALSE(tls::NewClientWithOptions({Context::Background(), nullptr, "", o}).ok());
  // The uTLS options stay present and only their flag is cleared, so the check below shows that
  // the flag decides, not the presence of the block.
  o.utls->enabled = false;
  o.reality.reset();
  auto standard = tls::NewClientWithOptions({Context::Background(), nullptr, "", o});
  ASSERT_TRUE(standard.ok());
  EXPECT_EQ(dynamic_cast<tls::UTLSClientConfig*>(standard->get()), nullptr);

  auto std_config = utls->STDConfig();
  ASSERT_FALSE(std_config.ok());
  EXPECT_EQ(std_config.error().Text(), "unsupported usage for uTLS");
  // A lone h2 reads back with http/1.1 added, while the two-entry list set next reads back as it
  // was given.
  utls->SetNextProtos({"h2"});
  EXPECT_EQ(utls->NextProtos(), (std::vector<std::string>{"h2", "http/1.1"}));
  utls->SetNextProtos({"h2", "x"});
  EXPECT_EQ(utls->NextProtos(), (std::vector<std::string>{"h2", "x"}));
  // A clone must be independent: renaming the copy leaves the original at foo.test, while both
  // keep the same fingerprint.
  auto copy = utls->Clone();
  copy->SetServerName("bar.test");
  EXPECT_EQ(utls->ServerName(), "foo.test");
  EXPECT_EQ(copy->ServerName(), "bar.test");
  // The reference form of the cast throws if Clone returns another type, so the line checks the
  // type of the copy as well.
  EXPECT_EQ(dynamic_cast<tls::UTLSClientConfig&>(*copy).Fingerprint(), utls->Fingerprint());
}

// Dials `port`, handshakes with `config`, sends `data` and reads back as
// many bytes; the state of the handshake, or the first failure.
Result<tls::ConnectionState> HandshakeAndEcho(nettest::IoThread& io, tls::TLSClientConfig& config, uint16_t port,
                                              const std::string& data, std::string* echoed = nullptr) {
  // The lambda captures the arguments by reference. That is sound because RunResult hands back the
  // finished result, so the call doesn't return while the coroutine still needs them.
  return proxytest::RunResult(io, [&]() -> network::Task<Result<tls::ConnectionState>> {
    auto tcp = co_await network::DialTcp(Context::Background(), Loopback(port));
    if (!tcp) co_return tcp.error();
    auto conn = co_await tls::ClientHandshake(Context::Background(), *tcp, config);
    // After a failed handshake there is no TLS connection to close, so the TCP connection is
    // closed directly. On the other path the TLS connection is closed instead.
    if (!conn) {
      (void)(*tcp)->Close();
      co_return conn.error();
    }
    // Taken before the exchange and the close, so the result describes the handshake and not a
    // closed connection.
    tls::ConnectionState state = (*conn)->State();
    // A TLS 1.3 server can reject the client's certificate after the client has finished its side
    // of the handshake. Such a rejection shows up here as a failed exchange, so an error from this
    // function need not come from ClientHandshake.
    auto got = co_await Exchange(**conn, data, data.size());
    (void)(*conn)->Close();
    // Checked after the close, so the connection is closed whether or not the exchange worked. On
    // failure the caller's echoed string is left untouched.
    if (!got) co_return got.error();
    if (echoed) *echoed = *got;
    co_return state;
  });
}

TEST_F(UTLSClientTest, FingerprintsAgainstOurServer) {
  option::InboundTLSOptions server_options;
  server_options.enabled = true;
  server_options.certificate_path = pki_->leaf.cert_path;
  server_options.key_path = pki_->leaf.key_path;
  // The server offers two protocols while the clients below are set to http/1.1 alone, so the two
  // lists overlap in just that one.
  server_options.alpn = {"h2", "http/1.1"};
  auto server_config = tls::NewServerWithOptions({Context::Background(), nullptr, server_options, false});
  ASSERT_TRUE(server_config.ok()) << server_config.error().Text();
  // One server handles the whole loop, so it has to keep accepting after each client closes.
  OurServer server(io_, *server_config);

  // A TLS record carries at most 16384 bytes of plaintext, so 300000 bytes need at least 19
  // records each way. The echo therefore covers many records under the same keys, not just the
  // first.
  const std::string data = nettest::Pattern(300000, 3);
  for (const char* fingerprint :
       {"chrome", "firefox", "edge", "safari", "ios", "android", "360", "qq", "random", "randomized"}) {
    SCOPED_TRACE(fingerprint);
    OutboundTLSOptions o = UTLSOptions(*pki_, fingerprint);
    o.alpn = {"http/1.1"};
    auto config = tls::NewUTLSClient(Context::Background(), nullptr, "", o);
    ASSERT_TRUE(config.ok()) << config.error().Text();
    std::string echoed;
    auto state = HandshakeAndEcho(io_, **config, server.port(), data, &echoed);
    ASSERT_TRUE(state.ok()) << state.error().Text();
    EXPECT_TRUE(state->handshake_complete);
    // Compared as a bool so that a mismatch doesn't print two strings of 300000 bytes.
    EXPECT_TRUE(echoed == data);
    EXPECT_EQ(state->server_name, "foo.test");
    EXPECT_FALSE(state->peer_certificates.empty());
  }
}

TEST_F(UTLSClientTest, VerificationThroughTheSharedVerifier) {
  option::InboundTLSOptions server_options;
  server_options.enabled = true;
  server_options.certificate_path = pki_->leaf.cert_path;
  server_options.key_path = pki_->leaf.key_path;
  auto server_config = tls::NewServerWithOptions({Context::Background(), nullptr, server_options, false});
  ASSERT_TRUE(server_config.ok());
  OurServer server(io_, *server_config);

  // The hash covers the public key of the leaf, not of the CA, so it matches the certificate that
  // the server itself presents.
  const std::string pin = SpkiSha256(pki_->leaf.pem.certificate);
  struct Case {
    const char* name;
    std::function<void(OutboundTLSOptions&)> edit;
    std::string error;  // a part of the failure; empty: success
  };
  // WrongName changes only the client's expectation. The server still presents the foo.test leaf,
  // so the chain is good and the name is what fails.
  const std::vector<Case> cases = {
      {"WrongName", [](auto& o) { o.server_name = "other.test"; }, "certificate is not valid for other.test"},
      {"UnknownRoot", [&](auto& o) { o.certificate = {pki_->other_ca.pem.certificate}; }, "verify certificate"},
      {"InsecureAcceptsAnyRoot",
       [&](auto& o) {
         // The same wrong root as in UnknownRoot, so the success here comes from insecure alone.
         o.certificate = {pki_->other_ca.pem.certificate};
         o.insecure = true;
       },
       ""},
      {"MatchingPin",
       [&](auto& o) {
         // Roots and pins can't be combined, as PinWithRoots in BuildRefusals shows, so the CA has
         // to go before the pin is set. The pin then carries the verification.
         o.certificate.clear();
         o.certificate_public_key_sha256 = {option::Base64Bytes{pin}};
       },
       ""},
      {"OtherPin",
       [](auto& o) {
         o.certificate.clear();
         // Of digest length but matching no key in use, so the client still builds and the
         // mismatch appears only during the handshake.
         o.certificate_public_key_sha256 = {option::Base64Bytes{std::string(32, '\7')}};
       },
       "unrecognized remote public key"},
      {"NoSNIStillChecksTheName", [](auto& o) { o.disable_sni = true; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundTLSOptions o = UTLSOptions(*pki_, "firefox");
    c.edit(o);
    auto config = tls::NewUTLSClient(Context::Background(), nullptr, "", o);
    // Every case must build, unlike those in BuildRefusals: the failures expected here belong to
    // the handshake.
    ASSERT_TRUE(config.ok()) << config.error().Text();
    auto state = HandshakeAndEcho(io_, **config, server.port(), "ping");
    if (c.error.empty()) {
      EXPECT_TRUE(state.ok()) << state.error().Text();
    } else {
      ASSERT_FALSE(state.ok());
      // A substring match, because the expected text is only a part of the whole message.
      EXPECT_NE(state.error().Text().find(c.error), std::string::npos) << state.error().Text();
    }
  }
}

// openssl s_server, TLS 1.3 and TLS 1.2 only, answering each line reversed.
// Under TLS 1.2 the server is held to ECDHE suites: the engine refuses the
// RSA key-transport suites some hellos offer (a randomized hello may list
// one first).
TEST_F(UTLSClientTest, FingerprintsAgainstOpenSSL) {
  // The version is the protocol number on the wire: 0x0304 is TLS 1.3 and 0x0303 is TLS 1.2.
  struct Case {
    const char* fingerprint;
    std::vector<std::string> args;
    uint16_t version;
  };
  // With no arguments the server keeps its default versions and TLS 1.3 should win. With -tls1_2
  // the same hello has to fall back. The -cipher option governs TLS 1.2 and below, so it appears
  // only in those rows.
  const std::vector<Case> cases = {
      {"chrome", {}, 0x0304},
      {"firefox", {}, 0x0304},
      {"safari", {}, 0x0304},
      {"randomized", {}, 0x0304},
      {"chrome", {"-tls1_2", "-cipher", "ECDHE+AESGCM:ECDHE+CHACHA20"}, 0x0303},
      {"firefox", {"-tls1_2", "-cipher", "ECDHE+AESGCM:ECDHE+CHACHA20"}, 0x0303},
      {"ios", {"-tls1_2", "-cipher", "ECDHE+AESGCM:ECDHE+CHACHA20"}, 0x0303},
      {"randomized", {"-tls1_2", "-cipher", "ECDHE+AESGCM:ECDHE+CHACHA20"}, 0x0303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fingerprint) + (c.args.empty() ? " 1.3" : " 1.2"));
    uint16_t port = proxytest::FreePort();
    Peer server(SServerArgs(*pki_, port, c.args));
    // s_server prints ACCEPT once it is listening. Dialling before that could be refused and fail
    // the case for no TLS reason.
    ASSERT_TRUE(server.WaitFor("ACCEPT")) << server.output();
    auto config = tls::NewUTLSClient(Context::Background(), nullptr, "", UTLSOptions(*pki_, c.fingerprint));
    ASSERT_TRUE(config.ok()) << config.error().Text();
    std::string echoed;
    // The newline is needed because -rev works on whole lines. It reverses the text and keeps the
    // newline last, so the 6 bytes of "hello\n" return as the 6 bytes "olleh\n", the count that
    // HandshakeAndEcho waits for.
    auto state = HandshakeAndEcho(io_, **config, port, "hello\n", &echoed);
    ASSERT_TRUE(state.ok()) << state.error().Text() << "\n" << server.output();
    EXPECT_EQ(state->version, c.version);
    EXPECT_EQ(echoed, "olleh\n");
  }
}

// "min_version", "max_version" and "cipher_suites" narrow what the
// browser's hello offers, and so what openssl s_server can choose.
TEST_F(UTLSClientTest, VersionAndSuiteLimitsAgainstOpenSSL) {
  // A suite of 0 means that the negotiated suite is not compared.
  struct Case {
    const char* name;
    const char* min;
    const char* max;
    std::vector<std::string> suites;
    std::vector<std::string> server_args;
    uint16_t version;  // 0: the handshake fails
    uint16_t suite;
  };
  // In the first row the server could do TLS 1.3, so getting 0x0303 shows that the limit acted on
  // the client. In the last row only a TLS 1.2 suite is configured, yet the result is TLS 1.3 with
  // 0x1301, TLS_AES_128_GCM_SHA256, which is not in the configured list: the list didn't touch the
  // TLS 1.3 suites.
  const std::vector<Case> cases = {
      {"max 1.2", "", "1.2", {}, {}, 0x0303, 0},
      {"min 1.3, server 1.2 only", "1.3", "", {}, {"-tls1_2"}, 0, 0},
      {"a TLS 1.2 suite", "", "1.2", {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"}, {}, 0x0303, 0xcca8},
      {"a TLS 1.3 suite", "", "", {"TLS_AES_256_GCM_SHA384"}, {}, 0x0304, 0x1302},
      {"TLS 1.2 suites leave TLS 1.3 as the browser has it", "", "", {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"}, {},
       0x0304, 0x1301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = proxytest::FreePort();
    Peer server(SServerArgs(*pki_, port, c.server_args));
    ASSERT_TRUE(server.WaitFor("ACCEPT")) << server.output();
    OutboundTLSOptions o = UTLSOptions(*pki_, "chrome");
    o.min_version = c.min;
    o.max_version = c.max;
    o.cipher_suites = c.suites;
    auto config = tls::NewUTLSClient(Context::Background(), nullptr, "", o);
    // Holds for the failing row too: a minimum of 1.3 is valid by itself and only clashes with
    // that row's server once they talk.
    ASSERT_TRUE(config.ok()) << config.error().Text();
    std::string echoed;
    auto state = HandshakeAndEcho(io_, **config, port, "hello\n", &echoed);
    // No state or echo exists after a failure, so the checks below must be skipped.
    if (c.version == 0) {
      EXPECT_FALSE(state.ok());
      continue;
    }
    ASSERT_TRUE(state.ok()) << state.error().Text() << "\n" << server.output();
    EXPECT_EQ(state->version, c.version);
    if (c.suite) EXPECT_EQ(state->cipher_suite, c.suite);
    EXPECT_EQ(echoed, "olleh\n");
  }
}

// A client certificate goes to a server that asks: openssl s_server
// insists on one (-Verify with -verify_return_error) and checks it against
// the CA, over TLS 1.3 and TLS 1.2 (SHA-256 and SHA-384 suites), with the
// RSA certificate of the test PKI and an ECDSA P-256 one made here.
TEST_F(UTLSClientTest, ClientCertificateAgainstOpenSSL) {
  // Holds the generated key, request and certificate. It must live until the last case has run,
  // since the cases refer to these files by path.
  TempDir dir;
  const std::string d = dir.path();
  // Makes a P-256 key and a signing request for it. -nodes leaves the key unencrypted, so it can
  // be loaded without a passphrase.
  auto made = clashapi::testing::RunPeer({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ec.key", "-subj",
                                          "/CN=ec.client", "-out", d + "/ec.csr"},
                                         std::chrono::seconds(20));
  ASSERT_EQ(made.exit_code, 0) << made.out;
  // Signs the request with the test CA, the one the servers below get as -CAfile, so the ECDSA
  // certificate is accepted on the same terms as the RSA one. The serial is given outright, so no
  // serial file is needed.
  made = clashapi::testing::RunPeer({"openssl", "x509", "-req", "-in", d + "/ec.csr", "-CA", pki_->ca.cert_path,
                                     "-CAkey", pki_->ca.key_path, "-set_serial", "7", "-days", "1", "-out",
                                     d + "/ec.crt"},
                                    std::chrono::seconds(20));
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const std::vector<std::string> tls12 = {"-tls1_2", "-cipher", "ECDHE+AESGCM"};
  // A single suite leaves the server no choice, so the TLS 1.2 handshake hash is sure to be
  // SHA-384. The wider list above allows AES-GCM suites with either hash.
  const std::vector<std::string> tls12_sha384 = {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"};
  struct Case {
    const char* name;
    const char* fingerprint;
    std::string cert_path, key_path;  // empty: no client certificate
    std::vector<std::string> server_args;
    bool accepted;
  };
  // The two rows without a certificate are the control: they show that the server really insists
  // on one, so the accepted rows can't pass with the certificate silently left out.
  const std::vector<Case> cases = {
      {"RSA, TLS 1.3", "chrome", pki_->client.cert_path, pki_->client.key_path, {}, true},
      {"RSA, TLS 1.2", "chrome", pki_->client.cert_path, pki_->client.key_path, tls12, true},
      {"RSA, TLS 1.2 with SHA-384", "firefox", pki_->client.cert_path, pki_->client.key_path, tls12_sha384, true},
      {"ECDSA, TLS 1.3", "firefox", d + "/ec.crt", d + "/ec.key", {}, true},
      {"ECDSA, TLS 1.2", "safari", d + "/ec.crt", d + "/ec.key", tls12, true},
      {"none, TLS 1.3", "chrome", "", "", {}, false},
      {"none, TLS 1.2", "chrome", "", "", tls12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = proxytest::FreePort();
    // -Verify asks for a certificate and makes it mandatory, with a chain depth of 1.
    // -verify_return_error turns a failed check into a broken handshake, where s_server would
    // otherwise carry on.
    std::vector<std::string> args = {"-CAfile", pki_->ca.cert_path, "-Verify", "1", "-verify_return_error"};
    args.insert(args.end(), c.server_args.begin(), c.server_args.end());
    Peer server(SServerArgs(*pki_, port, args));
    ASSERT_TRUE(server.WaitFor("ACCEPT")) << server.output();
    OutboundTLSOptions o = UTLSOptions(*pki_, c.fingerprint);
    // The certificate and key paths are set as a pair or not at all.
    if (!c.cert_path.empty()) {
      o.client_certificate_path = c.cert_path;
      o.client_key_path = c.key_path;
    }
    auto config = tls::NewUTLSClient(Context::Background(), nullptr, "", o);
    ASSERT_TRUE(config.ok()) << config.error().Text();
    std::string echoed;
    auto state = HandshakeAndEcho(io_, **config, port, "hello\n", &echoed);
    if (!c.accepted) {
      // Only the combination of a good state and a correct echo counts as acceptance. Under TLS
      // 1.3 the client may finish its handshake before the server refuses it, so the test doesn't
      // insist on where the failure appears.
      EXPECT_FALSE(state.ok() && echoed == "olleh\n");
      continue;
    }
    ASSERT_TRUE(state.ok()) << state.error().Text() << "\n" << server.output();
    EXPECT_EQ(echoed, "olleh\n");
  }
}

// nginx serving HTTPS; its answer names the protocol it negotiated.
TEST_F(UTLSClientTest, FingerprintsFetchFromNginx) {
  if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  TempDir dir;
  const std::string d = dir.path();
  const uint16_t port = proxytest::FreePort();
  // With daemon and master_process off, nginx stays a single foreground process that the Peer
  // below can manage. The pid file, error log and body directory are placed in the temporary
  // directory. The reply holds the SNI name and protocol as the server saw them.
  dir.Write("nginx.conf", "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d +
                              "/nginx.pid;\nerror_log " + d +
                              "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
                              " client_body_temp_path " +
                              d + "/body;\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                              " ssl;\n  ssl_protocols TLSv1.2 TLSv1.3;\n  ssl_certificate " + pki_->leaf.cert_path +
                              ";\n  ssl_certificate_key " + pki_->leaf.key_path +
                              ";\n  location / { return 200 \"$ssl_server_name $ssl_protocol\\n\"; }\n }\n}\n");
  Peer nginx(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
  // Readiness is judged by the port, as there is no ACCEPT line to wait for as with s_server.
  ASSERT_TRUE(proxytest::WaitListening(port));
  for (const char* fingerprint : {"chrome", "firefox", "randomized"}) {
    SCOPED_TRACE(fingerprint);
    OutboundTLSOptions o = UTLSOptions(*pki_, fingerprint);
    // The request below is written out as HTTP/1.1 text, so the connection must not settle on h2.
    o.alpn = {"http/1.1"};
    auto config = tls::NewUTLSClient(Context::Background(), nullptr, "", o);
    ASSERT_TRUE(config.ok()) << config.error().Text();
    // HandshakeAndEcho doesn't fit here: it reads back exactly as many bytes as it sent, and the
    // length of this response isn't known beforehand.
    auto body = proxytest::RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto tcp = co_await network::DialTcp(Context::Background(), Loopback(port));
      if (!tcp) co_return tcp.error();
      auto conn = co_await tls::ClientHandshake(Context::Background(), *tcp, **config);
      if (!conn) co_return conn.error();
      // Connection: close makes nginx end the connection after its response, which is what ends
      // the read loop.
      std::string request = "GET / HTTP/1.1\r\nHost: foo.test\r\nConnection: close\r\n\r\n";
      if (Error err = co_await (*conn)->Write(std::as_bytes(std::span(request)))) co_return err;
      std::string got;
      std::byte buf[4096];
      // Reading normally stops at the first failed read, end of stream included. The limit of 100
      // reads, at most 409600 bytes, keeps a server that never closes from holding the loop
      // forever.
      for (int reads = 0; reads < 100; ++reads) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf), *n);
      }
      (void)(*conn)->Close();
      co_return got;
    });
    ASSERT_TRUE(body.ok()) << body.error().Text();
    // The pattern begins with the blank line that ends the headers, so the text has to open the
    // body. It shows that the SNI arrived as foo.test and that TLS 1.3 was chosen although the
    // server also allows 1.2.
    EXPECT_NE(body->find("\r\n\r\nfoo.test TLSv1.3\n"), std::string::npos) << *body;
  }
}

}  // namespace
}  // namespace quorlane::tlstest
