// Our Hysteria2 client against our server over loopback QUIC, plain and
// with Salamander: bulk streams both ways, UDP echo including datagrams
// that must be fragmented, the server's refusal of a stream, a wrong
// password meeting the masquerade, and HTTP/3 requests that are not an
// authentication.
#include <gtest/gtest.h>

#include "core/protocol/hysteria2/wire/salamander.h"
#include "core/transport/quic/http3/session.h"
#include "tests/core/protocol/hysteria2/hy2_test_util.h"

namespace quorlane::hy2test {
namespace {

using quictest::Within;
namespace http3 = quic::http3;

// Runs the Hysteria2 client and server classes against each other directly, without the inbound
// and outbound around them, once plain and once under Salamander as the parameter says.
// StartServer must come before NewClient, which takes the address from socket_. The server passes
// accepted streams and packets to handler_, which echoes them and records user and destination,
// while the client opens its sockets through dialer_, which records the ports dialled. Tests run
// their coroutines on io_ through Await and then read both records.
class Hysteria2Test : public ::testing::TestWithParam<bool> {
 protected:
  // Serves with `users` ("pw" is user 3 by default); with the parameter
  // set, Salamander wraps every packet.
  void StartServer(http3::AsyncHandler masquerade = nullptr, bool udp = true) {
    hysteria2::ServerConfig config;
    config.tls = quictest::ServerWith(pki_.leaf, {});
    config.masquerade = std::move(masquerade);
    config.udp_disabled = !udp;
    // Half of the 500000000 that clients are set to send, so the negotiated rate must come out as
    // the server's figure and not the client's.
    config.recv_bps = 250000000;
    if (GetParam()) config.salamander_password = "obfs secret";
    server_ = std::make_shared<hysteria2::Server>(Context::Background(), nullptr, config, handler_);
    server_->SetUsers({{"pw", 3}, {"other", 1}});
    socket_ = quictest::LoopbackUdp(io_);
    // Start returns an Error, true when set. A failure here leaves this helper alone, and the
    // calling test goes on.
    ASSERT_FALSE(server_->Start(socket_));
  }
  std::shared_ptr<hysteria2::Client> NewClient(std::string password = "pw", std::string obfs = "") {
    hysteria2::ClientConfig config;
    config.dialer = dialer_;
    config.server = socket_->LocalAddr();
    config.password = std::move(password);
    config.tls = quictest::ClientFor(pki_, {});
    config.send_bps = 500000000;
    // && binds tighter than ?:, so a password given by the caller is used as it is, even in the
    // plain run. Without one, the client takes the server's password when the parameter is set and
    // otherwise sends unmasked.
    config.salamander_password = obfs.empty() && GetParam() ? "obfs secret" : obfs;
    auto c = std::make_shared<hysteria2::Client>(Context::Background(), nullptr, config);
    clients_.push_back(c);
    return c;
  }
  // The clients close while the server is still up, and io_ is drained after each step so that
  // work begun by closing can end before the objects it uses are destroyed. server_ is null if a
  // test did not start one.
  void TearDown() override {
    for (auto& c : clients_) (void)c->Close();
    io_.Drain();
    if (server_) (void)server_->Close();
    io_.Drain();
  }

  nettest::IoThread io_;
  tlstest::Pki pki_;
  std::shared_ptr<LoopbackDialer> dialer_ = std::make_shared<LoopbackDialer>();
  std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
  network::PacketConnPtr socket_;
  std::shared_ptr<hysteria2::Server> server_;
  std::vector<std::shared_ptr<hysteria2::Client>> clients_;
};

TEST_P(Hysteria2Test, StreamsCarryTenMegabytesBothWaysIntact) {
  StartServer();
  auto client = NewClient();
  std::string data = nettest::Pattern(10 << 20, 11);
  auto got = nettest::Await(io_, [&]() -> Task<Result<std::string>> {
    // The name is not resolved on the client's side: it travels in the request, and the handler
    // must see it unchanged.
    auto conn = co_await client->DialConn(Within(std::chrono::seconds(10)), *network::Socksaddr::Parse("example.com:443"));
    if (!conn) co_return conn.error();
    co_return co_await EchoThrough(*conn, data);
  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == data) << "got " << got->size() << " bytes";
  // The request's destination as the client named it, with the user.
  auto seen = handler_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<int, std::string>{3, "example.com:443"}));
  // Bandwidth: our 500 MB/s capped by the server's 250 MB/s.
  EXPECT_EQ(client->NegotiatedSendRate(), 250000000u);
}

TEST_P(Hysteria2Test, StreamsShareOneConnectionAndReportRefusals) {
  StartServer();
  auto client = NewClient();
  auto result = nettest::Await(io_, [&]() -> Task<Result<std::string>> {
    std::string out;
    for (int i = 0; i < 3; ++i) {
      auto conn = co_await client->DialConn(Within(std::chrono::seconds(10)), *network::Socksaddr::Parse("10.0.0.1:80"));
      if (!conn) co_return conn.error();
      auto echo = co_await EchoThrough(*conn, "ping" + std::to_string(i));
      if (!echo) co_return echo.error();
      out += *echo;
    }
    // The handler refuses this destination, port 1, and its own words have to come back as the
    // client's error.
    auto refused = co_await client->DialConn(Within(std::chrono::seconds(10)), *network::Socksaddr::Parse("10.0.0.1:1"));
    // A success is turned into an error here, so the test fails with a message instead of going on
    // with an open stream.
    if (refused) co_return Error::New("a refused stream was opened");
    co_return out + "|" + refused.error().Text();
  });
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, "ping0ping1ping2|refused here");
  // Four dials, one of them refused, and still one socket: streams share the connection, and a
  // refusal does not cost it.
  EXPECT_EQ(dialer_->Ports().size(), 1u);
}

TEST_P(Hysteria2Test, UDPDatagramsAreEchoedWhateverTheirSize) {
  StartServer();
  auto client = NewClient();
  // The last two exceed one QUIC datagram and travel in fragments.
  std::vector<size_t> sizes = {1, 500, 1100, 4000, 30000};
  auto result = nettest::Await(io_, [&]() -> Task<Result<std::string>> {
    auto flow = co_await client->ListenPacket(Within(std::chrono::seconds(10)));
    if (!flow) co_return flow.error();
    auto target = *network::Socksaddr::Parse("192.0.2.7:53");
    std::string report;
    for (size_t size : sizes) {
      std::string data = nettest::Pattern(size, static_cast<unsigned>(size));
      // Datagrams may be lost: a few tries each.
      bool ok = false;
      for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
        // Copied afresh for each try, with room left in front of the payload where headers can be
        // written without moving it.
        network::Buffer out = network::Buffer::Copy(std::as_bytes(std::span(data)), network::kPacketHeadroom);
        if (Error err = co_await (*flow)->WritePacket(out, target)) co_return err;
        (void)(*flow)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        network::Buffer in = network::Buffer::Get(network::kLargeBufferSize);
        auto from = co_await (*flow)->ReadPacket(in);
        // A lost datagram shows up as a read that ends at its two-second deadline, and the next
        // try begins. Five tries bound the wait at about ten seconds for one size.
        if (!from) continue;
        // Sender and content must both match. A late echo of another size fails here and costs one
        // of the tries.
        ok = *from == target && std::string(reinterpret_cast<const char*>(in.Data()), in.Len()) == data;
      }
      report += std::to_string(size) + (ok ? " ok " : " lost ");
    }
    (void)(*flow)->Close();
    co_return report;
  });
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, "1 ok 500 ok 1100 ok 4000 ok 30000 ok ");
  auto seen = handler_->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], (std::pair<int, std::string>{3, "192.0.2.7:53"}));
}

TEST_P(Hysteria2Test, UDPRefusedWhenTheServerRelaysNone) {
  StartServer(nullptr, false);
  auto client = NewClient();
  // The flow itself must fail to open, so that the caller learns of it at once instead of sending
  // packets that vanish.
  auto flow = nettest::Await(io_, [&] { return client->ListenPacket(Within(std::chrono::seconds(10))); });
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().Text(), "UDP disabled by server");
}

TEST_P(Hysteria2Test, AWrongPasswordGetsTheMasqueradeAndReachesNothing) {
  // 418 is a status nothing else here would give, so seeing it in the client's error proves that
  // the failed login was answered by the masquerade.
  StartServer([](http3::Request r) -> Task<http3::Response> {
    co_return http3::Response{418, {{"x-seen", r.path}}, "a teapot"};
  });
  auto client = NewClient("wrong");
  auto conn = nettest::Await(io_, [&] {
    return client->DialConn(Within(std::chrono::seconds(10)), *network::Socksaddr::Parse("example.com:80"));
  });
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "authentication failed, status code: 418");
  EXPECT_TRUE(handler_->Seen().empty());
  // A wrong Salamander password reaches not even QUIC.
  if (GetParam()) {
    auto other = NewClient("pw", "another secret");
    auto c = nettest::Await(io_, [&] {
      // Two seconds rather than ten, because packets under the wrong password get no answer and
      // the dial runs until its deadline.
      return other->DialConn(Within(std::chrono::seconds(2)), *network::Socksaddr::Parse("example.com:80"));
    });
    EXPECT_FALSE(c);
    EXPECT_TRUE(handler_->Seen().empty());
  }
}

// An HTTP/3 client that is no Hysteria2 client (over Salamander when the
// server wants it, since nothing else reaches it then).
Task<Result<http3::Response>> PlainGetOn(network::PacketConnPtr pc, quic::ClientTLS tls, network::Socksaddr server,
                                         http3::Request request, bool obfs) {
  // Has to be the password StartServer sets, and the wrapping must come before the dial so that
  // the first packet is masked already.
  if (obfs) pc = hysteria2::SalamanderPacketConn(pc, "obfs secret");
  auto conn = co_await quic::Dial(Within(std::chrono::seconds(10)), pc, server, tls, hysteria2::QUICConfig(obfs));
  if (!conn) co_return conn.error();
  auto session = http3::Session::Client(*conn, 1 << 20);
  if (!session) co_return session.error();
  auto r = co_await (*session)->RoundTrip(Within(std::chrono::seconds(10)), std::move(request));
  (*session)->Close();
  co_return r;
}

Result<http3::Response> PlainGet(nettest::IoThread& io, const tlstest::Pki& pki, network::Socksaddr server,
                                 http3::Request request, bool obfs) {
  network::PacketConnPtr pc = quictest::LoopbackUdp(io);
  quic::ClientTLS tls = quictest::ClientFor(pki, {"h3"});
  // Capturing by reference holds because Await returns after the task has finished, while these
  // locals still exist.
  return nettest::Await(io, [&] { return PlainGetOn(pc, tls, server, request, obfs); });
}

TEST_P(Hysteria2Test, RequestsThatAreNoAuthenticationSeeTheMasqueradeOr404) {
  struct Case {
    const char* name;
    bool masquerade;
    // The second and third cases each miss one thing an authentication needs, the password or the
    // host "hysteria". They must get the same status and body as a page, so that nothing in the
    // answer gives the server away.
    http3::Request request;
    int status;
  } cases[] = {
      {"a page", true, {"GET", "https", "foo.test", "/index.html", {}, ""}, 200},
      {"an authentication with a wrong password", true,
       {"POST", "https", "hysteria", "/auth", {{"hysteria-auth", "nope"}}, ""}, 200},
      {"the right password to another host", true,
       {"POST", "https", "foo.test", "/auth", {{"hysteria-auth", "pw"}}, ""}, 200},
      {"a page without a masquerade", false, {"GET", "https", "foo.test", "/", {}, ""}, 404},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // StartServer replaces both the server and its socket, so the old server is closed first and
    // the address is read again for each request.
    if (server_) (void)server_->Close();
    StartServer(c.masquerade ? http3::AsyncHandler([](http3::Request r) -> Task<http3::Response> {
      co_return http3::Response{200, {{"content-type", "text/plain"}}, "masked " + r.path};
    })
                             : nullptr);
    auto r = PlainGet(io_, pki_, socket_->LocalAddr(), c.request, GetParam());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    if (c.masquerade) EXPECT_EQ(r->body, "masked " + c.request.path);
  }
  // The right password is answered with 233.
  auto ok = PlainGet(io_, pki_, socket_->LocalAddr(),
                     {"POST", "https", "hysteria", "/auth", {{"hysteria-auth", "pw"}, {"hysteria-cc-rx", "0"}}, ""},
                     GetParam());
  ASSERT_TRUE(ok) << ok.error().Text();
  // The server left over from the last case has no masquerade, which shows that logging in does
  // not depend on one. The answer also carries the server's terms: UDP allowed, and its receive
  // rate of 250000000.
  EXPECT_EQ(ok->status, 233);
  EXPECT_EQ(ok->Header("hysteria-udp"), "true");
  EXPECT_EQ(ok->Header("hysteria-cc-rx"), "250000000");
}

TEST_P(Hysteria2Test, ADroppedConnectionIsMadeAgainAtTheNextDial) {
  StartServer();
  auto client = NewClient();
  auto dial = [&] {
    return nettest::Await(io_, [&]() -> Task<Result<std::string>> {
      auto conn = co_await client->DialConn(Within(std::chrono::seconds(10)), *network::Socksaddr::Parse("10.0.0.1:80"));
      if (!conn) co_return conn.error();
      co_return co_await EchoThrough(*conn, "x");
    });
  };
  ASSERT_TRUE(dial());
  client->Drop(Error::New("network changed"));
  // Lets the dropped connection finish closing, so that the next dial does not meet it half gone.
  io_.Drain();
  auto again = dial();
  ASSERT_TRUE(again) << again.error().Text();
  // One socket for each connection: the second dial had to open a new one, and did so on the same
  // client without being told.
  EXPECT_EQ(dialer_->Ports().size(), 2u);
}

TEST_P(Hysteria2Test, PortHoppingKeepsTheConnectionAcrossThreePorts) {
  StartServer();
  PortRange range(socket_->LocalAddr(), 3);
  // Filled in by hand because NewClient has no hop settings. The client is still added to
  // clients_, so TearDown closes it.
  hysteria2::ClientConfig config;
  config.dialer = dialer_;
  config.server = socket_->LocalAddr();
  config.hop_ports = range.Ports();
  // Short enough for about ten hops within the three seconds of the loop below.
  config.hop_interval = std::chrono::milliseconds(300);
  config.password = "pw";
  config.tls = quictest::ClientFor(pki_, {});
  if (GetParam()) config.salamander_password = "obfs secret";
  auto client = std::make_shared<hysteria2::Client>(Context::Background(), nullptr, config);
  clients_.push_back(client);
  // Streams one after another for a while, so that several hops fall
  // within the connection's life.
  std::string data = nettest::Pattern(1 << 20, 21);
  auto result = nettest::Await(io_, [&]() -> Task<Result<int>> {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int rounds = 0;
    // Runs for at least three seconds, and longer if a port has not been used yet. The limit on
    // rounds stops the loop when hopping does not work at all.
    while (std::chrono::steady_clock::now() < until || range.PortsUsed() < 3) {
      if (rounds > 200) co_return Error::New("the ports were not all used");
      auto conn = co_await client->DialConn(Within(std::chrono::seconds(10)), *network::Socksaddr::Parse("10.0.0.1:80"));
      if (!conn) co_return conn.error();
      auto echo = co_await EchoThrough(*conn, data);
      if (!echo) co_return echo.error();
      // The data is compared in each round, so bytes lost or mixed up by a hop are reported with
      // the round they appeared in.
      if (*echo != data) co_return Error::New("corrupted after " + std::to_string(rounds) + " rounds");
      ++rounds;
    }
    co_return rounds;
  });
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(range.PortsUsed(), 3u);
  // Every socket the client opened went to a port of the range.
  auto dialled = dialer_->Ports();
  // A hop opens another socket through dialer_, so here the count grows within one client's life,
  // where it stayed at one for the shared streams above.
  EXPECT_GE(dialled.size(), 3u);
  auto ports = range.Ports();
  for (uint16_t p : dialled) EXPECT_NE(std::find(ports.begin(), ports.end(), p), ports.end());
  // One stream seen for each finished round: none was opened a second time because of a hop.
  EXPECT_EQ(handler_->Seen().size(), static_cast<size_t>(*result));
}

// Runs the suite with false and true, and the function names the runs Plain and Salamander where
// gtest would number them.
INSTANTIATE_TEST_SUITE_P(Obfuscation, Hysteria2Test, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Salamander" : "Plain"; });

}  // namespace
}  // namespace quorlane::hy2test
