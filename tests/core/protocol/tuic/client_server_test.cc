// Our TUIC client against our server without the adapters: a connection
// made again after a drop resumes its TLS session when both ends allow
// 0-RTT, and the user's position reaches the handler.
#include <gtest/gtest.h>

#include <mutex>

#include "core/protocol/tuic/wire/client.h"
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

TEST(TuicClientServer, AConnectionMadeAgainResumesItsSession) {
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
    EXPECT_EQ(client->LastResumed(), round == 1);
    client->Drop(Error::New("again"));
  }
  EXPECT_EQ(handler->Users(), (std::vector<int>{7, 7}));
  (void)client->Close();
  (void)server->Close();
  io.Drain();
}

}  // namespace
}  // namespace quorlane::tuic
