// The QUIC layer between our own ends over loopback UDP: streams both
// ways with back-pressure, the shared verifier, stream limits, closes with
// their codes, datagrams and the idle time-out.
#include <gtest/gtest.h>

#include "core/transport/quic/errors.h"
#include "tests/core/transport/quic/quic_test_util.h"

namespace quorlane::quictest {
namespace {

using network::Task;

class QuicEndpointTest : public ::testing::Test {
 protected:
  void StartServer(quic::Config config = {}, bool echo = true, bool early = false,
                   const gnutls_datum_t* ticket_key = nullptr) {
    server_pc_ = LoopbackUdp(io_);
    auto tls = ServerWith(pki_.leaf, {"test"}, early);
    tls.ticket_key = ticket_key;
    server_ = quic::Endpoint::Make(server_pc_, config, tls);
    if (echo) tasks_.Spawn(io_.executor(), EchoConnections(server_));
  }
  network::Socksaddr ServerAddr() { return server_pc_->LocalAddr(); }
  Result<quic::ConnectionPtr> Dial(quic::ClientTLS tls, quic::Config config = {}) {
    return nettest::Await(io_, [&] { return quic::Dial(Within(std::chrono::seconds(10)), LoopbackUdp(io_), ServerAddr(), tls, config); });
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
    tasks_.StopAll();
    (void)tasks_.Wait(std::chrono::seconds(5));
  }

  nettest::IoThread io_;
  tlstest::Pki pki_;
  network::PacketConnPtr server_pc_;
  quic::EndpointPtr server_;
  network::TaskGroup tasks_;
};

TEST_F(QuicEndpointTest, StreamCarriesBulkBothWaysIntact) {
  StartServer();
  auto conn = Dial(ClientFor(pki_, {"test"}));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->Alpn(), "test");
  // Larger than the stream's send buffer and both windows: Write waits.
  std::string data = nettest::Pattern(8 << 20, 7);
  auto got = nettest::Await(io_, [&]() -> Task<Result<std::string>> {
    auto s = co_await (*conn)->OpenStream(Context::Background());
    if (!s) co_return s.error();
    (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    // Reading beside writing, as a relay does.
    std::optional<Result<std::string>> read;
    network::SpawnConnectionTask(io_.executor(), [](quic::StreamPtr s, std::optional<Result<std::string>>& out) -> Task<void> {
      out.emplace(co_await ReadAll(*s));
    }(*s, read));
    if (Error err = co_await (*s)->Write(std::as_bytes(std::span(data)))) co_return err;
    (void)(*s)->CloseWrite();
    while (!read) co_await asio::post(io_.executor(), asio::use_awaitable);
    co_return std::move(*read);
  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == data) << got->size();
}

// The one verifier of the TLS layer decides: roots, name, pins.
TEST_F(QuicEndpointTest, ServerIsCheckedByTheSharedVerifier) {
  StartServer();
  std::string leaf_pin = tlstest::SpkiSha256(pki_.leaf.pem.certificate);
  std::string other_pin = tlstest::SpkiSha256(pki_.foreign.pem.certificate);
  auto pin = [](const std::string& p) { return std::vector<uint8_t>(p.begin(), p.end()); };
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::vector<uint8_t>> pins;
    bool trust_ca;
    bool ok;
  } cases[] = {
      {"right name", "foo.test", {}, true, true},
      {"other name", "bar.test", {}, true, false},
      {"unknown CA", "foo.test", {}, false, false},
      {"matching pin", "foo.test", {pin(leaf_pin)}, true, true},
      {"other pin", "foo.test", {pin(other_pin)}, true, false},
  };
  for (const auto& c : cases) {
    quic::ClientTLS tls = ClientFor(pki_, {"test"}, c.name);
    auto policy = std::make_shared<tls::PeerPolicy>(*TrustCA(pki_, c.name, c.pins));
    if (!c.trust_ca) policy->roots = tls::NewStore();
    tls.policy = policy;
    auto conn = Dial(tls);
    EXPECT_EQ(bool(conn), c.ok) << c.what << ": " << (conn ? "" : conn.error().Text());
    if (conn) (*conn)->CloseWithError(0);
  }
}

// More streams than the peer allows at once: opens wait for the limit to
// be raised, and a hundred exchanges share one connection.
TEST_F(QuicEndpointTest, HundredStreamsShareOneConnectionUnderAStreamLimit) {
  quic::Config config;
  config.max_streams_bidi = 8;
  StartServer(config);
  auto conn = Dial(ClientFor(pki_, {"test"}));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto ok = nettest::Await(io_, [&]() -> Task<Result<int>> {
    int done = 0, good = 0;
    for (int i = 0; i < 100; ++i) {
      network::SpawnConnectionTask(io_.executor(), [](quic::ConnectionPtr c, int i, int& done, int& good) -> Task<void> {
        auto s = co_await c->OpenStream(Within(std::chrono::seconds(20)));
        if (s) {
          std::string msg = "query " + std::to_string(i);
          (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
          if (!co_await (*s)->Write(std::as_bytes(std::span(msg)))) {
            (void)(*s)->CloseWrite();
            auto back = co_await ReadAll(**s);
            if (back && *back == msg) ++good;
          }
          (void)(*s)->Close();
        }
        ++done;
      }(*conn, i, done, good));
    }
    while (done < 100) co_await asio::post(io_.executor(), asio::use_awaitable);
    co_return good;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 100);
  EXPECT_TRUE((*conn)->IsAlive());
  EXPECT_EQ(server_->Connections(), 1u);
}

// How a connection ended reaches the other side with QUIC's code.
TEST_F(QuicEndpointTest, CloseCodesReachThePeer) {
  StartServer({}, false);
  struct Case {
    uint64_t code;
    bool no_error;
  } cases[] = {{0, true}, {0x2a, false}};
  for (const auto& c : cases) {
    auto conn = Dial(ClientFor(pki_, {"test"}));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto accepted = nettest::Await(io_, [&] { return server_->Accept(Within(std::chrono::seconds(5))); });
    ASSERT_TRUE(accepted);
    (*accepted)->CloseWithError(c.code, "bye");
    io_.Run([&]() -> Task<void> { co_await (*conn)->WaitClosed(); });
    Error err = (*conn)->Err();
    EXPECT_EQ(err.Is(quic::ErrApplicationNoError()), c.no_error) << err.Text();
    EXPECT_NE(err.Text().find("(remote): bye"), std::string::npos) << err.Text();
  }
}

TEST_F(QuicEndpointTest, IdleConnectionTimesOut) {
  quic::Config config;
  config.idle_timeout = std::chrono::milliseconds(300);
  StartServer(config);
  auto conn = Dial(ClientFor(pki_, {"test"}), config);
  ASSERT_TRUE(conn) << conn.error().Text();
  io_.Run([&]() -> Task<void> { co_await (*conn)->WaitClosed(); });
  EXPECT_TRUE((*conn)->Err().Is(quic::ErrIdleTimeout())) << (*conn)->Err().Text();
}

// One echo on a new stream of `conn`.
Task<Result<std::string>> Echo(quic::ConnectionPtr conn, std::string msg) {
  auto s = co_await conn->OpenStream(Within(std::chrono::seconds(5)));
  if (!s) co_return s.error();
  (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (Error err = co_await (*s)->Write(std::as_bytes(std::span(msg)))) co_return err;
  (void)(*s)->CloseWrite();
  co_return co_await ReadAll(**s);
}

// A dial of its own endpoint on the caller's executor, then one echo on
// its first stream.
Task<Result<std::string>> DialAndEcho(network::Socksaddr server, quic::ClientTLS tls, quic::ConnectionPtr& out,
                                      std::string msg) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex);
  s.open(asio::ip::udp::v4());
  s.bind({asio::ip::make_address("127.0.0.1"), 0});
  auto conn = co_await quic::Dial(Within(std::chrono::seconds(10)), network::UdpPacketConn::Make(std::move(s)), server, tls);
  if (!conn) co_return conn.error();
  out = *conn;
  co_return co_await Echo(out, std::move(msg));
}

// A resumed dial sends its first stream as 0-RTT: the server that issued
// the ticket answers it; a server with another ticket key (a restarted
// one) cannot resume, so the early stream fails as rejected and the
// connection goes on for new streams.
TEST_F(QuicEndpointTest, EarlyDataAcceptedOrRejected) {
  for (bool accept : {true, false}) {
    StartServer({}, true, true);
    auto tls = ClientFor(pki_, {"test"});
    tls.sessions = std::make_shared<quic::SessionCache>();
    tls.early_dial = true;
    auto first = Dial(tls);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_FALSE((*first)->AttemptedEarlyData());
    // The ticket arrives after the handshake; an echo gives it time.
    auto warm = nettest::Await(io_, [&] { return Echo(*first, "warm"); });
    ASSERT_TRUE(warm) << warm.error().Text();
    (*first)->CloseWithError(0);
    (void)server_->Close();
    gnutls_datum_t other_key{};
    if (!accept) ASSERT_EQ(gnutls_session_ticket_key_generate(&other_key), 0);
    StartServer({}, true, true, accept ? nullptr : &other_key);
    // The dial and the stream in one go, before the handshake can end.
    quic::ConnectionPtr second;
    auto early = nettest::Await(io_, [&] { return DialAndEcho(ServerAddr(), tls, second, "early"); });
    ASSERT_TRUE(second) << early.error().Text();
    EXPECT_TRUE(second->AttemptedEarlyData()) << "accept=" << accept;
    Error done = nettest::Await(io_, [&]() -> Task<Result<int>> {
      if (Error err = co_await second->HandshakeDone(Within(std::chrono::seconds(5)))) co_return err;
      co_return 0;
    }).ok() ? Error{} : Error::New("handshake");
    EXPECT_FALSE(done);
    EXPECT_EQ(second->Resumed(), accept);
    if (accept) {
      ASSERT_TRUE(early) << early.error().Text();
      EXPECT_EQ(*early, "early");
      EXPECT_TRUE(second->EarlyDataAccepted());
    } else {
      EXPECT_TRUE(second->EarlyDataRejected());
      ASSERT_FALSE(early);
      EXPECT_TRUE(early.error().Is(quic::ErrEarlyDataRejected())) << early.error().Text();
      auto after = nettest::Await(io_, [&] { return Echo(second, "after"); });
      ASSERT_TRUE(after) << after.error().Text();
      EXPECT_EQ(*after, "after");
    }
    second->CloseWithError(0);
    (void)server_->Close();
    server_.reset();
    if (other_key.data) gnutls_free(other_key.data);
  }
}

TEST_F(QuicEndpointTest, DatagramsBothWays) {
  quic::Config config;
  config.datagrams = true;
  StartServer(config, false);
  auto conn = Dial(ClientFor(pki_, {"test"}), config);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto peer = nettest::Await(io_, [&] { return server_->Accept(Within(std::chrono::seconds(5))); });
  ASSERT_TRUE(peer);
  auto round = nettest::Await(io_, [&]() -> Task<Result<std::string>> {
    std::string ping = "ping";
    // Datagrams may be lost: send until one arrives (bounded).
    for (int i = 0; i < 20; ++i) {
      if (Error err = co_await (*conn)->SendDatagram(std::as_bytes(std::span(ping)))) co_return err;
      auto got = co_await (*peer)->ReceiveDatagram(Within(std::chrono::seconds(1)));
      if (!got) continue;
      std::string back = "pong:" + std::string(reinterpret_cast<const char*>(got->Data()), got->Len());
      if (Error err = co_await (*peer)->SendDatagram(std::as_bytes(std::span(back)))) co_return err;
      auto reply = co_await (*conn)->ReceiveDatagram(Within(std::chrono::seconds(1)));
      if (reply) co_return std::string(reinterpret_cast<const char*>(reply->Data()), reply->Len());
    }
    co_return Error::New("no datagram came through");
  });
  ASSERT_TRUE(round) << round.error().Text();
  EXPECT_EQ(*round, "pong:ping");
  // A datagram larger than the peer takes is refused at once.
  auto big = nettest::Await(io_, [&]() -> Task<Result<int>> {
    std::string huge(70000, 'x');
    if (Error err = co_await (*conn)->SendDatagram(std::as_bytes(std::span(huge)))) co_return err;
    co_return 0;
  });
  EXPECT_FALSE(big);
}

}  // namespace
}  // namespace quorlane::quictest
