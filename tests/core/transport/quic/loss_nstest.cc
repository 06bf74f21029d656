// The QUIC layer under loss: in the test's own network namespace nftables
// drops one in every N UDP datagrams arriving on loopback (runs of
// segmented datagrams travel loopback whole, so a drop takes a burst),
// and a stream still carries its bytes both ways intact. The drops follow
// a counter, not chance: a transfer of a few hundred datagrams always loses
// some, whatever the machine's speed.
#include <gtest/gtest.h>

#include "tests/core/transport/quic/quic_test_util.h"
#include "tests/support/netns.h"

namespace quorlane::quictest {
namespace {

using network::Task;

// One stream through the lossy loopback: all of `data` out, its echo back.
Task<Result<std::string>> LossRoundTrip(nettest::IoThread& io, network::Socksaddr server, quic::ClientTLS tls,
                                        const std::string& data) {
  // The handshake itself may lose packets: a generous time-out.
  auto conn = co_await quic::Dial(Within(std::chrono::seconds(20)), LoopbackUdp(io), server, tls);
  if (!conn) co_return conn.error();
  auto s = co_await (*conn)->OpenStream(Context::Background());
  if (!s) co_return s.error();
  (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  std::optional<Result<std::string>> read;
  network::SpawnConnectionTask(io.executor(), [](quic::StreamPtr s, std::optional<Result<std::string>>& out) -> Task<void> {
    out.emplace(co_await ReadAll(*s));
  }(*s, read));
  if (Error err = co_await (*s)->Write(std::as_bytes(std::span(data)))) co_return err;
  (void)(*s)->CloseWrite();
  while (!read) co_await asio::post(io.executor(), asio::use_awaitable);
  (*conn)->CloseWithError(0);
  co_return std::move(*read);
}

TEST(QuicLoss, StreamArrivesIntactThroughDroppedDatagrams) {
  if (!testutil::NetnsReady()) GTEST_SKIP() << "needs root for a network namespace";
  if (!tlstest::HaveProgram("nft")) GTEST_SKIP() << "nftables is not installed";
  // One datagram in every `every` is dropped, never two in a row, and never
  // the very first (the client's Initial), so the handshake's time-out is
  // not spent on backed-off retransmissions.
  for (int every : {100, 20}) {
    SCOPED_TRACE(every);
    ASSERT_TRUE(testutil::Sh("nft add table inet quicloss && nft add chain inet quicloss in "
                             "'{ type filter hook input priority 0; }' && nft add rule inet quicloss in "
                             "meta l4proto udp numgen inc mod " +
                             std::to_string(every) + " == 7 counter drop"));
    nettest::IoThread io;
    tlstest::Pki pki;
    auto server_pc = LoopbackUdp(io);
    auto server = quic::Endpoint::Make(server_pc, {}, ServerWith(pki.leaf, {"test"}));
    network::TaskGroup tasks;
    tasks.Spawn(io.executor(), EchoConnections(server));
    std::string data = nettest::Pattern(3 << 20, static_cast<unsigned>(every));
    auto got = nettest::Await(io, [&] { return LossRoundTrip(io, server_pc->LocalAddr(), ClientFor(pki, {"test"}), data); });
    std::string counter = testutil::ShOutput("nft list table inet quicloss");
    ASSERT_TRUE(testutil::Sh("nft delete table inet quicloss"));
    (void)server->Close();
    tasks.StopAll();
    (void)tasks.Wait(std::chrono::seconds(5));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == data) << got->size();
    // The rule did drop datagrams on the way.
    EXPECT_EQ(counter.find("packets 0 "), std::string::npos) << counter;
  }
}

}  // namespace
}  // namespace quorlane::quictest
