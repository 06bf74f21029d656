// The Shadowsocks inbounds' deadline over the salt and request header,
// AEAD and 2022: silent clients, a bare salt and a drip are closed when it
// passes; a stream past its header is not.
#include <gtest/gtest.h>

#include "core/protocol/shadowsocks/inbound.h"
#include "core/protocol/shadowsocks/outbound.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/stalled_client.h"

namespace quorlane {
namespace {

using namespace std::chrono_literals;
using proxytest::RunResult;

using proxytest::kDeadline;

// One inbound setup; the same method and password also configure the outbound in the second test,
// so both ends derive the same key.
struct Server {
  const char* method;
  const char* password;
};
// The 2022 method takes a base64 key as its password, while the two AEAD methods take free text.
const Server kServers[] = {{"aes-128-gcm", "p@ss"},
                           {"chacha20-ietf-poly1305", "p@ss"},
                           {"2022-blake3-aes-128-gcm", "MDEyMzQ1Njc4OWFiY2RlZg=="}};

class ShadowsocksHandshakeTest : public proxytest::InboundFixture {
 protected:
  // Runs once per method and overwrites the fixture's inbound, so each loop closes and drops
  // inbound_ before the next call.
  void StartOurs(const Server& server) {
    option::ShadowsocksInboundOptions options;
    ListenOn(options);
    options.method = server.method;
    options.password = server.password;
    auto inbound = shadowsocks::NewInbound(Context::Background(), router_, logger_, "ss-in", options);
    ASSERT_TRUE(inbound.ok()) << inbound.error().Text();
    // Set between creation and start, so even the first client accepted is held to kDeadline. The
    // cast is needed because the setter belongs to InboundBase and not to the general inbound
    // type.
    std::dynamic_pointer_cast<shadowsocks::InboundBase>(*inbound)->SetHandshakeTimeout(kDeadline);
    StartInbound(inbound);
  }

  network::Task<Result<network::ConnPtr>> Connect() {
    auto tcp = co_await network::DialTcp(Context::Background(), tlstest::Loopback(port_));
    if (!tcp) co_return tcp.error();
    co_return network::ConnPtr(*tcp);
  }

  proxytest::EchoServer echo_;
};

TEST_F(ShadowsocksHandshakeTest, StalledHeadersAreClosedAtTheDeadline) {
  // Bytes that look like a salt and a sealed chunk until the server has
  // enough of them to try its key; dripped, that takes over 5 s.
  const std::string salt = nettest::Pattern(32, 9);
  struct Case {
    const char* name;
    std::string head;
    std::string drip;
  };
  const Case cases[] = {
      {"silent", "", ""},
      {"bare salt", salt, ""},
      {"a byte at a time", "", nettest::Pattern(64, 4)},
  };
  for (const auto& server : kServers) {
    SCOPED_TRACE(server.method);
    StartOurs(server);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The helper gets a callable and not a connection, so it opens the client's connection
      // itself for each case.
      proxytest::ExpectClosedAtDeadline(io_, [&] { return Connect(); }, c.head, c.drip, kDeadline);
    }
    (void)inbound_->Close();
    inbound_.reset();
  }
  // Three methods times three cases make nine clients. None of them sent a valid request header,
  // so the router must have seen no connection at all.
  EXPECT_TRUE(router_->Routed().empty());
}

TEST_F(ShadowsocksHandshakeTest, StreamPastTheHeaderOutlivesTheDeadline) {
  for (const auto& server : kServers) {
    SCOPED_TRACE(server.method);
    StartOurs(server);
    option::ShadowsocksOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port_;
    options.method = server.method;
    options.password = server.password;
    auto outbound = shadowsocks::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    // Capturing by reference works because RunResult hands back the finished result while these
    // locals are still alive.
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await (*outbound)->DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto out = co_await proxytest::EchoAcrossDeadline(**conn, kDeadline);
      (void)(*conn)->Close();
      co_return out;
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Both halves must come back. Losing the second would mean the header's deadline still applied
    // to a stream that had already passed it.
    EXPECT_EQ(*got, "before|after");
    (void)inbound_->Close();
    inbound_.reset();
  }
}

}  // namespace
}  // namespace quorlane
