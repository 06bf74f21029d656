// The direct outbound as it is built from its options: fragmentation of its
// UDP sockets, its refusals, and what it writes and records per dial.
#include "core/protocol/direct/outbound.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "core/adapter/inbound_context_helpers.h"
#include "core/adapter/network_manager.h"
#include "core/common/network/udp_conn.h"
#include "core/common/service/registry.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::direct {
namespace {

namespace asio = boost::asio;
using network::Socksaddr;

// Builds the outbound on a fresh registry with nothing registered in it and a null router. The
// Result goes back unopened, so a test can check either the built outbound or the refusal. A
// caller that wants to read log lines passes its own logger; the others get a throwaway one.
Result<std::shared_ptr<adapter::Outbound>> Make(option::DirectOutboundOptions options,
                                                std::shared_ptr<testing::CaptureLogger> logger = nullptr) {
  if (!logger) logger = std::make_shared<testing::CaptureLogger>();
  return NewOutbound(service::ContextWithRegistry(Context::Background()), nullptr, logger, "direct",
                     std::move(options));
}

// Datagrams above the path MTU are fragmented unless "udp_fragment" is
// false: a large datagram must not close the flow.
TEST(DirectOutboundTest, UdpSocketsFragmentUnlessTurnedOff) {
  // Leaving the option out and setting it to true must give the same result; only an explicit
  // false turns path MTU enforcement on.
  struct Case {
    const char* name;
    std::optional<bool> udp_fragment;
    bool path_mtu_enforced;
  } cases[] = {{"absent", std::nullopt, false}, {"true", true, false}, {"false", false, true}};
  nettest::IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::DirectOutboundOptions options;
    options.udp_fragment = c.udp_fragment;
    auto outbound = Make(options);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    auto conn = nettest::Await(io, [&]() -> network::Task<Result<network::PacketConnPtr>> {
      co_return co_await (*outbound)->ListenPacket(Context::Background(),
                                                   Socksaddr(asio::ip::make_address("127.0.0.1"), 9));
    });
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    // The kernel option can only be read from the native socket, so the connection has to be a
    // plain UdpPacketConn. The null check below stops the test before the pointer is used if it is
    // some other type.
    auto* udp = dynamic_cast<network::UdpPacketConn*>(conn->get());
    ASSERT_NE(udp, nullptr);
    int mode = -1;
    socklen_t len = sizeof mode;
    ASSERT_EQ(::getsockopt(udp->socket().native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &mode, &len), 0);
    // Only IP_PMTUDISC_DO makes the kernel refuse datagrams larger than the path MTU. Any other
    // mode counts as fragmenting, so the first two cases pass whatever the system's default is.
    // The raw mode is printed on failure.
    EXPECT_EQ(mode == IP_PMTUDISC_DO, c.path_mtu_enforced) << mode;
    (void)(*conn)->Close();
  }
}

// Each row sets one option and leaves the rest at their defaults, so the error can only come from
// that option. The refusal must come while the outbound is being built: nothing here is started or
// dialed.
TEST(DirectOutboundTest, RefusesWhatItCannotHonour) {
  option::DirectOutboundOptions detour;
  detour.detour = "other";
  option::DirectOutboundOptions proxy_protocol;
  proxy_protocol.proxy_protocol = 1;
  option::DirectOutboundOptions resolver;
  // The field needs a value before its server can be written through the arrow. The name "nowhere"
  // cannot be found because Make starts from an empty registry.
  resolver.domain_resolver = option::DomainResolveOptions{};
  resolver.domain_resolver->server = "nowhere";
  struct Case {
    const char* name;
    option::DirectOutboundOptions options;
    const char* error;
  } cases[] = {
      {"detour", detour, "`detour` is not supported in direct context"},
      {"proxy protocol", proxy_protocol, "Proxy Protocol is deprecated and removed in quorlane 1.6.0"},
      {"unknown domain resolver", resolver, "domain resolver not found: nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outbound = Make(c.options);
    ASSERT_FALSE(outbound.ok());
    EXPECT_EQ(outbound.error().Text(), c.error);
  }
}

// Every dial writes its info line and works on a copy of the connection's
// record that names the outbound and the destination; the caller's record
// stays as it was.
TEST(DirectOutboundTest, DialsLogAndRecordOnACopy) {
  auto logger = std::make_shared<testing::CaptureLogger>();
  auto outbound = Make({}, logger);
  ASSERT_TRUE(outbound.ok());
  nettest::IoThread io;
  nettest::PosixListener server;
  // Both dials share this record through the context, so a write by either of them would show in
  // the two checks on it at the end.
  auto record = std::make_shared<adapter::InboundContext>();
  record->EditIdentity().inbound = "in";
  Context ctx = adapter::WithContext(Context::Background(), record);
  auto conn = nettest::Await(io, [&]() -> network::Task<Result<network::ConnPtr>> {
    co_return co_await (*outbound)->DialContext(ctx, "tcp4", server.addr());
  });
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  (void)(*conn)->Close();
  // Connecting a UDP socket sends nothing, so the TCP listener's address serves here too, though
  // no UDP server is behind it.
  auto udp = nettest::Await(io, [&]() -> network::Task<Result<network::ConnPtr>> {
    co_return co_await (*outbound)->DialContext(ctx, "udp", server.addr());
  });
  ASSERT_TRUE(udp.ok()) << udp.error().Text();
  (void)(*udp)->Close();
  EXPECT_EQ(record->outbound, "");
  EXPECT_FALSE(record->destination.IsValid());
  std::vector<std::string> want = {"outbound connection to " + server.addr().String(),
                                   "outbound packet connection to " + server.addr().String()};
  // Comparing the whole list fixes the order and also fails on a missing, repeated or additional
  // line.
  EXPECT_EQ(logger->Texts(), want);
}

// A network manager whose monitor names the loopback interface as the
// program's own, as the TUN inbound's adapter would be: 127.0.0.1/8.
struct OwnLoopback final : adapter::NetworkManager, adapter::InterfaceMonitor {
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  std::shared_ptr<adapter::InterfaceMonitor> InterfaceMonitor() const override {
    // The pointer owns nothing: it is built on an empty owner and merely points at this object.
    // The test's own manager pointer therefore has to stay alive for as long as the monitor is
    // used. The const_cast is needed because this getter is const while the returned interface is
    // not.
    return std::shared_ptr<adapter::InterfaceMonitor>(std::shared_ptr<void>(), const_cast<OwnLoopback*>(this));
  }
  std::optional<adapter::NetworkInterface> DefaultInterface() const override { return {}; }
  // Only the name is supplied here; the addresses and prefix have to come from the system's real
  // interface.
  std::vector<std::string> MyInterfaces() const override { return {"lo"}; }
};

// Make is not used because the manager must be in the registry before the outbound is built. The
// same address is dialed before and after Start, so the change in result comes from that call
// alone.
TEST(DirectOutboundTest, RefusesTheTunRangeOnceStarted) {
  auto manager = std::make_shared<OwnLoopback>();
  Context ctx = service::ContextWithRegistry(Context::Background());
  service::Register<adapter::NetworkManager>(ctx, manager);
  auto built = NewOutbound(ctx, nullptr, std::make_shared<testing::CaptureLogger>(), "direct", {});
  ASSERT_TRUE(built.ok()) << built.error().Text();
  auto& outbound = static_cast<Outbound&>(**built);
  nettest::IoThread io;
  nettest::PosixListener server;
  const auto other = Socksaddr(asio::ip::make_address("127.0.0.2"), server.addr().Port());
  auto dial = [&](Socksaddr to) {
    return nettest::Await(io, [&]() -> network::Task<Result<network::ConnPtr>> {
      co_return co_await outbound.DialContext(Context::Background(), "tcp", to);
    });
  };
  auto listen = [&](Socksaddr to) {
    return nettest::Await(io, [&]() -> network::Task<Result<network::PacketConnPtr>> {
      co_return co_await outbound.ListenPacket(Context::Background(), to);
    });
  };
  const std::string refusal = "loopback connection to TUN range";
  // Before the range is fetched nothing is refused.
  auto early = dial(other);
  // Whether this dial connects depends on the system and on how the server is bound, so both
  // outcomes pass. Only the TUN refusal text would be wrong this early.
  EXPECT_TRUE(early.ok() || early.error().Text() != refusal);
  if (early.ok()) (void)(*early)->Close();
  ASSERT_FALSE(outbound.Start(adapter::StartStage::kPostStart));
  // The adapter's own address passes; the rest of its prefix does not;
  // names are not looked at.
  auto own = dial(server.addr());
  ASSERT_TRUE(own.ok()) << own.error().Text();
  (void)(*own)->Close();
  auto refused = dial(other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), refusal);
  auto refused_packet = listen(other);
  ASSERT_FALSE(refused_packet.ok());
  EXPECT_EQ(refused_packet.error().Text(), refusal);
  EXPECT_FALSE(outbound.InTunRange(Socksaddr::FromFqdn("localhost", 80)));
  EXPECT_FALSE(outbound.InTunRange(Socksaddr(asio::ip::make_address("::1"), 80)));
}

}  // namespace
}  // namespace quorlane::direct
