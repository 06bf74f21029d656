// The Shadowsocks inbounds against real clients (ss-tunnel and v2ray, TCP
// and UDP), our own outbound through them and through v2ray's server, the
// naming of multi-user connections, the refusal of replayed salts and wrong
// keys, and the refusals at creation.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "core/common/socks/address.h"
#include "core/protocol/shadowsocks/inbound.h"
#include "core/protocol/shadowsocks/outbound.h"
#include "core/protocol/shadowsocks/wire/chunk.h"
#include "core/route/conn.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/shadowsocks/shadowsocks_peers.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

// Each test starts an inbound on port_, drives a client through it to echo_ or udp_echo_, and then
// checks the returned bytes, the router's record and the log. The fixture holds one inbound at a
// time, so loops over methods call CloseInbound before they start the next one.
class ShadowsocksInboundTest : public proxytest::InboundFixture {
 protected:
  // Returns the Result unchecked so that CreationRefusals can read the error. The options come by
  // value: what ListenOn does to them stays in this copy, and a caller can pass the same options
  // again for its next case.
  Result<std::shared_ptr<adapter::Inbound>> NewInbound(option::ShadowsocksInboundOptions options) {
    ListenOn(options);
    return shadowsocks::NewInbound(Context::Background(), router_, logger_, "ss-in", std::move(options));
  }
  // A single-user inbound, started; on TCP and UDP unless `network` says.
  void StartSingle(const std::string& method, const std::string& password, option::NetworkList network = {}) {
    option::ShadowsocksInboundOptions options;
    options.network = std::move(network);
    options.method = method;
    options.password = password;
    StartInbound(NewInbound(options));
  }
  // Reports a refusal as a non-fatal failure and returns null, since the ASSERT macros need a
  // function that returns void. Callers therefore check the pointer before they use it.
  std::shared_ptr<adapter::Outbound> Outbound(uint16_t port, const std::string& method, const std::string& password,
                                              std::optional<option::OutboundMultiplexOptions> multiplex = {},
                                              std::optional<option::UDPOverTCPOptions> udp_over_tcp = {}) {
    option::ShadowsocksOutboundOptions options;
    options.multiplex = multiplex;
    options.udp_over_tcp = udp_over_tcp;
    options.server = "127.0.0.1";
    options.server_port = port;
    options.method = method;
    options.password = password;
    auto out = shadowsocks::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    // gtest evaluates the streamed message only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }
  // Dials echo_ through the outbound, writes `data` and reads back the same number of bytes. The
  // read deadline of five seconds turns a peer that stays silent into an error, which the tests
  // for refused clients rely on.
  Result<std::string> StreamEcho(adapter::Outbound& outbound, const std::string& data) {
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      auto out = co_await tlstest::Exchange(**conn, data, data.size());
      (void)(*conn)->Close();
      co_return out;
    });
  }
  // The datagram counterpart of StreamEcho: one packet to udp_echo_ and its answer. The connection
  // is closed before the result is returned, whether or not the echo worked.
  Result<std::string> PacketEcho(adapter::Outbound& outbound, const std::string& data) {
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.ListenPacket(Context::Background(), udp_echo_.addr());
      if (!conn) co_return conn.error();
      auto out = co_await trojantest::EchoPacket(**conn, udp_echo_.addr(), data);
      (void)(*conn)->Close();
      co_return out;
    });
  }
  // Accepts an inbound_ that is already null. Close comes before the reset because the pointer is
  // needed for the call.
  void CloseInbound() {
    if (inbound_) (void)inbound_->Close();
    inbound_.reset();
  }

  proxytest::EchoServer echo_;
  trojantest::UdpEcho udp_echo_;
  tlstest::TempDir dir_;
};

constexpr const char* kPassword = "p@ss w0rd";

TEST_F(ShadowsocksInboundTest, RealClientsReachTheInbound) {
  // An AEAD chunk carries at most 16383 bytes, so 300000 bytes need at least 19 chunks in each
  // direction.
  std::string data = nettest::Pattern(300000, 7);
  for (const char* method :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    StartSingle(method, kPassword);
    // The tunnel's target is fixed when it starts: plain bytes written to tunnel.port travel as
    // Shadowsocks to port_, and the inbound connects on to the echo server.
    auto tunnel = sstest::StartSSTunnel(method, kPassword, port_, echo_.port());
    ASSERT_TRUE(tunnel) << "ss-tunnel did not start";
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print 300000 bytes twice, as
    // EXPECT_EQ would try to.
    EXPECT_TRUE(sstest::TcpExchange(tunnel.port, data) == data);
    // The name is wrapped in a std::string because == between two char pointers would compare
    // addresses and not text.
    if (std::string(method) == "aes-192-gcm" || std::string(method) == "xchacha20-ietf-poly1305") {
      // not v2ray methods
      CloseInbound();
      continue;
    }
    auto v2ray = sstest::StartV2RayTunnel(dir_, method, kPassword, port_, echo_.port());
    ASSERT_TRUE(v2ray) << "v2ray did not start";
    EXPECT_TRUE(sstest::TcpExchange(v2ray.port, data) == data);
    CloseInbound();
  }
  // The router's record covers all the methods above. The check for an empty list keeps the loop
  // below from passing without looking at anything.
  auto routed = router_->Routed();
  ASSERT_FALSE(routed.empty());
  for (const auto& m : routed) {
    EXPECT_EQ(m.Identity().inbound, "ss-in");
    EXPECT_EQ(m.Identity().inbound_type, "shadowsocks");
    // A single-user inbound has no name to give, so the user stays empty in the metadata.
    EXPECT_EQ(m.Identity().user, "");
    EXPECT_EQ(m.destination, echo_.addr());
  }
  // Comparing find with 0 asks for a prefix, so a line that starts with a user tag such as
  // "[alice] " would not match.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("inbound connection to 127.0.0.1:") == 0; }));
}

TEST_F(ShadowsocksInboundTest, RealClientsSendDatagrams) {
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    StartSingle(method, kPassword);
    // Both tunnels are pointed at the UDP echo's port, so the datagrams take the inbound's packet
    // path.
    uint16_t target = udp_echo_.addr().Port();
    auto tunnel = sstest::StartSSTunnel(method, kPassword, port_, target);
    ASSERT_TRUE(tunnel) << "ss-tunnel did not start";
    EXPECT_EQ(sstest::UdpExchange(tunnel.port, "ping from ss-tunnel"), "ping from ss-tunnel");
    auto v2ray = sstest::StartV2RayTunnel(dir_, method, kPassword, port_, target);
    ASSERT_TRUE(v2ray) << "v2ray did not start";
    EXPECT_EQ(sstest::UdpExchange(v2ray.port, std::string(1200, 'v')), std::string(1200, 'v'));
    CloseInbound();
  }
  // A packet flow logs two lines, one with the client's address after "from" and one with the
  // destination after "to"; both are wanted.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("inbound packet connection from 127.0.0.1:") == 0; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("inbound packet connection to 127.0.0.1:") == 0; }));
}

TEST_F(ShadowsocksInboundTest, OurOutboundThroughOurInboundAndV2Ray) {
  std::string data = nettest::Pattern(200000, 3);
  // "none" is tried only between our own two ends; the v2ray half of the loop is skipped for it.
  for (const char* method : {"none", "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    StartSingle(method, kPassword);
    auto outbound = Outbound(port_, method, kPassword);
    ASSERT_TRUE(outbound);
    auto got = StreamEcho(*outbound, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data);
    auto echoed = PacketEcho(*outbound, "datagram " + std::string(method));
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    EXPECT_EQ(*echoed, "datagram " + std::string(method));
    // Closed before the `continue` below, so the pass for "none" leaves no inbound behind either.
    CloseInbound();
    if (std::string(method) == "none") continue;

    // From here v2ray is the server and our inbound is out of the picture: the new outbound dials
    // v2ray.port.
    auto v2ray = sstest::StartV2RayServer(dir_, method, kPassword);
    ASSERT_TRUE(v2ray) << "v2ray did not start";
    auto to_v2ray = Outbound(v2ray.port, method, kPassword);
    ASSERT_TRUE(to_v2ray);
    got = StreamEcho(*to_v2ray, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data);
    echoed = PacketEcho(*to_v2ray, "to v2ray");
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    EXPECT_EQ(*echoed, "to v2ray");
  }
}

// Reads exactly `n` bytes into `out`, waiting at most ten seconds for each part.
bool ReadExactly(int fd, size_t n, std::string& out) {
  // On failure `out` keeps what did arrive, which lets the bulk test report how far the stream
  // got.
  std::vector<char> buf(1 << 16);
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    // poll returns 0 on a timeout and -1 on an error, and both end the read. The ten seconds start
    // again for every part, so a slow but steady stream is not cut off.
    if (::poll(&p, 1, 10000) != 1) return false;
    // Capped at the bytes still wanted, so anything sent beyond `n` stays in the socket for a
    // later read to find.
    ssize_t got = ::read(fd, buf.data(), std::min(buf.size(), n));
    // A read of 0 means the peer closed before all `n` bytes came, which counts as a failure here.
    if (got <= 0) return false;
    out.append(buf.data(), static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A user's bulk stream relayed as the router does, through our outbound and
// our inbound to an echo server: each end seals and opens while it copies,
// so chunks split across reads and reads that hold several chunks all come
// through in order, in both directions; once the bulk has passed the idle
// connection holds no more buffers than after a short exchange, and the end
// of the stream follows the last byte.
TEST_F(ShadowsocksInboundTest, BulkEchoThroughOurOutboundAndInbound) {
  // 6 << 20 is 6291456 bytes.
  const std::string data = nettest::Pattern(6 << 20, 11);
  struct Case {
    const char* method;
    const char* password;
  } cases[] = {
      {"aes-128-gcm", kPassword},
      {"chacha20-ietf-poly1305", kPassword},
      {"2022-blake3-aes-128-gcm", "MDLvPcS7Lhv6ZTFgE7GzHw=="},
  };
  route::ConnectionManager manager;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // TCP alone: a UDP listener takes its read buffers when its task first
    // runs, which may be after the idle figure is taken.
    StartSingle(c.method, c.password, option::NetworkList{"tcp"});
    auto outbound = Outbound(port_, c.method, c.password);
    ASSERT_TRUE(outbound);
    // Port 0 lets the system pick a free one. The acceptor stands in for a local inbound: `fd` is
    // the user's end of the connection, and the accepted end goes to the connection manager.
    boost::asio::ip::tcp::acceptor acceptor{io_.io(), {boost::asio::ip::make_address("127.0.0.1"), 0}};
    int fd = nettest::PosixConnect(acceptor.local_endpoint().port());
    ASSERT_GE(fd, 0);
    network::ConnPtr user = nettest::AcceptOne(io_, acceptor, fd).first;
    // Filled in by hand because no inbound took this connection; the manager relays it to
    // md.destination through `outbound`.
    adapter::InboundContext md;
    md.EditIdentity().network = constant::Network::kTCP;
    md.destination = echo_.addr();
    // Detached, so the relay runs on io_ while this thread blocks on `fd`.
    boost::asio::co_spawn(io_.io(), manager.NewConnection(Context::Background(), outbound, user, md),
                          boost::asio::detached);
    std::string hello;
    ASSERT_TRUE(nettest::WriteAll(fd, "hello"));
    ASSERT_TRUE(ReadExactly(fd, 5, hello));
    EXPECT_EQ(hello, "hello");
    // Taken only after "hello" has made the round trip, when the relay is set up in both
    // directions. It is the ceiling for the check after the bulk transfer.
    const int64_t idle = network::BuffersInUse();
    // Written by the writer thread and read here only after join, so it needs no lock.
    bool sent = false;
    // Writing needs its own thread. If this one wrote all 6 MiB before reading, the echoed bytes
    // would fill the socket buffers on the way back and the whole chain would stall.
    std::thread writer([&] {
      // Writes of uneven sizes, so chunks and reads never line up.
      for (size_t at = 0, step = 1000; at < data.size(); at += step, step = step * 7 % 150001 + 1) {
        // The sizes run 1000, 7001, 49008, 43055 and so on: 49008 * 7 is 343056, which leaves
        // 43054 modulo 150001, plus 1. The added 1 keeps a step from being 0, and substr shortens
        // the last piece to what is left.
        sent = nettest::WriteAll(fd, data.substr(at, step));
        if (!sent) break;
      }
    });
    std::string got;
    bool all = ReadExactly(fd, data.size(), got);
    // Joined before the checks, so the writer's last store to `sent` is visible to them.
    writer.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(all) << got.size() << " of " << data.size() << " bytes came back";
    EXPECT_TRUE(got == data) << "bytes changed or out of order";
    // Polled, because the relay may give its buffers back a moment after the last byte has reached
    // this side.
    EXPECT_TRUE(testutil::WaitUntil([&] { return network::BuffersInUse() <= idle; }))
        << network::BuffersInUse() - idle << " more buffers held by the idle connection";
    ::shutdown(fd, SHUT_WR);
    // Only the sending side of `fd` was shut down, so the end of the stream has to pass through
    // both proxies to the echo server and come back. An empty `rest` shows that no stray bytes
    // follow the echoed data.
    std::string rest;
    EXPECT_TRUE(nettest::ReadToEnd(fd, rest)) << "the end of the stream did not come back";
    EXPECT_EQ(rest, "");
    ::close(fd);
    CloseInbound();
  }
  (void)manager.Close();
}

// Our outbound multiplexed, or with UDP over TCP, through our inbound; once
// both are closed, nothing their connections held stays in use.
TEST_F(ShadowsocksInboundTest, MultiplexAndUdpOverTcpThroughOurInbound) {
  std::string data = nettest::Pattern(200000, 5);
  // Shared by the three cases. Multiplexing is enabled on the inbound throughout, also for the
  // case whose client does not use it.
  option::ShadowsocksInboundOptions options;
  options.method = "aes-128-gcm";
  options.password = kPassword;
  options.multiplex = option::InboundMultiplexOptions{.enabled = true};
  // Each row turns on one of the two features and leaves the other unset. The h2mux row names no
  // protocol, so it runs with the default one.
  struct Case {
    const char* name;
    std::optional<option::OutboundMultiplexOptions> multiplex;
    std::optional<option::UDPOverTCPOptions> udp_over_tcp;
  } cases[] = {
      {"yamux", option::OutboundMultiplexOptions{.enabled = true, .protocol = "yamux"}, {}},
      {"h2mux", option::OutboundMultiplexOptions{.enabled = true}, {}},
      {"udp over tcp", {}, option::UDPOverTCPOptions{.enabled = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before either end exists, so everything the inbound and the outbound take during this
    // case counts against it.
    const int64_t buffers = network::BuffersInUse();
    StartInbound(NewInbound(options));
    auto outbound = Outbound(port_, "aes-128-gcm", kPassword, c.multiplex, c.udp_over_tcp);
    ASSERT_TRUE(outbound);
    auto got = StreamEcho(*outbound, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data);
    auto echoed = PacketEcho(*outbound, std::string("datagram ") + c.name);
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    EXPECT_EQ(*echoed, std::string("datagram ") + c.name);
    (void)outbound->Close();
    CloseInbound();
    // Polled, since connections may finish closing after Close has returned. The test is <=
    // because falling below the starting figure is no leak.
    EXPECT_TRUE(testutil::WaitUntil([&] { return network::BuffersInUse() <= buffers; }))
        << network::BuffersInUse() - buffers << " buffers still in use";
  }
  // Only the last case asks for UDP over TCP. Its datagram would also echo over plain UDP, so this
  // line is what proves the way it travelled.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("inbound UoT connection to "); }));
}

// Records what the inbound hands it and passes the connections on.
class RecordingTracker final : public adapter::SSMTracker {
 public:
  // An entry reads "tcp alice ss-in". With an empty user the two separators meet, which gives the
  // double space in "tcp  ss-in".
  network::ConnPtr TrackConnection(network::ConnPtr conn, const adapter::InboundContext& metadata) override {
    std::lock_guard lock(mu);
    seen.push_back("tcp " + metadata.Identity().user + " " + metadata.Identity().inbound);
    return conn;
  }
  network::PacketConnPtr TrackPacketConnection(network::PacketConnPtr conn,
                                               const adapter::InboundContext& metadata) override {
    std::lock_guard lock(mu);
    seen.push_back("udp " + metadata.Identity().user + " " + metadata.Identity().inbound);
    return conn;
  }
  // Guards `seen`, which connections append to while they are served and the test reads from its
  // own thread.
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(ShadowsocksInboundTest, MultiUserNamesConnectionsByUser) {
  option::ShadowsocksInboundOptions options;
  options.method = "aes-256-gcm";
  // The second user has no name, so the log falls back to its index, counted from 0, and shows
  // "[1]". The metadata still carries the empty name.
  options.users = {{"alice", "alice-pw"}, {"", "nameless-pw"}};
  options.detour = "next";
  auto created = NewInbound(options);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  // The cast gives access to SetTracker and UpdateUsers. It has to succeed here although the
  // options do not set `managed`.
  auto inbound = std::dynamic_pointer_cast<adapter::ManagedSSMServer>(*created);
  ASSERT_TRUE(inbound);
  auto tracker = std::make_shared<RecordingTracker>();
  // Installed before the start, so that the first connection is already recorded.
  inbound->SetTracker(tracker);
  StartInbound(*created);

  // The two clients differ only in their password. No user name is configured on them, so the
  // inbound must find the user by the key that opens the request.
  auto alice = Outbound(port_, "aes-256-gcm", "alice-pw");
  auto nameless = Outbound(port_, "aes-256-gcm", "nameless-pw");
  ASSERT_TRUE(alice && nameless);
  // value_or turns an error into an empty string, which then fails the comparison. These three
  // exchanges run one after another, and the checks on `routed` and `seen` below depend on that
  // order.
  EXPECT_EQ(StreamEcho(*alice, "from alice").value_or(""), "from alice");
  EXPECT_EQ(StreamEcho(*nameless, "from nameless").value_or(""), "from nameless");
  EXPECT_EQ(PacketEcho(*nameless, "packet").value_or(""), "packet");
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[alice] inbound connection to ") == 0; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[1] inbound connection to ") == 0; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[1] inbound packet connection from ") == 0; }));
  auto routed = router_->Routed();
  // Two streams and one packet flow.
  ASSERT_EQ(routed.size(), 3u);
  EXPECT_EQ(routed[0].Identity().user, "alice");
  EXPECT_EQ(routed[1].Identity().user, "");
  for (const auto& m : routed) EXPECT_EQ(m.Identity().inbound_detour, "next");
  {
    std::lock_guard lock(tracker->mu);
    EXPECT_EQ(tracker->seen, (std::vector<std::string>{"tcp alice ss-in", "tcp  ss-in", "udp  ss-in"}));
  }

  // A refused password keeps the old users.
  EXPECT_EQ(inbound->UpdateUsers({"carol", "dave"}, {"nameless-pw", ""}).Text(), "missing password");
  EXPECT_EQ(StreamEcho(*alice, "still alice").value_or(""), "still alice");
  // An error tests true, so ASSERT_FALSE means that the update was accepted.
  ASSERT_FALSE(inbound->UpdateUsers({"carol"}, {"nameless-pw"}));
  // The client is unchanged and still uses "nameless-pw", but that password now belongs to carol,
  // so the new connection is routed under her name.
  EXPECT_EQ(StreamEcho(*nameless, "now carol").value_or(""), "now carol");
  EXPECT_EQ(router_->Routed().back().Identity().user, "carol");
  // The update replaces the list and does not add to it, so alice's key no longer opens anything.
  EXPECT_FALSE(StreamEcho(*alice, "gone").ok());
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("authentication failed") != std::string::npos; }));
}

// The first bytes a client sends for `payload` to the echo server: salt,
// sealed address, sealed payload.
std::string ClientRequest(const shadowsocks::Method& method, const network::Socksaddr& to, const std::string& payload) {
  // Sized for the address first, which PutAddress writes in place; the payload is then appended,
  // and both are sealed as one run of plaintext.
  std::vector<std::byte> plain(socks::AddressLength(to));
  socks::PutAddress(plain.data(), to);
  for (char c : payload) plain.push_back(static_cast<std::byte>(c));
  // For "hello once" to an IPv4 address the plaintext is 7 + 10 = 17 bytes. With aes-128-gcm one
  // chunk takes 2 + 16 for the sealed length and 17 + 16 for the sealed payload, 51 in all, and
  // the 16-byte salt makes 67.
  std::string wire(method.SaltSize() + shadowsocks::SealedSize(plain.size()), '\0');
  auto* out = reinterpret_cast<std::byte*>(wire.data());
  // A new salt on every call, so two requests built here do not count as replays of each other. It
  // must be written before Init, which derives the session key from it.
  RAND_bytes(reinterpret_cast<unsigned char*>(out), static_cast<int>(method.SaltSize()));
  shadowsocks::AeadCipher sealer;
  sealer.Init(method, std::span(out, method.SaltSize()), true);
  shadowsocks::SealChunks(sealer, plain, out + method.SaltSize());
  return wire;
}

// Sends `wire` and reads what comes back until the server closes (3 s).
std::string Send(uint16_t port, const std::string& wire) {
  // Half-closes after writing, so the server sees the end of the request but can still answer. An
  // empty return means that nothing came back.
  int fd = nettest::PosixConnect(port);
  nettest::WriteAll(fd, wire);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  nettest::ReadToEnd(fd, out, std::chrono::seconds(3));
  ::close(fd);
  return out;
}

TEST_F(ShadowsocksInboundTest, ReplayedSaltAndWrongKeyAreRefused) {
  StartSingle("aes-128-gcm", kPassword);
  auto method = *shadowsocks::Method::New("aes-128-gcm", kPassword);
  // Kept in a variable because the replay needs the very same bytes, salt included.
  std::string request = ClientRequest(*method, echo_.addr(), "hello once");
  // The echo's answer comes back sealed: something longer than a salt.
  EXPECT_GT(Send(port_, request).size(), method->SaltSize());
  // The password is right and the bytes were accepted a moment ago, so only the remembered salt
  // can refuse them.
  EXPECT_EQ(Send(port_, request), "");
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find(": replayed salt") != std::string::npos; }));
  EXPECT_EQ(router_->Routed().size(), 1u);

  auto wrong = *shadowsocks::Method::New("aes-128-gcm", "not the password");
  // ClientRequest draws a fresh salt, so this request fails on its key and not as a replay.
  EXPECT_EQ(Send(port_, ClientRequest(*wrong, echo_.addr(), "hello")), "");
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find(": authentication failed") != std::string::npos; }));
  EXPECT_EQ(router_->Routed().size(), 1u);
  // Neither the configured password nor the one the client tried may show up in a log line,
  // failures included.
  for (const auto& line : logger_->Lines()) {
    EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("not the password"), std::string::npos) << line.text;
  }
}

TEST_F(ShadowsocksInboundTest, CreationRefusals) {
  // `password` is the server's own and `users` have theirs; `destinations` and `managed` switch
  // those options on.
  struct Case {
    const char* method;
    const char* password;
    std::vector<option::ShadowsocksUser> users;
    bool destinations;
    bool managed;
    const char* error;
  };
  // Several rows also fix the order of the checks. The first one sets users, destinations and
  // managed together and must get the error about combining, not the one about managed servers.
  // Method names are matched exactly, so upper case is refused.
  const std::vector<Case> cases = {
      {"aes-128-gcm", "x", {{"a", "b"}}, true, true, "users and destinations options must not be combined"},
      {"aes-128-gcm",
       "",
       {{"a", "b"}},
       false,
       true,
       "users and destinations options are not supported in managed servers"},
      {"none", "", {{"a", "b"}}, false, false, "unsupported method: none"},
      {"aes-128-ctr", "x", {}, false, false, "unsupported method: aes-128-ctr"},
      {"AES-128-GCM", "x", {}, false, false, "unsupported method: AES-128-GCM"},
      {"aes-128-gcm", "", {}, false, false, "missing password"},
      {"aes-128-gcm", "", {{"a", ""}}, false, false, "missing password"},
      {"2022-blake3-chacha20-poly1305", "", {{"a", "b"}}, false, false, "invalid argument"},
      // 2022 keys are base64 of at least the method's key length.
      {"2022-blake3-aes-128-gcm", "", {}, false, false, "missing psk"},
      {"2022-blake3-aes-128-gcm", "c2hvcnQ=", {}, false, false, "bad key"},
      {"2022-blake3-aes-256-gcm", "MDLvPcS7Lhv6ZTFgE7GzHw==", {}, false, false, "bad key"},
      {"2022-blake3-aes-128-gcm", "MDLvPcS7Lhv6ZTFgE7GzHw==", {{"a", ""}}, false, false, "missing password"},
      {"2022-blake3-aes-128-gcm", "MDLvPcS7Lhv6ZTFgE7GzHw==", {{"a", "c2hvcnQ="}}, false, false, "bad key"},
      // A relay speaks the AES methods of the 2022 edition only; its own
      // key and each destination's are checked like a server's.
      {"aes-128-gcm", "x", {}, true, false, "invalid argument"},
      {"2022-blake3-chacha20-poly1305",
       "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=",
       {},
       true,
       false,
       "invalid argument"},
      {"2022-blake3-aes-128-gcm", "", {}, true, false, "missing psk"},
      {"2022-blake3-aes-128-gcm", "MDLvPcS7Lhv6ZTFgE7GzHw==", {}, true, false, "missing password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    option::ShadowsocksInboundOptions options;
    options.method = c.method;
    options.password = c.password;
    options.users = c.users;
    options.managed = c.managed;
    // One default-constructed destination is enough to make the server a relay. Its password is
    // empty, which is what the last row's "missing password" refers to.
    if (c.destinations) options.destinations.push_back({});
    auto inbound = NewInbound(options);
    ASSERT_FALSE(inbound.ok());
    EXPECT_EQ(inbound.error().Text(), c.error);
  }
  // A managed server starts with no users and refuses every client.
  option::ShadowsocksInboundOptions managed;
  // No password is set, which without `managed` would be refused with "missing password", as in
  // the cases above.
  managed.method = "aes-128-gcm";
  managed.managed = true;
  StartInbound(NewInbound(managed));
  // Creating the outbound contacts no server, so it succeeds with whatever password; the refusal
  // shows only when the stream is used.
  auto outbound = Outbound(port_, "aes-128-gcm", "anything");
  EXPECT_FALSE(StreamEcho(*outbound, "nobody").ok());
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find(": no users") != std::string::npos; }));
}

}  // namespace
}  // namespace quorlane
