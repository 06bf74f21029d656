// The HTTP and mixed inbounds over TLS, driven by curl with an HTTPS proxy
// URL, and the HTTP outbound through such an inbound.
#include <gtest/gtest.h>

#include "core/protocol/http/outbound.h"
#include "core/protocol/mixed/inbound.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"

namespace quorlane {
namespace {

class TLSProxyTest : public proxytest::InboundFixture {
 protected:
  void Start(const std::string& type) {
    option::HTTPMixedInboundOptions options;
    ListenOn(options);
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
  for (std::string type : {"http", "mixed"}) {
    SCOPED_TRACE(type);
    Start(type);
    std::string url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/t";
    auto out = Curl({"-x", "https://" + Proxy(), "--proxy-cacert", pki_.ca.cert_path, "--proxytunnel", "--proxy-user",
                     "carol:pw", url});
    EXPECT_NE(out.out.find("GET /t HTTP/1.1"), std::string::npos) << out.out;
    // A plain client on the TLS port fails its handshake, logged as such.
    auto plain = Curl({"-x", "http://" + Proxy(), "--proxytunnel", url});
    EXPECT_EQ(plain.out.find("GET /t"), std::string::npos);
    EXPECT_TRUE(
        Logged([](const auto& l) { return l.text.find(": TLS handshake: tls: handshake: ") != std::string::npos; }));
    (void)inbound_->Close();
    inbound_.reset();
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
    co_return co_await tlstest::Exchange(**conn, "hello over tls", 14);
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "hello over tls");

  // The same outbound refuses a proxy whose certificate it cannot trust.
  tls.certificate = {pki_.other_ca.pem.certificate};
  options.tls = tls;
  auto untrusting = http::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
  ASSERT_TRUE(untrusting.ok());
  auto refused = proxytest::RunResult(
      io_, [&]() { return (*untrusting)->DialContext(Context::Background(), "tcp", echo.addr()); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "verify certificate: unable to get local issuer certificate");
}

}  // namespace
}  // namespace quorlane
