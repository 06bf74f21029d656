// The HTTP and mixed inbounds over TLS, driven by curl with an HTTPS proxy
// URL, and the HTTP outbound through such an inbound.
#include <gtest/gtest.h>

#include "core/protocol/http/outbound.h"
#include "core/protocol/mixed/inbound.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"

namespace quorlane {
namespace {

// Puts an HTTP or mixed inbound behind TLS on loopback and checks it from both sides of the
// protocol. Each test calls Start first, because the port and proxy address it then hands to its
// client belong to the running inbound. Requests travel from the client through TLS and the
// inbound to an echo server, so text coming back proves the whole path. The failure cases check
// where a connection stops: at the TLS handshake, at a 400 reply, or at the outbound's certificate
// check.
class TLSProxyTest : public proxytest::InboundFixture {
 protected:
  void Start(const std::string& type) {
    option::HTTPMixedInboundOptions options;
    ListenOn(options);
    // The one account the inbound knows; curl's carol:pw and the outbound's username and password
    // have to match it.
    options.users = {{"carol", "pw"}};
    option::InboundTLSOptions tls;
    tls.enabled = true;
    tls.certificate_path = pki_.leaf.cert_path;
    tls.key_path = pki_.leaf.key_path;
    options.tls = tls;
    StartInbound(mixed::NewInboundOfType(type, Context::Background(), router_, logger_, "in", options));
  }
  tlstest::Pki pki_;
};

TEST_F(TLSProxyTest, CurlConnectsThroughAnHTTPSProxy) {
  proxytest::EchoServer echo(true);
  // Both types must serve the same request. The inbound is closed and reset at the end of each
  // pass, so the next Start begins without one.
  for (std::string type : {"http", "mixed"}) {
    SCOPED_TRACE(type);
    Start(type);
    std::string url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/t";
    // With --proxytunnel curl sends CONNECT even for an http URL, so the GET travels inside the
    // tunnel in origin form, "GET /t HTTP/1.1". The CA given by --proxy-cacert applies to the TLS
    // connection to the proxy, not to the target.
    auto out = Curl({"-x", "https://" + Proxy(), "--proxy-cacert", pki_.ca.cert_path, "--proxytunnel", "--proxy-user",
                     "carol:pw", url});
    EXPECT_NE(out.out.find("GET /t HTTP/1.1"), std::string::npos) << out.out;
    // A plain client on the TLS port fails its handshake, logged as such.
    auto plain = Curl({"-x", "http://" + Proxy(), "--proxytunnel", url});
    // This curl carries no credentials either, so missing output alone would not tell which step
    // failed. The log line below ties the failure to the TLS handshake.
    EXPECT_EQ(plain.out.find("GET /t"), std::string::npos);
    EXPECT_TRUE(
        Logged([](const auto& l) { return l.text.find(": TLS handshake: tls: handshake: ") != std::string::npos; }));
    (void)inbound_->Close();
    inbound_.reset();
  }
}

// A request the inbound answers with 400 ends in an orderly close: the
// reply arrives, then close_notify and the end of the stream, also when
// the client sent more than the inbound read before answering.
TEST_F(TLSProxyTest, AnAnsweredRequestEndsWithCloseNotify) {
  Start("http");
  const std::string port = std::to_string(port_);
  // A command line and the phrase that program prints once it has read close_notify.
  struct Client {
    std::vector<std::string> argv;
    std::string clean_end;
  } clients[] = {
      {{"gnutls-cli", "-p", port, "--x509cafile", pki_.ca.cert_path, "--sni-hostname", "foo.test", "--verify-hostname",
        "foo.test", "127.0.0.1"},
       "- Peer has closed the GnuTLS connection"},
      {{"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "foo.test", "-CAfile", pki_.ca.cert_path,
        "-quiet", "-state"},
       "SSL3 alert read:warning:close notify"},
  };
  for (const auto& c : clients) {
    ASSERT_TRUE(tlstest::HaveProgram(c.argv[0])) << c.argv[0] << " is not installed (scripts/setup.sh)";
    // The 48 KiB case is 49152 bytes, three full TLS records of 16384. Closing a TCP socket with
    // unread input can send a reset that destroys the reply on its way, so this size shows whether
    // the rest is dealt with before the close.
    for (size_t more : {size_t{0}, size_t{48 * 1024}}) {
      SCOPED_TRACE(c.argv[0] + " with " + std::to_string(more) + " more bytes");
      tlstest::Peer client(c.argv);
      ASSERT_TRUE(client.Send("NOT-HTTP\r\n" + std::string(more, 'x')));
      EXPECT_EQ(client.Wait(), 0) << client.output();
      const std::string& out = client.output();
      EXPECT_NE(out.find("HTTP/1.1 400 Bad Request"), std::string::npos) << out;
      EXPECT_NE(out.find(c.clean_end), std::string::npos) << out;
      // On Linux 104 is ECONNRESET, the number openssl prints for a reset connection.
      for (const char* abnormal : {"abnormally", "unexpected eof", "errno=104", "reset"})
        EXPECT_EQ(out.find(abnormal), std::string::npos) << abnormal << " in " << out;
    }
  }
}

TEST_F(TLSProxyTest, HTTPOutboundThroughTheTLSInbound) {
  proxytest::EchoServer echo;
  Start("http");
  option::HTTPOutboundOptions options;
  options.server = "127.0.0.1";
  options.server_port = port_;
  options.username = "carol";
  options.password = "pw";
  option::OutboundTLSOptions tls;
  tls.enabled = true;
  tls.certificate = {pki_.ca.pem.certificate};
  options.tls = tls;
  auto outbound = http::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
  ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
  auto got = proxytest::RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await (*outbound)->DialContext(Context::Background(), "tcp", echo.addr());
    if (!conn) co_return conn.error();
    // 14 is the length of "hello over tls", the number of echoed bytes to wait for.
    co_return co_await tlstest::Exchange(**conn, "hello over tls", 14);
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "hello over tls");

  // The same outbound refuses a proxy whose certificate it cannot trust.
  tls.certificate = {pki_.other_ca.pem.certificate};
  options.tls = tls;
  auto untrusting = http::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
  // Creation succeeds even with the wrong CA, since the proxy's certificate is only seen during
  // the handshake. The refusal therefore comes from the dial.
  ASSERT_TRUE(untrusting.ok());
  auto refused = proxytest::RunResult(
      io_, [&]() { return (*untrusting)->DialContext(Context::Background(), "tcp", echo.addr()); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "verify certificate: unable to get local issuer certificate");
}

}  // namespace
}  // namespace quorlane
