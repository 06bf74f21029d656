// Our TUIC client against our server without the adapters: a connection
// made again after a drop sends its first stream as 0-RTT early data when
// both ends allow it, and the user's position reaches the handler; and against a bare
// QUIC server, what the client sends: its authentication first, then
// heartbeats only while a stream is open.
#include <gtest/gtest.h>

#include <mutex>

#include "core/protocol/tuic/wire/client.h"
#include "core/protocol/tuic/wire/codec.h"
#include "core/protocol/tuic/wire/stream_command.h"
#include "core/protocol/tuic/wire/server.h"
#include "core/protocol/tuic/wire/uuid.h"
#include "tests/core/protocol/hysteria2/hy2_test_util.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/core/transport/quic/quic_test_util.h"

namespace quorlane::tuic {
namespace {

using network::Task;

// Echoes streams; notes the user of each.
class TuicEchoHandler final : public ServerHandler {
 public:
  void NewStream(Context ctx, network::ConnPtr stream, network::Socksaddr, network::Socksaddr) override {
    {
      std::lock_guard lock(mu_);
      users_.push_back(UserFromContext(ctx).value_or(-1));
    }
    network::SpawnConnectionTask(stream->GetExecutor(), [](network::ConnPtr s) -> Task<void> {
      std::vector<std::byte> buf(65536);
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n) break;
        if (co_await s->Write(std::span(buf).first(*n))) break;
      }
      (void)s->CloseWrite();
    }(stream));
  }
  void NewPacketFlow(Context, network::PacketConnPtr flow, network::Socksaddr, network::Socksaddr) override {
    (void)flow->Close();
  }
  std::vector<int> Users() {
    std::lock_guard lock(mu_);
    return users_;
  }

 private:
  std::mutex mu_;
  std::vector<int> users_;
};

TEST(TuicClientServer, AConnectionMadeAgainSendsEarlyData) {
  nettest::IoThread io;
  tlstest::Pki pki;
  auto uuid = ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(uuid.ok());
  auto handler = std::make_shared<TuicEchoHandler>();
  ServerConfig sc;
  sc.tls = quictest::ServerWith(pki.leaf, {"h3"});
  sc.zero_rtt = true;
  auto server = std::make_shared<Server>(Context::Background(), nullptr, sc, handler);
  server->SetUsers({{*uuid, 7}}, {{7, "pw"}});
  auto socket = quictest::LoopbackUdp(io);
  uint16_t port = socket->LocalAddr().Port();
  ASSERT_FALSE(server->Start(socket));

  ClientConfig cc;
  cc.dialer = std::make_shared<hy2test::LoopbackDialer>();
  cc.server = network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port);
  cc.tls = quictest::ClientFor(pki, {"h3"});
  cc.uuid = *uuid;
  cc.password = "pw";
  cc.zero_rtt = true;
  auto client = std::make_shared<Client>(Context::Background(), nullptr, cc);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto got = proxytest::RunResult(io, [&]() -> Task<Result<std::string>> {
      auto conn = co_await client->DialConn(Context::Background(), cc.server);
      if (!conn) co_return conn.error();
      co_return co_await hy2test::EchoThrough(*conn, "round " + std::to_string(round));
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, "round " + std::to_string(round));
    // The second resumes and sends its stream as early data, while its
    // token still comes from the finished handshake.
    EXPECT_EQ(client->LastSentEarlyData(), round == 1);
    client->Drop(Error::New("again"));
  }
  EXPECT_EQ(handler->Users(), (std::vector<int>{7, 7}));
  (void)client->Close();
  (void)server->Close();
  io.Drain();
}

TEST(TuicClientServer, HeartbeatsFlowOnlyWhileSomethingIsRelayed) {
  nettest::IoThread io;
  tlstest::Pki pki;
  auto socket = quictest::LoopbackUdp(io);
  uint16_t port = socket->LocalAddr().Port();
  auto endpoint = quic::Endpoint::Make(socket, QUICConfig(quic::Congestion::kCubic), quictest::ServerWith(pki.leaf, {}));
  ClientConfig cc;
  cc.dialer = std::make_shared<hy2test::LoopbackDialer>();
  cc.server = network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port);
  cc.tls = quictest::ClientFor(pki, {});
  cc.uuid = *ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  cc.heartbeat = std::chrono::milliseconds(100);
  auto client = std::make_shared<Client>(Context::Background(), nullptr, cc);
  auto got = proxytest::RunResult(io, [&]() -> Task<Result<std::string>> {
    auto stream = co_await client->DialConn(Context::Background(), cc.server);
    if (!stream) co_return stream.error();
    auto conn = co_await endpoint->Accept(quictest::Within(std::chrono::seconds(5)));
    if (!conn) co_return conn.error();
    auto auth = co_await (*conn)->AcceptUniStream(quictest::Within(std::chrono::seconds(5)));
    if (!auth) co_return auth.error();
    auto buffered = network::BufferedConn::From(*auth, kMaxHeaderSize);
    Command c;
    if (Error err = co_await ReadCommandHeader(*buffered, c)) co_return err;
    std::string seen = c.type == CommandType::kAuthenticate ? "auth" : "other";
    // While the stream is open: heartbeats.
    auto beat = co_await (*conn)->ReceiveDatagram(quictest::Within(std::chrono::seconds(2)));
    if (!beat) co_return beat.error();
    if (beat->Len() == kHeartbeatSize && ParseCommand(beat->Bytes(), c).ok() && c.type == CommandType::kHeartbeat)
      seen += " beat";
    // Once it is gone: none within a few intervals.
    (void)(*stream)->Close();
    stream->reset();
    auto drain = co_await (*conn)->ReceiveDatagram(quictest::Within(std::chrono::seconds(1)));
    (void)drain;  // one may have been on its way
    auto quiet = co_await (*conn)->ReceiveDatagram(Context::Background().WithTimeout(std::chrono::milliseconds(500)).first);
    seen += quiet ? " beat" : " quiet";
    co_return seen;
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "auth beat quiet");
  (void)client->Close();
  (void)endpoint->Close();
  io.Drain();
}

}  // namespace
}  // namespace quorlane::tuic
