// The Trojan inbound's deadline over the request header, over TLS and
// plain TCP: clients that stall anywhere in the header are closed when it
// passes; streams, UDP flows and fallbacks past the header are not.
#include <gtest/gtest.h>

#include "core/protocol/trojan/inbound.h"
#include "core/protocol/trojan/outbound.h"
#include "core/protocol/trojan/wire/codec.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/stalled_client.h"
#include "tests/core/protocol/trojan/trojan_peers.h"

namespace quorlane {
namespace {

using namespace std::chrono_literals;
using proxytest::RunResult;

using proxytest::kDeadline;

// Runs a Trojan inbound with a shortened header deadline and checks both sides of that limit, each
// time over TLS and over plain TCP. StartOurs must run before Connect or Outbound, which dial the
// port it opened. Connect yields a bare connection for hand-written header bytes, while Outbound
// speaks the protocol properly. The router's record and the echoed text then tell whether a
// connection ended in the header or got past it.
class TrojanHandshakeTest : public proxytest::InboundFixture {
 protected:
  // Our inbound with user "ann" (password "secret"); bad requests go to
  // the echo server.
  void StartOurs(bool tls) {
    option::TrojanInboundOptions options;
    ListenOn(options);
    options.users = {{"ann", "secret"}};
    options.fallback = option::ServerOptions{"127.0.0.1", echo_.port()};
    if (tls) {
      option::InboundTLSOptions t;
      t.enabled = true;
      t.certificate_path = pki_.leaf.cert_path;
      t.key_path = pki_.leaf.key_path;
      options.tls = t;
    }
    auto inbound = trojan::NewInbound(Context::Background(), router_, logger_, "trojan-in", options);
    // ASSERT_TRUE returns from this helper only, and it requires a function returning void.
    ASSERT_TRUE(inbound.ok()) << inbound.error().Text();
    // The factory returns a base pointer, hence the cast. The deadline is set before StartInbound
    // so that the first connection already falls under it.
    std::dynamic_pointer_cast<trojan::Inbound>(*inbound)->SetHandshakeTimeout(kDeadline);
    StartInbound(inbound);
  }
  option::OutboundTLSOptions ClientTLS() {
    option::OutboundTLSOptions t;
    t.enabled = true;
    // The dial goes to a loopback address, so the name for the certificate check has to be given
    // here.
    t.server_name = "foo.test";
    t.certificate = {pki_.ca.pem.certificate};
    return t;
  }
  // A connection to the inbound, past the TLS handshake when `tls`.
  network::Task<Result<network::ConnPtr>> Connect(bool tls) {
    auto tcp = co_await network::DialTcp(Context::Background(), tlstest::Loopback(port_));
    if (!tcp) co_return tcp.error();
    // Without TLS the TCP connection itself is returned, so callers handle both kinds alike.
    if (!tls) co_return network::ConnPtr(*tcp);
    auto config = tls::NewClientWithOptions({Context::Background(), nullptr, "", ClientTLS(), false});
    if (!config) co_return config.error();
    auto conn = co_await tls::ClientHandshake(Context::Background(), *tcp, **config);
    if (!conn) co_return conn.error();
    co_return network::ConnPtr(*conn);
  }
  std::shared_ptr<adapter::Outbound> Outbound(bool tls) {
    option::TrojanOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port_;
    options.password = "secret";
    if (tls) options.tls = ClientTLS();
    auto out = trojan::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    // A function with a return value cannot use ASSERT_TRUE. A failure is recorded here, and the
    // null pointer stops the caller at its own check.
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }

  tlstest::Pki pki_;
  proxytest::EchoServer echo_;
  trojantest::UdpEcho udp_echo_;
};

TEST_F(TrojanHandshakeTest, StalledRequestsAreClosedAtTheDeadline) {
  auto key_bytes = trojan::Key("secret");
  // The key is an array of bytes, so its length is passed along instead of relying on a
  // terminator.
  const std::string key(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
  // A domain address of 200 bytes, dripped: 30 s at the drip's pace.
  const std::string address = std::string("\x03\xc8", 2) + std::string(200, 'a') + std::string("\x00\x50\r\n", 4);
  // The head is sent at once, the drip byte by byte after it.
  struct Case {
    const char* name;
    std::string head;
    std::string drip;
  };
  // Each case stops further into the header. The last never falls silent: its address is 206
  // bytes, namely type 3, length 0xc8 = 200, 200 name bytes, port 0x0050 = 80 and CRLF. At 30 s
  // for the whole, a byte comes about every 0.15 s, so a timer restarted by each read would keep
  // the client alive; the deadline must cover the header as a whole.
  const Case cases[] = {
      {"silent", "", ""},
      {"key and CRLF", key + "\r\n", ""},
      {"key, CRLF and command", key + "\r\n\x01", ""},
      {"address a byte at a time", key + "\r\n\x01", address},
  };
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    StartOurs(tls);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      proxytest::ExpectClosedAtDeadline(io_, [&] { return Connect(tls); }, c.head, c.drip, kDeadline);
    }
    (void)inbound_->Close();
    inbound_.reset();
  }
  // No case completes a header, so nothing may have reached the router from either inbound.
  EXPECT_TRUE(router_->Routed().empty());
}

TEST_F(TrojanHandshakeTest, TrafficPastTheHeaderOutlivesTheDeadline) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    StartOurs(tls);
    auto outbound = Outbound(tls);
    ASSERT_TRUE(outbound);
    // One coroutine runs the stream, the fallback and the UDP flow in turn and appends what each
    // echoes, so the final string names the part that broke.
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      std::string out;
      auto stream = co_await outbound->DialContext(Context::Background(), "tcp", echo_.addr());
      if (!stream) co_return stream.error();
      auto echoed = co_await proxytest::EchoAcrossDeadline(**stream, kDeadline);
      (void)(*stream)->Close();
      if (!echoed) co_return echoed.error();
      out += *echoed + " ";
      // Not a Trojan request: it goes to the fallback, the echo server.
      auto fallback = co_await Connect(tls);
      if (!fallback) co_return fallback.error();
      echoed = co_await proxytest::EchoAcrossDeadline(**fallback, kDeadline);
      (void)(*fallback)->Close();
      if (!echoed) co_return echoed.error();
      out += *echoed + " ";
      auto flow = co_await outbound->ListenPacket(Context::Background(), udp_echo_.addr());
      if (!flow) co_return flow.error();
      // Packets need their own two rounds, as EchoAcrossDeadline works on a stream.
      for (const char* round : {"before|", "after"}) {
        auto p = co_await trojantest::EchoPacket(**flow, udp_echo_.addr(), round);
        if (!p) co_return p.error();
        out += *p;
        // Only the first round is followed by the pause. Twice the deadline passes before "after"
        // is sent, so a timer left running from the header would have closed the flow by then.
        if (*p == "before|") co_await network::Sleep(2 * kDeadline);
      }
      (void)(*flow)->Close();
      co_return out;
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // One "before|after" each for stream, fallback and UDP flow, in that order.
    EXPECT_EQ(*got, "before|after before|after before|after");
    (void)inbound_->Close();
    // Dropped so that the plain TCP pass starts an inbound of its own.
    inbound_.reset();
  }
}

}  // namespace
}  // namespace quorlane
