// The Trojan outbound with a fingerprinted TLS client carries 10 MB intact
// to an echo through our own inbound (standard TLS), Debian's trojan
// (OpenSSL), v2ray's Trojan inbound (Go's TLS) and nginx's TLS (a front
// relaying in the clear to a Trojan inbound without TLS).
#include <gtest/gtest.h>

#include "core/protocol/trojan/inbound.h"
#include "core/protocol/trojan/outbound.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/trojan/trojan_peers.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

// Sends `data` in chunks, each echoed back before the next goes, and
// returns what came back.
network::Task<Result<std::string>> EchoInChunks(network::Conn& conn, const std::string& data) {
  // Two reads at least are needed per chunk, as the buffer below holds 64 KiB; 10 MiB makes 80
  // chunks.
  constexpr size_t kChunk = 128 * 1024;
  std::string got;
  got.reserve(data.size());
  std::vector<std::byte> buf(64 * 1024);
  for (size_t at = 0; at < data.size(); at += kChunk) {
    const size_t n = std::min(kChunk, data.size() - at);
    if (Error err = co_await conn.Write(std::as_bytes(std::span(data.data() + at, n)))) co_return err;
    // `got` counts from the start of the data, not of the chunk: for the second chunk `at` and `n`
    // are both 131072, so reading goes on until 262144 bytes are back. No more than one chunk is
    // ever under way.
    while (got.size() < at + n) {
      auto r = co_await conn.Read(buf);
      if (!r) co_return r.error();
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
  }
  co_return got;
}

class TrojanUTLSTest : public proxytest::InboundFixture {
 protected:
  // Differs between calls only in port and fingerprint. Returns null after a recorded failure, so
  // callers assert before use.
  std::shared_ptr<adapter::Outbound> Outbound(uint16_t port, const std::string& fingerprint) {
    option::TrojanOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port;
    options.password = "p@ss";
    option::OutboundTLSOptions t;
    t.enabled = true;
    t.server_name = "foo.test";
    t.certificate = {pki_.ca.pem.certificate};
    // The name picks the client hello to imitate; certificate and server name stay the same for
    // every fingerprint.
    t.utls = option::OutboundUTLSOptions{true, fingerprint};
    options.tls = t;
    auto out = trojan::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }
  void ExpectTenMegabytes(adapter::Outbound& outbound) {
    const std::string data = nettest::Pattern(10 * 1024 * 1024, 11);
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto out = co_await EchoInChunks(**conn, data);
      (void)(*conn)->Close();
      co_return out;
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
  }

  tlstest::Pki pki_;
  proxytest::EchoServer echo_;
};

TEST_F(TrojanUTLSTest, TenMegabytesThroughEachServer) {
  option::TrojanInboundOptions ours;
  ListenOn(ours);
  ours.users = {{"ann", "p@ss"}};
  ours.tls = option::InboundTLSOptions{};
  ours.tls->enabled = true;
  ours.tls->certificate_path = pki_.leaf.cert_path;
  ours.tls->key_path = pki_.leaf.key_path;
  StartInbound(trojan::NewInbound(Context::Background(), router_, logger_, "trojan-in", ours));
  // The place where Debian's trojan is told to send what is not Trojan. It is declared before
  // `servers`, so it outlives that process.
  proxytest::EchoServer fallback(true);
  struct Server {
    const char* name;
    uint16_t port;
    proxytest::Peer peer;
  };
  // The inbound behind nginx has no TLS, because nginx ends it. The fixture already holds "ours",
  // so this one is created and started by hand, and its port is chosen beforehand because nginx's
  // config needs it.
  option::TrojanInboundOptions plain;
  plain.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
  plain.listen_port = proxytest::FreePort();
  plain.users = {{"ann", "p@ss"}};
  auto behind_nginx = trojan::NewInbound(Context::Background(), router_, logger_, "trojan-plain", plain);
  ASSERT_TRUE(behind_nginx.ok()) << behind_nginx.error().Text();
  // Start returns an Error, which is false on success.
  ASSERT_FALSE((*behind_nginx)->Start(adapter::StartStage::kStart));
  // Closes the inbound on every way out, a failed ASSERT included. Being declared before
  // `servers`, it runs after the peers are destroyed.
  struct ClosePlain {
    std::shared_ptr<adapter::Inbound> inbound;
    ~ClosePlain() { (void)inbound->Close(); }
  } close_plain{*behind_nginx};
  std::vector<Server> servers;
  // Our own entry has a port and an empty peer; the others have port 0 until the loop copies it
  // from the peer.
  servers.push_back({"ours", port_, {}});
  servers.push_back({"trojan", 0, trojantest::StartTrojanServer(pki_, "p@ss", fallback.port())});
  servers.push_back({"v2ray", 0, trojantest::StartV2RayServer(pki_, "p@ss")});
  servers.push_back({"nginx", 0, trojantest::StartNginxTLSFront(pki_, plain.listen_port)});
  for (auto& s : servers) {
    // A peer that did not start tests false, so the port stays 0 and the next check stops the test
    // with the server's name.
    if (s.peer) s.port = s.peer.port;
    ASSERT_NE(s.port, 0) << s.name << " did not start";
    // Four servers and three fingerprints make twelve rounds, each over a new outbound.
    for (const char* fingerprint : {"chrome", "firefox", "randomized"}) {
      SCOPED_TRACE(std::string(s.name) + " " + fingerprint);
      auto outbound = Outbound(s.port, fingerprint);
      ASSERT_TRUE(outbound);
      ExpectTenMegabytes(*outbound);
    }
  }
}

}  // namespace
}  // namespace quorlane
