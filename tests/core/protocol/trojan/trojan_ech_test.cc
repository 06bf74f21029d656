// Trojan over TLS with Encrypted Client Hello between our outbound and our
// inbound: 10 MB echoed intact with the standard and the fingerprinted
// client, the inbound seeing the inner name, and an outbound holding a
// stale configuration taking the inbound's and succeeding on its retry.
#include <gtest/gtest.h>

#include "core/protocol/trojan/inbound.h"
#include "core/protocol/trojan/outbound.h"
#include "tests/core/common/tls/ech_keys.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"

namespace quorlane::trojanechtest {
namespace {

using proxytest::RunResult;
using tlsengine::Bytes;

class TrojanECHTest : public proxytest::InboundFixture {
 protected:
  void SetUp() override {
    // Valid for the inner name and the public name, which a client checks
    // when its hello could not be opened.
    leaf_ = pki_.Issue("ech-leaf", pki_.ca, {"foo.test", "public.test"},
                       std::chrono::system_clock::now() - std::chrono::hours(1),
                       std::chrono::system_clock::now() + std::chrono::hours(24), false);
    option::TrojanInboundOptions in;
    ListenOn(in);
    in.users = {{"ann", "p@ss"}};
    in.tls = option::InboundTLSOptions{};
    in.tls->enabled = true;
    in.tls->certificate_path = leaf_.cert_path;
    in.tls->key_path = leaf_.key_path;
    in.tls->ech = option::InboundECHOptions{};
    in.tls->ech->enabled = true;
    in.tls->ech->key = {key_.keys_pem};
    StartInbound(trojan::NewInbound(Context::Background(), router_, logger_, "trojan-in", in));
  }

  std::shared_ptr<adapter::Outbound> Outbound(const Bytes& list, const std::string& fingerprint) {
    option::TrojanOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port_;
    options.password = "p@ss";
    option::OutboundTLSOptions t;
    t.enabled = true;
    t.server_name = "foo.test";
    t.certificate = {pki_.ca.pem.certificate};
    if (!fingerprint.empty()) t.utls = option::OutboundUTLSOptions{true, fingerprint};
    t.ech = option::OutboundECHOptions{};
    t.ech->enabled = true;
    t.ech->config = {tlsengine::EncodePem("ECH CONFIGS", list)};
    options.tls = t;
    auto out = trojan::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }

  // Echoes `data` through `outbound`, the upload going out while the echo
  // comes back.
  Result<std::string> Echo(adapter::Outbound& outbound, const std::string& data) {
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto out = co_await tlstest::Exchange(**conn, data, data.size());
      (void)(*conn)->Close();
      co_return out;
    });
  }

  tlstest::Pki pki_;
  tlstest::Issued leaf_;
  tlstest::EchKey key_ = tlstest::MakeEchKey(1);
  proxytest::EchoServer echo_;
};

TEST_F(TrojanECHTest, TenMegabytesWithTheStandardAndFingerprintedClients) {
  const std::string data = nettest::Pattern(10 * 1024 * 1024, 17);
  for (const char* fingerprint : {"", "chrome", "firefox"}) {
    SCOPED_TRACE(*fingerprint ? fingerprint : "standard");
    auto outbound = Outbound(key_.list, fingerprint);
    ASSERT_TRUE(outbound);
    auto got = Echo(*outbound, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
  }
  EXPECT_TRUE(Logged([](const testing::CaptureLogger::Line& line) {
    return line.text.find("ECH accepted for server name foo.test") != std::string::npos;
  }));
}

TEST_F(TrojanECHTest, StaleConfigurationIsReplacedOnTheRetry) {
  auto outbound = Outbound(tlstest::MakeEchKey(1).list, "");
  ASSERT_TRUE(outbound);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto got = Echo(*outbound, "hello");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, "hello");
  }
}

}  // namespace
}  // namespace quorlane::trojanechtest
