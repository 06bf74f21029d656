// The VMess inbound: Debian's v2ray as a client over TCP and TLS for each
// payload security and the legacy alter-ID header (10 MB each way, and a
// UDP echo), our outbound against it, and its refusals: a replayed
// request, a clock more than 120 s off (both ends reading the core's time
// service), a legacy header for a user without alter IDs, and a first
// read shorter than any request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/protocol/mixed/socks_inbound.h"
#include "core/protocol/socks/outbound.h"
#include "core/protocol/vmess/inbound.h"
#include "core/protocol/vmess/outbound.h"
#include "tests/core/protocol/clock_at.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/trojan/trojan_peers.h"
#include "tests/core/protocol/vmess/vmess_peers.h"

namespace quorlane {
namespace {

using proxytest::ClockAt;
using proxytest::RunResult;
using trojantest::EchoPacket;
using vmesstest::kId;

uint64_t UnixNow() { return vmess::SystemUnixNow(); }


// Sends `bytes` on a fresh TCP connection to `port` and waits up to two
// seconds for the server to close it.
void SendRaw(uint16_t port, std::span<const std::byte> bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  for (int i = 0; i < 20; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[256];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
}

class VMessInboundTest : public proxytest::InboundFixture {
 protected:
  void StartOurs(bool tls, int64_t alter_id = 0, const Context& ctx = Context::Background(),
                 std::string name = "ann") {
    if (inbound_) (void)inbound_->Close();
    option::VMessInboundOptions options;
    ListenOn(options);
    options.users = {{std::move(name), kId, alter_id}};
    if (tls) {
      option::InboundTLSOptions t;
      t.enabled = true;
      t.certificate_path = pki_.leaf.cert_path;
      t.key_path = pki_.leaf.key_path;
      options.tls = t;
    }
    StartInbound(vmess::NewInbound(ctx, router_, logger_, "vmess-in", options));
  }
  std::shared_ptr<adapter::Outbound> OurOutbound(const std::string& security, int64_t alter_id, bool tls,
                                                 const Context& ctx = Context::Background(), bool padding = false,
                                                 bool auth_length = false) {
    option::VMessOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port_;
    options.uuid = kId;
    options.security = security;
    options.alter_id = alter_id;
    options.global_padding = padding;
    options.authenticated_length = auth_length;
    if (tls) {
      option::OutboundTLSOptions t;
      t.enabled = true;
      t.server_name = "foo.test";
      t.certificate = {pki_.ca.pem.certificate};
      options.tls = t;
    }
    auto out = vmess::NewOutbound(ctx, nullptr, logger_, "proxy", options);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }
  Result<std::string> StreamEcho(adapter::Outbound& outbound, const std::string& data) {
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto out = co_await vmesstest::Echo(**conn, data);
      (void)(*conn)->Close();
      co_return out;
    });
  }
  void ExpectStreamEcho(adapter::Outbound& outbound, size_t size) {
    std::string data = nettest::Pattern(size, 9);
    auto got = StreamEcho(outbound, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data) << "echo differs";
  }
  void ExpectPacketEcho(adapter::Outbound& outbound) {
    auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.ListenPacket(Context::Background(), udp_echo_.addr());
      if (!conn) co_return conn.error();
      auto first = co_await EchoPacket(**conn, udp_echo_.addr(), "ping one");
      if (!first) co_return first;
      auto second = co_await EchoPacket(**conn, udp_echo_.addr(), std::string(1400, 'u'));
      (void)(*conn)->Close();
      if (!second) co_return second;
      co_return *first + "|" + std::to_string(second->size());
    });
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    EXPECT_EQ(*echoed, "ping one|1400");
  }
  // Waits for a "process connection from" line that ends in `reason`.
  bool Refused(const std::string& reason) {
    return Logged([&](const auto& l) {
      return l.text.starts_with("process connection from ") && l.text.ends_with(": " + reason);
    });
  }

  tlstest::Pki pki_;
  tlstest::TempDir dir_;
  proxytest::EchoServer echo_;
  trojantest::UdpEcho udp_echo_;
};

TEST_F(VMessInboundTest, V2RayClientThroughOurInbound) {
  struct Case {
    const char* security;
    int alter_id;
    bool tls;
    bool udp;
  } cases[] = {
      {"aes-128-gcm", 0, false, true}, {"chacha20-poly1305", 0, false, false}, {"none", 0, false, true},
      {"auto", 0, false, false},       {"zero", 0, false, false},              {"aes-128-gcm", 4, false, true},
      {"none", 4, false, false},       {"aes-128-gcm", 0, true, true},         {"chacha20-poly1305", 0, true, false},
      {"none", 0, true, false},        {"auto", 0, true, false},               {"aes-128-gcm", 4, true, false},
  };
  std::string data = nettest::Pattern(10 << 20, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + " alter " + std::to_string(c.alter_id) + (c.tls ? " tls" : " tcp"));
    StartOurs(c.tls, 4);
    auto peer = vmesstest::StartV2RayClient(dir_, port_, c.security, c.alter_id, c.tls);
    ASSERT_TRUE(peer) << "v2ray did not start";
    option::SOCKSOutboundOptions socks_options;
    socks_options.server = "127.0.0.1";
    socks_options.server_port = peer.port;
    auto client = socks::NewOutbound(Context::Background(), nullptr, logger_, "socks", socks_options);
    ASSERT_TRUE(client.ok());
    auto got = StreamEcho(**client, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data) << "echo differs";
    if (c.udp) ExpectPacketEcho(**client);
  }
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[ann] inbound connection to 127.0.0.1:"); }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[ann] inbound packet connection to 127.0.0.1:"); }));
  for (const auto& m : router_->Routed()) {
    EXPECT_EQ(m.Identity().inbound, "vmess-in");
    EXPECT_EQ(m.Identity().inbound_type, "vmess");
    EXPECT_EQ(m.Identity().user, "ann");
  }
}

TEST_F(VMessInboundTest, OurOutboundThroughOurInbound) {
  struct Case {
    const char* security;
    int alter_id;
    bool tls;
    bool padding;
    bool auth_length;
  } cases[] = {
      {"aes-128-gcm", 0, false, false, false}, {"chacha20-poly1305", 0, false, true, true},
      {"aes-128-gcm", 0, false, true, true},   {"none", 0, false, true, false},
      {"zero", 0, false, false, false},        {"auto", 0, true, false, false},
      {"aes-128-gcm", 4, false, true, false},  {"chacha20-poly1305", 4, true, false, true},
      {"aes-128-cfb", 0, false, false, false}, {"aes-128-cfb", 4, false, false, false},
      {"aes-128-cfb", 0, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + " alter " + std::to_string(c.alter_id) + (c.tls ? " tls" : " tcp") +
                 (c.padding ? " padded" : "") + (c.auth_length ? " auth-length" : ""));
    // A user without a name is shown by number.
    StartOurs(c.tls, 4, Context::Background(), "");
    auto outbound = OurOutbound(c.security, c.alter_id, c.tls, Context::Background(), c.padding, c.auth_length);
    ASSERT_TRUE(outbound);
    ExpectStreamEcho(*outbound, 1 << 20);
    ExpectPacketEcho(*outbound);
  }
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[0] inbound connection to 127.0.0.1:"); }));
  for (const auto& m : router_->Routed()) EXPECT_EQ(m.Identity().user, "");
}

// Writes `data` through `conn`, ends its write side and reads until the
// end: what an echo that closes at the end of its input sends back.
network::Task<Result<std::string>> VMessHalfClosedEcho(network::Conn& conn, const std::string& data) {
  if (Error err = co_await conn.Write(std::as_bytes(std::span(data)))) co_return err;
  if (Error err = conn.CloseWrite()) co_return err;
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::string got;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return got;
      co_return n.error();
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Relays that seal and open in the copier, as a gateway's users reach it:
// a SOCKS port whose connections leave through our outbound, to our
// inbound, to the echo; and v2ray's client, which ends its stream with an
// end chunk and keeps the connection, to our inbound. Bulk arrives whole,
// and the end of the client's input reaches the echo, whose answer ends.
TEST_F(VMessInboundTest, RelaysCarryBulkAndTheEndOfInput) {
  std::string data = nettest::Pattern(4 << 20, 9);
  auto through = [&](adapter::Outbound& client) {
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await client.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto out = co_await VMessHalfClosedEcho(**conn, data);
      (void)(*conn)->Close();
      co_return out;
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data) << "echo differs";
  };
  auto socks_client = [&](uint16_t port) {
    option::SOCKSOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port;
    auto made = socks::NewOutbound(Context::Background(), nullptr, logger_, "socks", options);
    EXPECT_TRUE(made.ok());
    return made.ok() ? *made : nullptr;
  };
  for (const char* security : {"aes-128-gcm", "chacha20-poly1305"}) {
    SCOPED_TRACE(security);
    StartOurs(false);
    // Our outbound behind a SOCKS port of ours.
    auto outbound = OurOutbound(security, 0, false);
    ASSERT_TRUE(outbound);
    auto relay_router = std::make_shared<proxytest::DirectRouter>(outbound);
    option::SocksInboundOptions relay_options;
    relay_options.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
    relay_options.listen_port = proxytest::FreePort();
    auto relay = socks::NewInbound(Context::Background(), relay_router, logger_, "relay", relay_options);
    ASSERT_TRUE(relay.ok()) << relay.error().Text();
    ASSERT_FALSE((*relay)->Start(adapter::StartStage::kStart));
    auto ours = socks_client(relay_options.listen_port);
    ASSERT_TRUE(ours);
    through(*ours);
    (void)(*relay)->Close();
    // v2ray's client.
    auto peer = vmesstest::StartV2RayClient(dir_, port_, security, 0, false);
    ASSERT_TRUE(peer) << "v2ray did not start";
    auto theirs = socks_client(peer.port);
    ASSERT_TRUE(theirs);
    through(*theirs);
  }
}

// A request sent twice: the second is refused, the first was served.
TEST_F(VMessInboundTest, ReplayedRequestIsRefused) {
  StartOurs(false);
  vmess::Security security{vmess::kSecurityAes128Gcm, true};
  auto header = vmess::NewRequestHeader(vmess::kCommandTcp, echo_.addr(), security,
                                        vmess::RequestOptions(security, false, false));
  std::vector<std::byte> request(vmess::kMaxRequestHeader);
  size_t n = vmess::SealAeadRequest(header, vmess::CmdKey(vmess::ParseUuid(kId).value()), UnixNow(),
                                    vmess::RandomEntropy(), request);
  ASSERT_GT(n, 0u);
  request.resize(n);
  SendRaw(port_, request);
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[ann] inbound connection to 127.0.0.1:"); }));
  SendRaw(port_, request);
  EXPECT_TRUE(Refused("replayed request"));
}

TEST_F(VMessInboundTest, ClockSkewAndHeaderForms) {
  uint64_t now = UnixNow();
  // The inbound's time service stands 121 s ahead of the outbound's.
  StartOurs(false, 0, ClockAt(now + 121));
  auto behind = OurOutbound("aes-128-gcm", 0, false, ClockAt(now));
  ASSERT_TRUE(behind);
  EXPECT_FALSE(StreamEcho(*behind, "late").ok());
  EXPECT_TRUE(Refused("bad timestamp"));
  // An outbound reading the same time service agrees with it.
  auto agreed = OurOutbound("aes-128-gcm", 0, false, ClockAt(now + 121));
  ASSERT_TRUE(agreed);
  ExpectStreamEcho(*agreed, 1000);

  // The legacy header for a user without alter IDs matches no one.
  StartOurs(false, 0);
  auto legacy = OurOutbound("aes-128-gcm", 4, false);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(StreamEcho(*legacy, "legacy").ok());
  EXPECT_TRUE(Refused("bad request"));

  // A first read shorter than any request is refused at once.
  std::vector<std::byte> probe(20, std::byte{0x41});
  SendRaw(port_, probe);
  EXPECT_TRUE(Refused("bad header"));
}

}  // namespace
}  // namespace quorlane
