// The V2Ray "quic" transport between our own ends: streams carried whole
// both ways, one QUIC connection shared by concurrent dials, a new one
// after the client's Close, and no stream listener.
#include <gtest/gtest.h>

#include "core/common/service/registry.h"
#include "core/transport/v2ray/quic/quic.h"
#include "tests/core/transport/quic/quic_test_util.h"

namespace quorlane::quictest {
namespace {

using network::Task;

// Dials connected UDP sockets on the I/O thread and counts them: one per
// QUIC connection the client makes.
class UdpDialer final : public network::Dialer {
 public:
  explicit UdpDialer(nettest::IoThread& io) : io_(io) {}
  Task<Result<network::ConnPtr>> DialContext(Context, std::string network, network::Socksaddr to) override {
    if (!network::IsUDPNetwork(network)) co_return network::ErrUnsupported();
    // Counted only after the network check, so a refused non-UDP dial leaves the count alone.
    ++dials;
    asio::ip::udp::socket s(io_.io());
    s.open(asio::ip::udp::v4());
    // Connecting a UDP socket sends nothing; it only fixes the peer, so the call does not hold up
    // the I/O thread.
    s.connect(to.UdpEndpoint());
    co_return network::ConnPtr(network::UdpConn::Make(std::move(s)));
  }
  Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return network::ErrUnsupported();
  }
  // Raised on the I/O thread and read by the test's own thread, hence atomic.
  std::atomic<int> dials{0};

 private:
  nettest::IoThread& io_;
};

// Echoes every stream back to its end.
class EchoHandler final : public adapter::UpstreamHandler {
 public:
  explicit EchoHandler(nettest::IoThread& io) : io_(io) {}
  network::Task<Error> NewPacketFlow(Context, network::PacketConnPtr conn, adapter::FlowEnds) override {
    (void)conn->Close();
    co_return network::ErrInvalidArgument();
  }
  network::Task<Error> NewStream(Context, network::ConnPtr conn, adapter::FlowEnds) override {
    // NewStream reports success at once and the echo goes on in its own task. The lambda captures
    // nothing: `conn` goes in as a parameter, which the coroutine frame copies, while captures
    // would die with the temporary lambda.
    network::SpawnConnectionTask(io_.executor(), [](network::ConnPtr c) -> Task<void> {
      std::vector<std::byte> buf(32768);
      for (;;) {
        auto n = co_await c->Read(buf);
        // Write's Error is true on failure, so the loop ends at the stream's end, on a read error
        // or on a failed write. The CloseWrite after it passes the end back, which is what lets
        // the client's ReadAll finish.
        if (!n || co_await c->Write(std::span(buf).first(*n))) break;
      }
      (void)c->CloseWrite();
    }(conn));
    co_return Error{};
  }

 private:
  nettest::IoThread& io_;
};

// Puts a server and a client transport on one I/O thread, joined by a loopback UDP socket that a
// background task serves through ServePacket. Tests go through RoundTrip and read the number of
// QUIC connections from `dialer_->dials`.
class V2RayQUICTest : public ::testing::Test {
 public:
  void SetUp() override {
    ctx_ = service::ContextWithRegistry(Context());
    option::InboundTLSOptions in;
    in.enabled = true;
    in.certificate_path = pki_.leaf.cert_path;
    in.key_path = pki_.leaf.key_path;
    auto server_tls = tls::NewServerWithOptions({ctx_, nullptr, in, false});
    ASSERT_TRUE(server_tls) << server_tls.error().Text();
    ASSERT_FALSE((*server_tls)->Start());
    auto server = v2ray::NewQUICServer(ctx_, nullptr, {}, *server_tls, std::make_shared<EchoHandler>(io_));
    ASSERT_TRUE(server);
    server_ = *server;
    asio::ip::udp::socket s(io_.io());
    s.open(asio::ip::udp::v4());
    // Port 0 lets the kernel choose a free one; the client is given the result through
    // `socket_->LocalAddr()`.
    s.bind({asio::ip::make_address("127.0.0.1"), 0});
    socket_ = network::UdpPacketConn::Make(std::move(s));
    tasks_.Spawn(io_.executor(), [](v2ray::ServerTransportPtr t, std::shared_ptr<network::UdpPacketConn> s) -> Task<void> {
      (void)co_await t->ServePacket(s);
    }(server_, socket_));

    option::OutboundTLSOptions out;
    out.enabled = true;
    // The certificate is checked against this name, not against the loopback address that is
    // dialed.
    out.server_name = "foo.test";
    out.certificate = {pki_.ca.pem.certificate};
    auto client_tls = tls::NewClientWithOptions({ctx_, nullptr, "127.0.0.1", out, false});
    ASSERT_TRUE(client_tls) << client_tls.error().Text();
    auto client = v2ray::NewQUICClient(ctx_, dialer_, socket_->LocalAddr(), {}, *client_tls);
    ASSERT_TRUE(client);
    client_ = *client;
  }
  void TearDown() override {
    // SetUp's ASSERTs can return before either end exists, and TearDown still runs then, so both
    // are checked for null.
    if (client_) (void)client_->Close();
    if (server_) (void)server_->Close();
    tasks_.StopAll();
    (void)tasks_.Wait(std::chrono::seconds(5));
  }
  // One dial, `data` through it and back.
  Task<Result<std::string>> RoundTrip(std::string data) {
    auto conn = co_await client_->DialContext(Context::Background());
    if (!conn) co_return conn.error();
    (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    std::optional<Result<std::string>> back;
    // Reading starts before the write. The server echoes as it receives, so with 10 MiB and nobody
    // reading, flow control would stop the echo, then the server's reads, and at last this Write.
    network::SpawnConnectionTask(io_.executor(), [](network::ConnPtr c, std::optional<Result<std::string>>& out) -> Task<void> {
      out.emplace(co_await ReadAll(*c));
    }(*conn, back));
    if (Error err = co_await (*conn)->Write(std::as_bytes(std::span(data)))) co_return err;
    (void)(*conn)->CloseWrite();
    while (!back) co_await asio::post(io_.executor(), asio::use_awaitable);
    (void)(*conn)->Close();
    co_return std::move(*back);
  }

  // Declared first and so destroyed last: the sockets, transports and tasks below use its
  // executor, and `dialer_` is initialized from it.
  nettest::IoThread io_;
  tlstest::Pki pki_;
  Context ctx_;
  std::shared_ptr<UdpDialer> dialer_ = std::make_shared<UdpDialer>(io_);
  v2ray::ServerTransportPtr server_;
  v2ray::ClientTransportPtr client_;
  std::shared_ptr<network::UdpPacketConn> socket_;
  network::TaskGroup tasks_;
};

TEST_F(V2RayQUICTest, ConcurrentDialsShareOneConnectionAndCarryStreamsWhole) {
  // 10 << 20 bytes is 10 MiB, long enough to need many reads and writes; the short text runs
  // beside it on the same connection.
  std::string big = nettest::Pattern(10 << 20, 5);
  std::string small = "hello over quic";
  auto both = nettest::Await(io_, [&]() -> Task<Result<int>> {
    std::optional<Result<std::string>> a, b;
    network::SpawnConnectionTask(io_.executor(), [](V2RayQUICTest* t, std::string d, std::optional<Result<std::string>>& out) -> Task<void> {
      out.emplace(co_await t->RoundTrip(std::move(d)));
    }(this, big, a));
    network::SpawnConnectionTask(io_.executor(), [](V2RayQUICTest* t, std::string d, std::optional<Result<std::string>>& out) -> Task<void> {
      out.emplace(co_await t->RoundTrip(std::move(d)));
    }(this, small, b));
    while (!a || !b) co_await asio::post(io_.executor(), asio::use_awaitable);
    if (!*a) co_return a->error();
    if (!*b) co_return b->error();
    // One point for each text that came back unchanged, so 2 means both did.
    co_return int(**a == big) + int(**b == small);
  });
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(*both, 2);
  // Both dials started before either had finished, yet only one UDP socket was made.
  EXPECT_EQ(dialer_->dials.load(), 1);
}

// The client stays usable after Close: the next DialContext makes a second UDP socket, so the
// count goes from 1 to 2.
TEST_F(V2RayQUICTest, CloseMakesTheNextDialConnectAgain) {
  auto first = nettest::Await(io_, [&] { return RoundTrip("one"); });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_FALSE(client_->Close());
  auto second = nettest::Await(io_, [&] { return RoundTrip("two"); });
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, "two");
  EXPECT_EQ(dialer_->dials.load(), 2);
  // QUIC serves datagram sockets only.
  auto refused = nettest::Await(io_, [&]() -> Task<Result<int>> {
    // Serve is refused before a listener matters, so null will do here.
    if (Error err = co_await server_->Serve(nullptr)) co_return err;
    co_return 0;
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(network::ErrInvalidArgument()));
}

}  // namespace
}  // namespace quorlane::quictest
