// The 2022 edition between our own peers (no packaged peer speaks it):
// every method single-user, several users told apart by their identity
// headers, relays, datagrams in each of these forms (replays from another
// address included), the clocks' allowed difference, a request without
// payload, and the lengths of keys.
#include <gtest/gtest.h>

#include "core/protocol/shadowsocks/inbound.h"
#include "core/protocol/shadowsocks/outbound.h"
#include "core/protocol/shadowsocks/wire/packet2022.h"
#include "tests/core/protocol/clock_at.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/shadowsocks/shadowsocks_peers.h"

namespace quorlane {
namespace {

using proxytest::ClockAt;
using proxytest::RunResult;

const std::string kKey16 = "MDEyMzQ1Njc4OWFiY2RlZg==";                      // 16 bytes
const std::string kOther16 = "ZmVkY2JhOTg3NjU0MzIxMA==";                    // 16 bytes
const std::string kServer16 = "c2VydmVyLWtleS0xNi1ieQ==";                   // 16 bytes
const std::string kKey32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes


class Shadowsocks2022Test : public proxytest::InboundFixture {
 protected:
  Result<std::shared_ptr<adapter::Inbound>> NewInbound(option::ShadowsocksInboundOptions options,
                                                       const Context& ctx = Context::Background()) {
    ListenOn(options);
    return shadowsocks::NewInbound(ctx, router_, logger_, "ss-in", std::move(options));
  }
  Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const std::string& method, const std::string& password,
                                                         const Context& ctx = Context::Background()) {
    option::ShadowsocksOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port_;
    options.method = method;
    options.password = password;
    return shadowsocks::NewOutbound(ctx, nullptr, logger_, "proxy", options);
  }
  // Two datagrams of one flow through the outbound and their echoes.
  Result<std::string> PacketEcho(adapter::Outbound& outbound, const std::string& data) {
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.ListenPacket(Context::Background(), udp_echo_.addr());
      if (!conn) co_return conn.error();
      auto first = co_await trojantest::EchoPacket(**conn, udp_echo_.addr(), data);
      if (!first) co_return first.error();
      auto second = co_await trojantest::EchoPacket(**conn, udp_echo_.addr(), data);
      (void)(*conn)->Close();
      if (!second) co_return second.error();
      co_return *first + *second;
    });
  }
  // Echoes `data` through a stream; `empty_first` writes nothing first, so
  // the request leaves padded and without payload.
  Result<std::string> StreamEcho(adapter::Outbound& outbound, const std::string& data, bool empty_first = false) {
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      if (empty_first) {
        if (Error err = co_await (*conn)->Write({})) co_return err;
      }
      auto out = co_await tlstest::Exchange(**conn, data, data.size());
      (void)(*conn)->Close();
      co_return out;
    });
  }

  proxytest::EchoServer echo_;
  trojantest::UdpEcho udp_echo_;
};

TEST_F(Shadowsocks2022Test, EveryMethodSingleUser) {
  std::string data = nettest::Pattern(300000, 5);
  struct Case {
    const char* method;
    const std::string& key;
  };
  const Case cases[] = {{"2022-blake3-aes-128-gcm", kKey16},
                        {"2022-blake3-aes-256-gcm", kKey32},
                        {"2022-blake3-chacha20-poly1305", kKey32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    option::ShadowsocksInboundOptions options;
    options.method = c.method;
    options.password = c.key;
    StartInbound(NewInbound(options));
    auto outbound = NewOutbound(c.method, c.key);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    auto got = StreamEcho(**outbound, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data);
    got = StreamEcho(**outbound, "after padding", true);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, "after padding");
    (void)inbound_->Close();
    inbound_.reset();
  }
  EXPECT_EQ(router_->Routed().size(), 6u);
}

TEST_F(Shadowsocks2022Test, IdentityHeadersNameTheUser) {
  option::ShadowsocksInboundOptions options;
  options.method = "2022-blake3-aes-128-gcm";
  options.password = kServer16;
  options.users = {{"alice", kKey16}, {"bob", kOther16}};
  StartInbound(NewInbound(options));
  for (const char* user : {"alice", "bob"}) {
    SCOPED_TRACE(user);
    auto outbound = NewOutbound(options.method, kServer16 + ":" + (user == std::string("alice") ? kKey16 : kOther16));
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    auto got = StreamEcho(**outbound, std::string("hello from ") + user);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, std::string("hello from ") + user);
    EXPECT_EQ(router_->Routed().back().Identity().user, user);
  }
  // A user key the server does not know, the right user key under another
  // identity key, and a plain single-key client are all refused.
  for (const std::string& password : {kServer16 + ":" + kServer16, kOther16 + ":" + kKey16, kKey16}) {
    SCOPED_TRACE(password);
    auto outbound = NewOutbound(options.method, password);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    EXPECT_FALSE(StreamEcho(**outbound, "refused").ok());
  }
  EXPECT_EQ(router_->Routed().size(), 2u);
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find(": authentication failed") != std::string::npos; }));
}

// A second server on a port of its own (the fixture's is the first hop).
std::shared_ptr<adapter::Inbound> StartServer(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger,
                                              option::ShadowsocksInboundOptions options, uint16_t& port) {
  options.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
  options.listen_port = port = proxytest::FreePort();
  auto inbound = shadowsocks::NewInbound(ctx, std::move(router), std::move(logger), "exit", std::move(options));
  if (!inbound.ok() || (*inbound)->Start(adapter::StartStage::kStart)) return nullptr;
  return *inbound;
}

// Relays strip their own identity header and pass the stream on sealed:
// a relay in front of a single-user server, and a relay in front of a
// server that tells its users apart by the next identity header.
TEST_F(Shadowsocks2022Test, RelayChains) {
  const std::string method = "2022-blake3-aes-128-gcm";
  struct Case {
    const char* name;
    bool multi_user_exit;
  };
  for (const Case& c : {Case{"single-user exit", false}, Case{"multi-user exit", true}}) {
    SCOPED_TRACE(c.name);
    option::ShadowsocksInboundOptions exit_options;
    exit_options.method = method;
    exit_options.password = c.multi_user_exit ? kServer16 : kKey16;
    if (c.multi_user_exit) exit_options.users = {{"carol", kKey16}};
    uint16_t exit_port = 0;
    auto exit = StartServer(Context::Background(), router_, logger_, exit_options, exit_port);
    ASSERT_TRUE(exit);
    option::ShadowsocksInboundOptions relay;
    relay.method = method;
    relay.password = kOther16;
    option::ShadowsocksDestination wrong{};
    wrong.name = "elsewhere";
    wrong.password = kKey32;
    option::ShadowsocksDestination next{};
    next.name = "exit";
    next.password = exit_options.password;
    next.server = "127.0.0.1";
    next.server_port = exit_port;
    relay.destinations = {wrong, next};
    StartInbound(NewInbound(relay));
    std::string chain = kOther16 + ":" + (c.multi_user_exit ? kServer16 + ":" + kKey16 : kKey16);
    auto outbound = NewOutbound(method, chain);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    std::string data = nettest::Pattern(200000, 3);
    auto got = StreamEcho(**outbound, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data);
    auto routed = router_->Routed();
    ASSERT_GE(routed.size(), 2u);
    // The relay routes to the destination server under its name.
    EXPECT_EQ(routed[routed.size() - 2].Identity().user, "exit");
    EXPECT_EQ(routed[routed.size() - 2].destination.Port(), exit_port);
    EXPECT_EQ(routed.back().Identity().user, c.multi_user_exit ? "carol" : "");
    // The chain without the relay's key is refused by the relay.
    auto direct = NewOutbound(method, c.multi_user_exit ? kServer16 + ":" + kKey16 : kKey16);
    ASSERT_TRUE(direct.ok());
    EXPECT_FALSE(StreamEcho(**direct, "refused").ok());
    (void)exit->Close();
    (void)inbound_->Close();
    inbound_.reset();
  }
}

// A client of the 2022 edition with one flow and two sockets, as a client
// looks whose NAT moved it to another address.
class DatagramClient {
 public:
  DatagramClient(const std::string& method, const std::string& password, uint16_t server)
      : session_(*shadowsocks::Method::New(method, password)), server_(server) {}
  ~DatagramClient() {
    for (int fd : fds_) ::close(fd);
  }
  // The next datagram of the flow, sealed for `to`.
  std::string Seal(const std::string& text, const network::Socksaddr& to) {
    network::Buffer payload = network::Buffer::Copy(std::as_bytes(std::span(text)), network::kPacketHeadroom), room;
    auto sealed = session_.Seal(payload, to, room);
    EXPECT_TRUE(sealed.ok());
    return std::string(reinterpret_cast<const char*>((*sealed)->Data()), (*sealed)->Len());
  }
  // Sends `datagram` to the server from socket `from` (0 or 1); the
  // payload of the reply that reached that socket within 1 s ("unopened"
  // when it did not open), or nothing.
  std::optional<std::string> Exchange(const std::string& datagram, int from) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server_);
    ::sendto(fds_[from], datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fds_[from], POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return std::nullopt;
    network::Buffer reply = network::Buffer::Get(network::kLargeBufferSize);
    ssize_t n = ::recv(fds_[from], reply.FreeSpace().data(), reply.FreeSpace().size(), 0);
    if (n <= 0) return std::nullopt;
    reply.Extend(static_cast<size_t>(n));
    if (!session_.Open(reply).ok()) return "unopened";
    return std::string(reinterpret_cast<const char*>(reply.Data()), reply.Len());
  }

 private:
  shadowsocks::ClientSession2022 session_;
  uint16_t server_;
  uint16_t ports_[2] = {};
  int fds_[2] = {nettest::BindLoopbackUdp(ports_[0]), nettest::BindLoopbackUdp(ports_[1])};
};

// Datagrams in every form the 2022 edition has: each method for one user,
// a user named by its identity header, and a relay in front of a server.
// A session's packet IDs are checked against one window whatever address
// they come from: a datagram replayed from another address is dropped,
// while the client's next datagram from there is served and answered
// there.
TEST_F(Shadowsocks2022Test, DatagramsInEveryForm) {
  struct Case {
    const char* name;
    const char* method;
    std::string server_key;
    std::vector<option::ShadowsocksUser> users;
    bool relay;
    std::string client;
    const char* user;
  };
  const Case cases[] = {
      {"aes-128", "2022-blake3-aes-128-gcm", kKey16, {}, false, kKey16, ""},
      {"aes-256", "2022-blake3-aes-256-gcm", kKey32, {}, false, kKey32, ""},
      {"chacha20", "2022-blake3-chacha20-poly1305", kKey32, {}, false, kKey32, ""},
      {"multi-user",
       "2022-blake3-aes-128-gcm",
       kServer16,
       {{"alice", kOther16}, {"bob", kKey16}},
       false,
       kServer16 + ":" + kKey16,
       "bob"},
      {"relay", "2022-blake3-aes-128-gcm", kOther16, {}, true, kOther16 + ":" + kKey16, "exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<adapter::Inbound> exit;
    option::ShadowsocksInboundOptions options;
    options.method = c.method;
    options.password = c.server_key;
    options.users = c.users;
    if (c.relay) {
      option::ShadowsocksInboundOptions exit_options;
      exit_options.method = c.method;
      exit_options.password = kKey16;
      uint16_t exit_port = 0;
      exit = StartServer(Context::Background(), router_, logger_, exit_options, exit_port);
      ASSERT_TRUE(exit);
      option::ShadowsocksDestination next{};
      next.name = "exit";
      next.password = kKey16;
      next.server = "127.0.0.1";
      next.server_port = exit_port;
      options.destinations = {next};
    }
    StartInbound(NewInbound(options));
    auto outbound = NewOutbound(c.method, c.client);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    std::string data = std::string("datagram of ") + c.name;
    auto got = PacketEcho(**outbound, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, data + data);
    auto routed = router_->Routed();
    ASSERT_FALSE(routed.empty());
    // One session for the flow's two datagrams (two with a relay: the
    // relay's and the exit's).
    EXPECT_EQ(routed.size(), c.relay ? 2u : 1u);
    EXPECT_EQ((c.relay ? routed.front() : routed.back()).Identity().user, c.user);
    DatagramClient client(c.method, c.client, port_);
    std::string first = client.Seal("first", udp_echo_.addr());
    EXPECT_EQ(client.Exchange(first, 0), "first");
    EXPECT_EQ(client.Exchange(first, 1), std::nullopt) << "a replayed datagram was served";
    EXPECT_EQ(client.Exchange(client.Seal("moved", udp_echo_.addr()), 1), "moved");
    // One more session for that flow (with a relay, one more each).
    EXPECT_EQ(router_->Routed().size(), c.relay ? 4u : 2u);
    if (exit) (void)exit->Close();
    (void)inbound_->Close();
    inbound_.reset();
    router_ = std::make_shared<proxytest::DirectRouter>();
  }
}

// Timestamps are read from the context's clock: a client at most 30
// seconds off the server's is served, streams and datagrams alike.
TEST_F(Shadowsocks2022Test, ClockDifferenceEdges) {
  const int64_t now = 1'800'000'000;
  const std::string method = "2022-blake3-aes-128-gcm";
  option::ShadowsocksInboundOptions options;
  options.method = method;
  options.password = kKey16;
  StartInbound(NewInbound(options, ClockAt(now)));
  for (int64_t skew : {-31, -30, 30, 31}) {
    SCOPED_TRACE(skew);
    auto outbound = NewOutbound(method, kKey16, ClockAt(now + skew));
    ASSERT_TRUE(outbound.ok());
    bool served = skew >= -30 && skew <= 30;
    EXPECT_EQ(StreamEcho(**outbound, "in time").ok(), served);
    if (served) EXPECT_TRUE(PacketEcho(**outbound, "in time").ok());
  }
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("bad timestamp: 1800000031") != std::string::npos; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("bad timestamp: 1799999969") != std::string::npos; }));
}

// The refused keys are in the inbound's table of creation refusals.
TEST_F(Shadowsocks2022Test, KeyLengths) {
  // A server key longer than the method's is reduced, not refused; a
  // client key must be exact.
  option::ShadowsocksInboundOptions long_key;
  long_key.method = "2022-blake3-aes-128-gcm";
  long_key.password = kKey32;
  EXPECT_TRUE(NewInbound(long_key).ok());
  auto outbound = NewOutbound("2022-blake3-aes-128-gcm", kKey32);
  ASSERT_FALSE(outbound.ok());
  EXPECT_EQ(outbound.error().Text(), "bad key length, required 16, got 32");
}

}  // namespace
}  // namespace quorlane
