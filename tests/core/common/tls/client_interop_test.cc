// The TLS client against openssl s_server and gnutls-serv: versions,
// suites, curves, ALPN, names, pins and client certificates, each with the
// error text a user sees.
#include <gtest/gtest.h>

#include <functional>

#include "core/common/network/errors.h"
#include "core/common/network/tcp_conn.h"
#include "core/transport/tls/client.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::tlstest {
namespace {

using option::OutboundTLSOptions;

// The cases are written positionally, so the order of these fields matters. The two argument lists
// put the same demand to the server in the terms of each program.
struct Case {
  std::string name;
  std::function<void(OutboundTLSOptions&, const Pki&)> edit;
  std::vector<std::string> openssl_args;
  std::vector<std::string> gnutls_args;
  std::string certificate = "leaf";  // what the server serves
  std::string error;                 // a prefix of the failure; empty: success
  std::function<void(const tls::ConnectionState&)> check;
  // Under TLS 1.3 the client's handshake ends before the server has checked
  // the client's certificate: the refusal then arrives at the echo, either
  // as the server's alert or, when the server has already gone, as a broken
  // connection.
  bool refused_after_handshake = false;
};

// Any name other than the two tested here, a misspelt one included, selects the valid leaf
// certificate.
const Issued& Served(const Pki& pki, const std::string& which) {
  if (which == "expired") return pki.expired;
  if (which == "foreign") return pki.foreign;
  return pki.leaf;
}

std::vector<Case> Cases() {
  auto client_cert = [](OutboundTLSOptions& o, const Pki& pki) {
    o.client_certificate_path = pki.client.cert_path;
    o.client_key_path = pki.client.key_path;
  };
  // AddressAsName and NoSNI both expect an empty server_name in the state: SNI cannot carry an IP
  // address, and disable_sni holds back the name. The certificate is verified all the same.
  // ClientCertificateRequiredButMissing ends with true because a TLS 1.3 server may refuse after
  // the client's handshake is done.
  return {
      {"TLS13ByDefault",
       nullptr,
       {},
       {},
       "leaf",
       "",
       [](const tls::ConnectionState& s) { EXPECT_EQ(s.version, 0x0304); }},
      {"TLS12WithChosenSuite",
       [](OutboundTLSOptions& o, const Pki&) {
         // The cap is needed because this suite belongs to TLS 1.2, and the handshake would
         // otherwise settle on 1.3. Its number is 0xC030.
         o.max_version = "1.2";
         o.cipher_suites = {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"};
       },
       {},
       {},
       "leaf",
       "",
       [](const tls::ConnectionState& s) {
         EXPECT_EQ(s.version, 0x0303);
         EXPECT_EQ(s.cipher_suite, 0xC030);
       }},
      {"TLS13Suite",
       [](OutboundTLSOptions& o, const Pki&) { o.cipher_suites = {"TLS_CHACHA20_POLY1305_SHA256"}; },
       {},
       {},
       "leaf",
       "",
       [](const tls::ConnectionState& s) { EXPECT_EQ(s.cipher_suite, 0x1303); }},
      {"CurveTheServerInsistsOn",
       [](OutboundTLSOptions& o, const Pki&) {
         // The server takes only P-384, the client's second choice, so the handshake has to get
         // past the preferred X25519.
         o.curve_preferences = {option::CurvePreference::kX25519, option::CurvePreference::kP384};
       },
       {"-groups", "P-384"},
       {"--priority", "NORMAL:-GROUP-ALL:+GROUP-SECP384R1"},
       "leaf",
       "",
       nullptr},
      {"ALPNInClientOrder",
       [](OutboundTLSOptions& o, const Pki&) {
         // The server knows only the second protocol, so the client must offer the whole list and
         // accept an answer that is not its first choice.
         o.alpn = {"h2", "http/1.1"};
       },
       {"-alpn", "http/1.1"},
       {"--alpn", "http/1.1"},
       "leaf",
       "",
       [](const tls::ConnectionState& s) { EXPECT_EQ(s.negotiated_protocol, "http/1.1"); }},
      {"WrongName",
       [](OutboundTLSOptions& o, const Pki&) { o.server_name = "bar.test"; },
       {},
       {},
       "leaf",
       "verify certificate: certificate is not valid for bar.test",
       nullptr},
      {"AddressAsName",
       [](OutboundTLSOptions& o, const Pki&) { o.server_name = "127.0.0.1"; },
       {},
       {},
       "leaf",
       "",
       [](const tls::ConnectionState& s) { EXPECT_EQ(s.server_name, ""); }},
      {"Expired", nullptr, {}, {}, "expired", "verify certificate: certificate has expired", nullptr},
      {"UnknownCA", nullptr, {}, {}, "foreign", "verify certificate: unable to get local issuer certificate", nullptr},
      {"InsecureAcceptsUnknownCA",
       [](OutboundTLSOptions& o, const Pki&) { o.insecure = true; },
       {},
       {},
       "foreign",
       "",
       nullptr},
      {"PinMatches",
       [](OutboundTLSOptions& o, const Pki& pki) {
         // The roots set for each case must go, since a config with both roots and pins is
         // refused. The pin then replaces the chain check, so a certificate from an unknown CA is
         // accepted.
         o.certificate.clear();
         o.certificate_public_key_sha256 = {{SpkiSha256(pki.foreign.pem.certificate)}};
       },
       {},
       {},
       "foreign",
       "",
       nullptr},
      {"PinCheckedWhenInsecure",
       [](OutboundTLSOptions& o, const Pki& pki) {
         o.certificate.clear();
         o.insecure = true;
         // Neither pin can match: "short" is no SHA-256 digest, and the other belongs to the CA's
         // key while the server presents the leaf. Insecure turns off the chain check but not the
         // pins.
         o.certificate_public_key_sha256 = {{"short"}, {SpkiSha256(pki.ca.pem.certificate)}};
       },
       {},
       {},
       "leaf",
       "unrecognized remote public key: ",
       nullptr},
      {"NoSNIStillVerifiesName",
       [](OutboundTLSOptions& o, const Pki&) {
         // Leaving the name out of the hello must not switch off its comparison with the
         // certificate.
         o.disable_sni = true;
         o.server_name = "bar.test";
       },
       {},
       {},
       "leaf",
       "verify certificate: certificate is not valid for bar.test",
       nullptr},
      {"NoSNI",
       [](OutboundTLSOptions& o, const Pki&) { o.disable_sni = true; },
       {},
       {},
       "leaf",
       "",
       [](const tls::ConnectionState& s) { EXPECT_EQ(s.server_name, ""); }},
      {"ClientCertificate",
       client_cert,
       {"-Verify", "1", "-verify_return_error"},
       {"--require-client-cert", "--verify-client-cert"},
       "leaf",
       "",
       nullptr},
      {"ClientCertificateRequiredButMissing",
       nullptr,
       {"-Verify", "1", "-verify_return_error"},
       {"--require-client-cert", "--verify-client-cert"},
       "leaf",
       "tls: ",
       nullptr,
       true},
  };
}

class ClientInterop : public ::testing::TestWithParam<std::tuple<std::string, Case>> {
 protected:
  // One Pki serves the whole suite and is freed after its last test, while each test gets its own
  // I/O thread.
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }
  static Pki* pki_;
  nettest::IoThread io_;
};
Pki* ClientInterop::pki_ = nullptr;

// Starts the peer with the case's arguments, connects to it, then runs the handshake and a short
// echo. The coroutine only records what happened; the verdict comes after it has ended.
TEST_P(ClientInterop, HandshakeAndEcho) {
  const auto& [peer, c] = GetParam();
  const Pki& pki = *pki_;
  const Issued& served = Served(pki, c.certificate);
  uint16_t port = proxytest::FreePort();
  std::unique_ptr<Peer> server;
  if (peer == "openssl") {
    // With -rev the server sends each line back reversed, and with -naccept 1 it exits after a
    // single connection.
    std::vector<std::string> argv = {"openssl", "s_server",       "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",   served.cert_path, "-key",    served.key_path,
                                     "-CAfile", pki.ca.cert_path, "-rev",    "-naccept",
                                     "1"};
    argv.insert(argv.end(), c.openssl_args.begin(), c.openssl_args.end());
    server = std::make_unique<Peer>(argv);
    // The server prints this once it is listening; dialing earlier could be refused.
    ASSERT_TRUE(server->WaitFor("ACCEPT")) << server->output();
  } else {
    if (!HaveProgram("gnutls-serv")) GTEST_SKIP() << "gnutls-serv is not installed";
    // gnutls-serv cannot bind to loopback alone: it runs in a network
    // namespace of its own.
    std::string command = "ip link set lo up && exec gnutls-serv --echo -p " + std::to_string(port) +
                          " --x509certfile " + served.cert_path + " --x509keyfile " + served.key_path +
                          " --x509cafile " + pki.ca.cert_path;
    // The single quotes keep each argument one word for the shell, so an argument must not contain
    // a single quote itself.
    for (const auto& a : c.gnutls_args) command += " '" + a + "'";
    server = std::make_unique<Peer>(std::vector<std::string>{"unshare", "-n", "sh", "-c", command});
    ASSERT_TRUE(server->WaitFor("done")) << server->output();
  }

  OutboundTLSOptions options;
  options.enabled = true;
  options.server_name = "foo.test";
  options.certificate = {pki.ca.pem.certificate};
  if (c.edit) c.edit(options, pki);
  auto config = tls::NewSTDClient(Context::Background(), nullptr, "", options);
  ASSERT_TRUE(config.ok()) << config.error().Text();

  network::ConnPtr tcp;
  if (peer == "openssl") {
    auto dialed = proxytest::RunResult(io_, [&] { return network::DialTcp(Context::Background(), Loopback(port)); });
    ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
    tcp = *dialed;
  } else {
    // A normal dial would look for the port in the test's own namespace, where nothing listens. A
    // socket stays in the namespace it was created in, so one opened inside can be used from here.
    int fd = ConnectInNamespace(server->pid(), port);
    ASSERT_GE(fd, 0);
    tcp = AdoptFd(io_, fd);
  }

  std::optional<tls::ConnectionState> state;
  // Failures of the handshake and of the echo share this variable; handshake_failed tells them
  // apart for the late refusal below.
  Error failure;
  bool handshake_failed = false;
  io_.Run([&]() -> network::Task<void> {
    auto conn = co_await tls::ClientHandshake(Context::Background(), tcp, **config);
    if (!conn) {
      failure = conn.error();
      handshake_failed = true;
      co_return;
    }
    // Taken before the echo, so the state is known even if the exchange fails.
    state = (*conn)->State();
    auto got = co_await Exchange(**conn, "hello\n", 6);
    if (!got)
      failure = got.error();
    else if (*got != "olleh\n" && *got != "hello\n")
      failure = Error::New("echo: " + *got);
    (void)(*conn)->Close();
  });
  if (c.error.empty()) {
    ASSERT_FALSE(failure) << failure.Text() << "\n" << server->output();
    if (c.check) c.check(*state);
  } else {
    ASSERT_TRUE(failure) << "succeeded where \"" << c.error << "\" was expected";
    std::string text = failure.Text();
    bool broken = failure.Is(network::ErrBrokenPipe()) || failure.Is(network::ErrConnReset());
    // A broken connection counts as the expected refusal only if the handshake had succeeded. One
    // during the handshake goes on to the text comparison and fails there.
    if (c.refused_after_handshake && !handshake_failed && broken) return;
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
  }
}

// Every case runs against both peers under names like openssl_WrongName. Test names allow only
// letters, digits and underscores, so case names must do without spaces.
INSTANTIATE_TEST_SUITE_P(Peers, ClientInterop,
                         ::testing::Combine(::testing::Values("openssl", "gnutls"), ::testing::ValuesIn(Cases())),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

}  // namespace
}  // namespace quorlane::tlstest

namespace quorlane::tlstest {
namespace {

// nginx with a configuration of its own in a temporary folder, on a free
// loopback port, answering with what it saw of the TLS session.
class Nginx {
 public:
  Nginx(const Pki& pki) {
    port_ = proxytest::FreePort();
    std::string d = dir_.path();
    // With daemon and master_process off, nginx stays the very process that peer_ started. Client
    // certificates are optional, so a connection without one is still answered, with NONE as its
    // verify result.
    dir_.Write("nginx.conf",
               "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                   "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n client_body_temp_path " +
                   d + "/body;\n server {\n  listen 127.0.0.1:" + std::to_string(port_) +
                   " ssl;\n  ssl_protocols TLSv1.2 TLSv1.3;\n" + "  ssl_certificate " + pki.leaf.cert_path +
                   ";\n  ssl_certificate_key " + pki.leaf.key_path + ";\n  ssl_client_certificate " + pki.ca.cert_path +
                   ";\n  ssl_verify_client optional;\n" +
                   "  location / { return 200 \"$ssl_client_verify $ssl_server_name $ssl_protocol\\n\"; }\n }\n}\n");
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    // A gtest ASSERT cannot be used in a constructor, so the outcome is stored for the test to
    // check through ready().
    ready_ = proxytest::WaitListening(port_);
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  // Declared before peer_, so it is destroyed after it and the folder outlives the process handle.
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

TEST(NginxInterop, OurClientFetchesOverTLS) {
  if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  // Must outlive nginx, whose configuration refers to the certificate files by path.
  Pki pki;
  Nginx nginx(pki);
  ASSERT_TRUE(nginx.ready());
  nettest::IoThread io;
  struct Case {
    std::string name;
    std::function<void(option::OutboundTLSOptions&)> edit;
    std::string answer;
  };
  // An answer holds the client certificate result, the SNI name and the protocol version, all as
  // nginx saw them.
  std::vector<Case> cases = {
      {"Default", nullptr, "NONE foo.test TLSv1.3"},
      {"TLS12", [](auto& o) { o.max_version = "1.2"; }, "NONE foo.test TLSv1.2"},
      {"ClientCertificate",
       [&](auto& o) {
         o.client_certificate = {pki.client.pem.certificate};
         o.client_key = {pki.client.pem.key};
       },
       "SUCCESS foo.test TLSv1.3"},
  };
  for (const auto& c : cases) {
    option::OutboundTLSOptions options;
    options.enabled = true;
    options.server_name = "foo.test";
    options.certificate = {pki.ca.pem.certificate};
    options.alpn = {"http/1.1"};
    if (c.edit) c.edit(options);
    auto config = tls::NewSTDClient(Context::Background(), nullptr, "", options);
    ASSERT_TRUE(config.ok()) << config.error().Text();
    auto body = proxytest::RunResult(io, [&]() -> network::Task<Result<std::string>> {
      auto tcp = co_await network::DialTcp(Context::Background(), Loopback(nginx.port()));
      if (!tcp) co_return tcp.error();
      auto conn = co_await tls::ClientHandshake(Context::Background(), *tcp, **config);
      if (!conn) co_return conn.error();
      // Asking for close makes the server end the connection after its answer, which is what ends
      // the read loop.
      std::string request = "GET / HTTP/1.1\r\nHost: foo.test\r\nConnection: close\r\n\r\n";
      if (Error err = co_await (*conn)->Write(std::as_bytes(std::span(request)))) co_return err;
      std::string got;
      std::byte buf[4096];
      for (;;) {
        auto n = co_await (*conn)->Read(buf);
        // End of stream and a real error both stop the loop; an answer cut short is caught by the
        // comparison of the text.
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf), *n);
      }
      (void)(*conn)->Close();
      co_return got;
    });
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().Text();
    // The blank line before the answer ties the match to the start of the body, so a header cannot
    // satisfy it.
    EXPECT_NE(body->find("\r\n\r\n" + c.answer + "\n"), std::string::npos) << c.name << ": " << *body;
  }
}

}  // namespace
}  // namespace quorlane::tlstest
