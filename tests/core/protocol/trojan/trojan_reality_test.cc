// Trojan over REALITY between our outbound and our inbound, with Debian's
// nginx as the borrowed handshake server: 10 MB echoed intact with the
// chrome, firefox and safari hellos, while the site sees no request.
#include <gtest/gtest.h>

#include <fstream>

#include "core/protocol/trojan/inbound.h"
#include "core/protocol/trojan/outbound.h"
#include "tests/core/common/tls/nginx_peer.h"
#include "tests/core/protocol/inbound_fixture.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

// RFC 7748's example key pair (Alice).
constexpr const char* kTrojanRealityPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo";
// The public half goes to the outbound and the private half to the inbound. They must stay a pair,
// or the two ends cannot authenticate each other.
constexpr const char* kTrojanRealityPublic = "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo";

// Runs one REALITY inbound and dials it with a new outbound for each browser fingerprint, echoing
// the same data through every one. The key pair, short id, server name and password have to agree
// between Outbound and the inbound options in the test. ListenOn must come before Outbound, which
// reads port_.
class TrojanRealityTest : public proxytest::InboundFixture {
 protected:
  std::shared_ptr<adapter::Outbound> Outbound(const std::string& fingerprint) {
    option::TrojanOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port_;
    options.password = "p@ss";
    option::OutboundTLSOptions t;
    t.enabled = true;
    t.server_name = "foo.test";
    // The fingerprint selects which browser's ClientHello is imitated, and is the only setting
    // that changes between passes.
    t.utls = option::OutboundUTLSOptions{true, fingerprint};
    // "5e" must be in the inbound's short_id list. No CA is configured, as REALITY authenticates
    // the server through the key.
    t.reality = option::OutboundRealityOptions{true, kTrojanRealityPublic, "5e"};
    options.tls = t;
    auto out = trojan::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }

  tlstest::Pki pki_;
  tlstest::TempDir dir_;
  proxytest::EchoServer echo_;
};

TEST_F(TrojanRealityTest, TenMegabytesWithBrowserHellos) {
  tlstest::BorrowedSite site = tlstest::StartBorrowedSite(dir_, pki_);
  // A machine without nginx skips the test, but an nginx that is present and does not start fails
  // it.
  if (!site.nginx) GTEST_SKIP() << "nginx is not installed";
  ASSERT_NE(site.port, 0) << "nginx did not start";
  option::TrojanInboundOptions in;
  ListenOn(in);
  in.users = {{"ann", "p@ss"}};
  in.tls = option::InboundTLSOptions{};
  in.tls->enabled = true;
  in.tls->server_name = "foo.test";
  in.tls->reality.emplace();
  in.tls->reality->enabled = true;
  // The inbound takes its handshake from this site, so the site must be listening before clients
  // connect.
  in.tls->reality->handshake.server = "127.0.0.1";
  in.tls->reality->handshake.server_port = site.port;
  in.tls->reality->private_key = kTrojanRealityPrivate;
  in.tls->reality->short_id = {"5e"};
  StartInbound(trojan::NewInbound(Context::Background(), router_, logger_, "trojan-in", in));

  const std::string data = nettest::Pattern(10 * 1024 * 1024, 13);
  for (const char* fingerprint : {"chrome", "firefox", "safari"}) {
    SCOPED_TRACE(fingerprint);
    auto outbound = Outbound(fingerprint);
    ASSERT_TRUE(outbound);
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound->DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      // The whole upload goes out while the echo comes back.
      auto send = [&]() -> network::Task<Error> { co_return co_await (*conn)->Write(std::as_bytes(std::span(data))); };
      auto receive = [&]() -> network::Task<Result<std::string>> {
        std::string back;
        std::vector<std::byte> buf(64 * 1024);
        // A read may return less than the buffer holds, so the loop counts bytes. For 10485760
        // bytes and a 64 KiB buffer that is at least 160 reads.
        while (back.size() < data.size()) {
          auto n = co_await (*conn)->Read(buf);
          if (!n) co_return n.error();
          back.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_return back;
      };
      using namespace boost::asio::experimental::awaitable_operators;
      // Both run at once because the echo returns data while the upload is still going; writing
      // everything first could stall once the buffers fill with unread answers. Failures come back
      // as values, not exceptions, so neither side cancels the other.
      auto [sent, back] = co_await (send() && receive());
      (void)(*conn)->Close();
      // An Error is true when it holds a failure, so a failed upload is reported ahead of whatever
      // was received.
      if (sent) co_return sent;
      co_return back;
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Comparing sizes first gives a readable failure for a short echo; the content check then
    // avoids printing megabytes.
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
  }
  // Nginx writes a line for each request it serves, so an empty log means the site lent only its
  // handshake.
  std::ifstream log(site.access_log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), "");
}

}  // namespace
}  // namespace quorlane
