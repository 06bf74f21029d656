// Multiplexing: the framings, many streams and flows over one connection
// between our client and server for each protocol, the placement of
// streams on sessions, and the limits a session keeps against its peer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "core/transport/mux/frame.h"
#include "core/transport/mux/options.h"
#include "tests/core/common/mux/mux_test_util.h"
#include "tests/core/protocol/trojan/trojan_peers.h"
#include "tests/support/bytes.h"
#include "tests/support/wait_until.h"

namespace quorlane {
namespace {

using muxtest::MuxServer;
using muxtest::PortDialer;
using nettest::IoThread;

using testing::Bytes;

// Each row is written with the protocol's Put function and parsed back with its Parse function, so
// the two are checked against each other; the expected length is checked on its own. The second
// table feeds hand-written bytes and pins the exact error text.
TEST(MuxFrames, HeadersRoundTripAndMalformedOnesFail) {
  struct Case {
    const char* name;
    mux::Protocol protocol;
    mux::Header header;
    // Bytes the Put function must report. A smux update takes 16 where the other smux rows take 8,
    // because its window and consumed values follow the 8-byte header; the yamux rows all take 12.
    size_t length;
  } cases[] = {
      {"smux open", mux::Protocol::kSmux, {.open = true, .stream = 3}, 8},
      {"smux data", mux::Protocol::kSmux, {.stream = 5, .length = 65535}, 8},
      {"smux fin", mux::Protocol::kSmux, {.fin = true, .stream = 7}, 8},
      {"smux update",
       mux::Protocol::kSmux,
       {.kind = mux::Header::kWindow, .stream = 9, .window = 262144, .consumed = 77},
       16},
      {"yamux open with data", mux::Protocol::kYamux, {.open = true, .stream = 1, .length = 100}, 12},
      {"yamux window and fin",
       mux::Protocol::kYamux,
       {.kind = mux::Header::kWindow, .fin = true, .stream = 2, .window = 4096},
       12},
      {"yamux reset", mux::Protocol::kYamux, {.kind = mux::Header::kWindow, .reset = true, .stream = 11}, 12},
      {"yamux ping", mux::Protocol::kYamux, {.kind = mux::Header::kPing, .ack = true, .value = 0xDEADBEEF}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool smux = c.protocol == mux::Protocol::kSmux;
    std::array<std::byte, mux::kMaxHeader> out;
    size_t n = smux ? mux::PutSmux(out.data(), c.header) : mux::PutYamux(out.data(), c.header);
    ASSERT_EQ(n, c.length);
    mux::Header back;
    // Each proper prefix, from 0 to n - 1 bytes, must parse as a success of 0 bytes. That result
    // means "read more", so a header split across two reads is not taken for a malformed one.
    for (size_t cut = 0; cut < n; ++cut) {
      auto short_parse =
          smux ? mux::ParseSmux(std::span(out).first(cut), back) : mux::ParseYamux(std::span(out).first(cut), back);
      ASSERT_TRUE(short_parse.ok());
      EXPECT_EQ(*short_parse, 0u);
    }
    auto parsed = smux ? mux::ParseSmux(std::span(out).first(n), back) : mux::ParseYamux(std::span(out).first(n), back);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    EXPECT_EQ(*parsed, n);
    // The header parsed into is fresh for each row, so a field the wire format does not carry must
    // still equal the default in the row, such as consumed for yamux.
    EXPECT_EQ(back.kind, c.header.kind);
    EXPECT_EQ(back.stream, c.header.stream);
    EXPECT_EQ(back.length, c.header.length);
    EXPECT_EQ(back.open, c.header.open);
    // For smux a reset is expected to come back as a fin. No smux row above sets reset, so that
    // half of the condition matters only for a row added later.
    EXPECT_EQ(back.fin, c.header.fin || (smux && c.header.reset));
    EXPECT_EQ(back.window, c.header.window);
    EXPECT_EQ(back.consumed, c.header.consumed);
    // Only yamux is held to bringing back reset and value; the smux parser is not asked for them.
    if (!smux) {
      EXPECT_EQ(back.reset, c.header.reset);
      EXPECT_EQ(back.value, c.header.value);
    }
  }

  // Every row is a full header with one thing wrong, so the parser must return an error and not 0
  // for "read more". In the smux row 2, 0, 5, 0 the version is 2, the command 0 and the length 5,
  // low byte first: an open that claims data.
  struct Bad {
    const char* name;
    bool smux;
    std::vector<std::byte> data;
    const char* error;
  } bad[] = {
      {"smux version 1", true, Bytes({1, 2, 0, 0, 1, 0, 0, 0}), "smux: unknown version 1"},
      {"smux open with data", true, Bytes({2, 0, 5, 0, 1, 0, 0, 0}), "smux: command 0 with data"},
      {"smux short update", true, Bytes({2, 4, 4, 0, 1, 0, 0, 0}), "smux: update of 4 bytes"},
      {"smux unknown command", true, Bytes({2, 9, 0, 0, 1, 0, 0, 0}), "smux: unknown command 9"},
      {"yamux version 1", false, Bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "yamux: unknown version 1"},
      {"yamux unknown type", false, Bytes({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "yamux: unknown type 4"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    mux::Header h;
    auto parsed = b.smux ? mux::ParseSmux(b.data, h) : mux::ParseYamux(b.data, h);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Text(), b.error);
  }
}

TEST(MuxFrames, PrefaceRequestAndReply) {
  mux::Preface preface;
  // The preface is three bytes: version, protocol, flags. Two bytes are too few, which is a
  // success of 0 and not an error.
  EXPECT_EQ(*mux::ParsePreface(Bytes({1, 2}), preface), 0u);
  ASSERT_EQ(*mux::ParsePreface(Bytes({1, 1, 1}), preface), 3u);
  EXPECT_EQ(preface.protocol, mux::Protocol::kSmux);
  EXPECT_TRUE(preface.padding);
  // One field is wrong at a time, and the message must name that field and its value. In the last
  // row protocol 3 is accepted, so the complaint is about the flags.
  EXPECT_EQ(mux::ParsePreface(Bytes({2, 1, 0}), preface).error().Text(), "unknown multiplex version 2");
  EXPECT_EQ(mux::ParsePreface(Bytes({1, 4, 0}), preface).error().Text(), "unknown multiplex protocol 4");
  EXPECT_EQ(mux::ParsePreface(Bytes({1, 3, 2}), preface).error().Text(), "unknown multiplex flags 2");

  mux::StreamRequest request;
  // Nine bytes: the network (2), the address type (3), a name length of 4, the name, and the port
  // with its high byte first, 0 * 256 + 53 = 53. Every cut from 0 to 8 bytes must ask for more.
  auto req = Bytes({2, 3, 4, 'h', 'o', 's', 't', 0, 53});
  for (size_t cut = 0; cut < req.size(); ++cut)
    EXPECT_EQ(*mux::ParseStreamRequest(std::span(req).first(cut), request), 0u);
  ASSERT_EQ(*mux::ParseStreamRequest(req, request), req.size());
  EXPECT_EQ(request.network, mux::StreamNetwork::kUdpPacket);
  EXPECT_EQ(request.destination.String(), "host:53");
  // The request is still incomplete here, yet it fails: the network is judged as soon as it is
  // read, without waiting for an address that could not help.
  EXPECT_EQ(mux::ParseStreamRequest(Bytes({3, 1}), request).error().Text(), "unknown stream network 3");

  std::array<std::byte, mux::kMaxReplyLength> out;
  // The reply is cut by one byte first, so a message missing its last character must read as
  // incomplete and not come back shortened.
  size_t n = mux::PutStreamReply(out, false, "refused");
  mux::StreamReply reply;
  EXPECT_EQ(*mux::ParseStreamReply(std::span(out).first(n - 1), reply), 0u);
  ASSERT_EQ(*mux::ParseStreamReply(std::span(out).first(n), reply), n);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "refused");
  // The length is 0x0401 = 1025, high byte first. It is refused from these three bytes alone, so a
  // peer cannot make the reader wait for, or store, an overlong message.
  EXPECT_EQ(mux::ParseStreamReply(Bytes({1, 0x04, 0x01}), reply).error().Text(), "stream error message of 1025 bytes");
}

TEST(MuxOptions, ProtocolsBrutalRatesAndDisabledHooks) {
  auto logger = std::make_shared<testing::CaptureLogger>();
  // Nothing is started to listen for this dialer, so the rows that expect a client also show that
  // creating one needs no connection.
  auto dialer = std::make_shared<PortDialer>(1);
  struct Case {
    // Brutal rates are upload first, then download, and each is rejected on its own with a message
    // naming the direction. One is the smallest rate tried that passes; 0 and -1 are refused.
    const char* name;
    option::OutboundMultiplexOptions options;
    std::string error;  // empty: a client
  } cases[] = {
      {"empty protocol is h2mux", {.enabled = true, .protocol = "", .brutal = std::nullopt}, ""},
      {"smux", {.enabled = true, .protocol = "smux", .brutal = std::nullopt}, ""},
      {"quic", {.enabled = true, .protocol = "quic", .brutal = std::nullopt}, "unknown protocol: quic"},
      {"up 1 Mbit/s passes", {.enabled = true, .protocol = "", .brutal = option::BrutalOptions{true, 1, 1}}, ""},
      {"up 0",
       {.enabled = true, .protocol = "", .brutal = option::BrutalOptions{true, 0, 10}},
       "brutal: invalid upload speed"},
      {"up -1",
       {.enabled = true, .protocol = "", .brutal = option::BrutalOptions{true, -1, 10}},
       "brutal: invalid upload speed"},
      {"down 0",
       {.enabled = true, .protocol = "", .brutal = option::BrutalOptions{true, 10, 0}},
       "brutal: invalid download speed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = mux::NewClientWithOptions(dialer, logger, c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(client.ok()) << client.error().Text();
      EXPECT_NE(*client, nullptr);
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().Text(), c.error);
    }
  }
  // Options left at their defaults give a null client inside a successful result. A caller must
  // therefore check for null as well as for an error before using the client.
  EXPECT_EQ(*mux::NewClientWithOptions(dialer, logger, {}), nullptr);
  EXPECT_EQ(*mux::ParseProtocol(""), mux::Protocol::kH2mux);

  auto router = std::make_shared<proxytest::DirectRouter>();
  EXPECT_EQ(*mux::NewRouterWithOptions(router, logger, {.enabled = false, .brutal = std::nullopt}), router);
  EXPECT_NE(*mux::NewRouterWithOptions(router, logger, {.enabled = true, .brutal = std::nullopt}), router);
  // The rates are checked before the platform. Valid rates of 1 and 1 get as far as the platform
  // message, while an upload of 0 in the next check stops at the speed message.
  EXPECT_EQ(mux::NewRouterWithOptions(router, logger, {.enabled = true, .brutal = option::BrutalOptions{true, 1, 1}})
                .error()
                .Text(),
            "TCP Brutal is only supported on Linux");
  EXPECT_EQ(mux::NewRouterWithOptions(router, logger, {.enabled = true, .brutal = option::BrutalOptions{true, 0, 1}})
                .error()
                .Text(),
            "brutal: invalid upload speed");
}

// Only the whole marker destination opens a session; with multiplexing off
// the router is not wrapped at all.
TEST(MuxRouter, OtherDestinationsPassAsOrdinaryStreams) {
  IoThread io;
  auto direct = std::make_shared<proxytest::DirectRouter>();
  // The router behind refuses what it is handed, so RouteStream returns instead of waiting on a
  // relay; it still records the destination, which is what the test looks at.
  direct->block = true;
  auto logger = std::make_shared<testing::CaptureLogger>();
  auto router = *mux::NewRouterWithOptions(direct, logger, {.enabled = true, .brutal = std::nullopt});
  for (uint16_t port : {443, 0}) {
    auto [server_conn, client_conn] = muxtest::ConnPair(io);
    adapter::InboundContext metadata;
    // The name is the marker's own and only the port differs, so a comparison by name alone would
    // wrongly open a session for both streams.
    metadata.destination = network::Socksaddr::FromFqdn(mux::kDestinationName, port);
    (void)client_conn->Close();
    // A refused stream ends its routing at once.
    (void)io.Run([&]() -> network::Task<Error> {
      co_return co_await router->RouteStream(Context::Background(), server_conn, metadata);
    });
  }
  auto routed = direct->Routed();
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0].destination.String(), "mux.quorlane.arpa:443");
  EXPECT_EQ(routed[1].destination.String(), "mux.quorlane.arpa:0");
}

// Writes `size` bytes on a new stream to the echo server and reads them back.
network::Task<Result<size_t>> EchoStream(mux::Client& client, network::Socksaddr echo, size_t size, int seed) {
  auto conn = co_await client.DialContext(Context::Background(), "tcp", echo);
  if (!conn) co_return conn.error();
  std::vector<std::byte> out(size);
  // The pattern depends on the position and the seed: seed 0 gives 0, 131, 6 (262 & 0xFF), and
  // seed 1 gives 1, 132, 7. Two streams whose seeds differ by less than 256 differ at every
  // position, so bytes delivered to the wrong stream fail the final comparison.
  for (size_t i = 0; i < size; ++i) out[i] = std::byte((i * 131 + seed) & 0xFF);
  // Writes go out in pieces of at most 16384 bytes: 200000 bytes make twelve full pieces and a
  // last one of 3392. All of it is written before the first read, so the echo piles up in windows
  // and buffers meanwhile, and only the reads have a deadline.
  for (size_t at = 0; at < size; at += 16384)
    if (Error e = co_await (*conn)->Write(std::span(out).subspan(at, std::min<size_t>(16384, size - at)))) co_return e;
  std::vector<std::byte> in(size);
  size_t got = 0;
  (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // A read may return less than was asked for, so the loop goes on behind what has arrived until
  // the whole size is there or a read fails.
  while (got < size) {
    auto n = co_await (*conn)->Read(std::span(in).subspan(got));
    if (!n) co_return n.error();
    got += *n;
  }
  (void)(*conn)->Close();
  if (in != out) co_return Error::New("echo differs");
  co_return got;
}

// Sends `text` on a new packet flow to the UDP echo server and returns
// what came back.
network::Task<Result<std::string>> EchoDatagram(mux::Client& client, network::Socksaddr echo, std::string text) {
  auto conn = co_await client.ListenPacket(Context::Background(), echo);
  if (!conn) co_return conn.error();
  // The flow is closed before the result is looked at, so a failed echo does not leave it open on
  // the session.
  auto echoed = co_await trojantest::EchoPacket(**conn, echo, text);
  (void)(*conn)->Close();
  co_return echoed;
}

// Fixture for the tests run once per protocol. The sessions work on the thread of io_ while the
// test body stays on its own, so results come back through blocking calls and state that changes
// later is polled.
class MuxSessions : public ::testing::TestWithParam<mux::Protocol> {
 protected:
  // Sets enabled and the protocol itself, whatever the caller passed, so the tables can leave them
  // out. Each call also replaces dialer_: its dial count and its held connections are those of the
  // newest client only.
  std::shared_ptr<mux::Client> NewClient(uint16_t port, option::OutboundMultiplexOptions options) {
    options.enabled = true;
    options.protocol = muxtest::Name(GetParam());
    dialer_ = std::make_shared<PortDialer>(port);
    auto client = mux::NewClientWithOptions(dialer_, logger_, options);
    EXPECT_TRUE(client.ok()) << client.error().Text();
    return *client;
  }
  // Declared first, so it is destroyed last, after the dialer and the logger that work on its
  // thread may still use.
  IoThread io_;
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<PortDialer> dialer_;
};

TEST_P(MuxSessions, ManyStreamsAndFlowsShareOneConnection) {
  for (bool padding : {false, true}) {
    SCOPED_TRACE(padding ? "padded" : "plain");
    MuxServer server(io_, padding);
    proxytest::EchoServer echo;
    trojantest::UdpEcho udp_echo;
    auto client =
        NewClient(server.port(), {.protocol = "", .max_connections = 1, .padding = padding, .brutal = std::nullopt});
    constexpr int kStreams = 32;
    std::vector<std::future<std::optional<Result<size_t>>>> results;
    // The client, the address and the index are parameters and not captures: parameters are copied
    // into the coroutine's frame, whereas captures would stay in the lambda object and tie the
    // coroutine to its lifetime.
    auto run = [](mux::Client* client, network::Socksaddr echo, int i) -> network::Task<std::optional<Result<size_t>>> {
      co_return co_await EchoStream(*client, echo, 200000, i);
    };
    // All 32 streams are spawned before the first future is waited for, so they are open together
    // and compete for the one connection. The index is the seed, which gives each stream its own
    // bytes.
    for (int i = 0; i < kStreams; ++i)
      results.push_back(boost::asio::co_spawn(io_.io(), run(client.get(), echo.addr(), i), boost::asio::use_future));
    for (auto& r : results) {
      auto got = *r.get();
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, 200000u);
    }
    auto packet =
        proxytest::RunResult(io_, [&]() { return EchoDatagram(*client, udp_echo.addr(), "datagram in a stream"); });
    ASSERT_TRUE(packet.ok()) << packet.error().Text();
    EXPECT_EQ(*packet, "datagram in a stream");
    // Unlike the packet flow above, this one is tied to its destination at the dial: Write and
    // Read carry no address, and the text written must come back as a single datagram.
    auto connected = proxytest::RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await client->DialContext(Context::Background(), "udp", udp_echo.addr());
      if (!conn) co_return conn.error();
      std::string text = "connected datagram";
      if (Error e = co_await (*conn)->Write(std::as_bytes(std::span(text)))) co_return e;
      std::array<std::byte, 256> buf;
      (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      auto n = co_await (*conn)->Read(buf);
      (void)(*conn)->Close();
      if (!n) co_return n.error();
      co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
    });
    ASSERT_TRUE(connected.ok()) << connected.error().Text();
    EXPECT_EQ(*connected, "connected datagram");
    // One dial for everything shows that the streams and both datagram flows shared a connection.
    EXPECT_EQ(dialer_->dials.load(), 1);
    // The 32 streams, the packet flow and the connected flow make 34 routed entries. The check of
    // the last entry relies on the connected flow being opened after all the others have finished.
    EXPECT_EQ(server.direct().Routed().size(), size_t{kStreams + 2});
    EXPECT_EQ(server.direct().Routed().back().destination, udp_echo.addr());
    client->Close();
  }
}

// Closing the client ends its sessions and their connections at both
// ends, also when its last streams and flows were closed just before.
TEST_P(MuxSessions, ClosingTheClientLetsGoOfItsConnectionsAtBothEnds) {
  // Taken before the server and the client exist, so what they take from the pool counts as
  // growth. The end is compared with <= because buffers in use from before may be returned
  // meanwhile.
  const int64_t buffers = network::BuffersInUse();
  MuxServer server(io_, false);
  proxytest::EchoServer echo;
  trojantest::UdpEcho udp_echo;
  auto client = NewClient(server.port(), {.protocol = "", .max_connections = 1, .brutal = std::nullopt});
  auto got = proxytest::RunResult(io_, [&]() { return EchoStream(*client, echo.addr(), 100000, 3); });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto packet = proxytest::RunResult(io_, [&]() { return EchoDatagram(*client, udp_echo.addr(), "last datagram"); });
  ASSERT_TRUE(packet.ok()) << packet.error().Text();
  client->Close();
  // Connections are let go on the I/O thread after Close has returned, so both ends are polled and
  // not checked once.
  EXPECT_TRUE(testutil::WaitUntil([&] { return dialer_->AllReleased(); }))
      << "the client's session connection is still held";
  // The server's session holds a pooled buffer for its connection.
  EXPECT_TRUE(testutil::WaitUntil([&] { return network::BuffersInUse() <= buffers; }))
      << network::BuffersInUse() - buffers << " buffers still in use";
}

// A session's connection closed under a write it is blocked in fails the
// stream's write with the connection's error; then the session, its stream
// and its connection are let go. Round after round, since the error the
// writer hands on is shared: releasing it once too often frees it in use.
TEST_P(MuxSessions, AConnectionClosedUnderABlockedWriteFailsTheStreamsWrite) {
  // One window of data is as much as flow control lets through unread, yet far more than the small
  // socket buffers set below. The writer therefore blocks in the connection's write, the place
  // this test is about, and not on the stream's window.
  const std::vector<std::byte> data(mux::kWindow);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto [raw, conn] = muxtest::ConnPair(io_);
    // Small buffers and a peer that never reads: the writer blocks.
    const int small = 4096;
    // The pair is made of TCP connections, which the casts rely on to reach the native sockets.
    // Both ends are shrunk, since either buffer could otherwise take in the data.
    auto& socket = static_cast<network::TcpConn&>(*conn);
    ASSERT_EQ(setsockopt(socket.NativeHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto& peer = static_cast<network::TcpConn&>(*raw);
    ASSERT_EQ(setsockopt(peer.NativeHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    // Taken before the connection is moved into the session. It does not keep the connection
    // alive, so it expires exactly when the last owner lets go.
    std::weak_ptr<network::Conn> held = conn;
    auto session = mux::NewSession(std::move(conn), GetParam(), true);
    session->Start();
    auto opened = session->Open({});
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    mux::StreamPtr stream = std::move(*opened);
    boost::asio::steady_timer timer(io_.io());
    // The timer is armed before the write starts, because the coroutine does not get past the
    // write until the session is closed. After 50 ms its handler runs on the same I/O thread while
    // the write is suspended.
    auto written = io_.Run([&]() -> network::Task<Error> {
      timer.expires_after(std::chrono::milliseconds(50));
      timer.async_wait([&](const boost::system::error_code&) { session->Close(); });
      co_return co_await stream->Write(data);
    });
    EXPECT_TRUE(written) << "the write was reported as done";
    EXPECT_TRUE(session->IsClosed());
    (void)stream->Close();
    // The stream and the session may each keep the connection alive, so both are dropped before
    // the check. The raw end is closed only afterwards, so the release cannot be put down to the
    // peer hanging up.
    stream.reset();
    session.reset();
    EXPECT_TRUE(testutil::WaitUntil([&] { return held.expired(); })) << "the session's connection is still held";
    (void)raw->Close();
  }
}

TEST_P(MuxSessions, AFailedDialReachesTheStreamAndBrutalIsRefused) {
  MuxServer server(io_, false);
  server.direct().block = true;
  auto client = NewClient(server.port(), {});
  // The dial may succeed before the server has given its verdict, so the refusal may show up there
  // or at the first read. Both paths return the same kind of error to the check below.
  auto got = proxytest::RunResult(io_, [&]() -> network::Task<Result<size_t>> {
    auto conn = co_await client->DialContext(Context::Background(), "tcp",
                                             network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), 9));
    if (!conn) co_return conn.error();
    std::array<std::byte, 16> buf;
    co_return co_await (*conn)->Read(buf);
  });
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Text().starts_with("remote error: ")) << got.error().Text();

  // The server was set up without brutal. The client asks for it when the session is opened, so
  // the dial itself fails and the destination plays no part.
  auto brutal = NewClient(server.port(), {.protocol = "", .brutal = option::BrutalOptions{true, 10, 10}});
  auto refused = proxytest::RunResult(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
    co_return co_await brutal->DialContext(Context::Background(), "tcp",
                                           network::Socksaddr::FromFqdn("example.com", 80));
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "brutal exchange: remote error: brutal is not enabled by the server");
}

TEST_P(MuxSessions, NewStreamsGoWhereThePlacementRuleSays) {
  MuxServer server(io_, false);
  proxytest::EchoServer echo;
  // With three streams held open: without limits a session with a stream is not idle, so each dial
  // makes a new one. With max_streams 2 the first two share and the third opens a second. With two
  // connections and min_streams 1 the second stream opens another session, as the first already
  // has one stream, and the third must reuse. With one connection all share.
  struct Case {
    const char* name;
    option::OutboundMultiplexOptions options;
    int sessions;  // for three streams open at once
  } cases[] = {
      {"no limits: only idle sessions are reused", {}, 3},
      {"max_streams 2", {.protocol = "", .max_streams = 2, .brutal = std::nullopt}, 2},
      {"max_connections 2, min_streams 1",
       {.protocol = "", .max_connections = 2, .min_streams = 1, .brutal = std::nullopt},
       2},
      {"max_connections 1", {.protocol = "", .max_connections = 1, .brutal = std::nullopt}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(server.port(), c.options);
    auto opened = proxytest::RunResult(io_, [&]() -> network::Task<Result<std::vector<network::ConnPtr>>> {
      // The connections are kept and handed out, since a stream that closed early would leave its
      // session idle and the next dial would reuse it, lowering the count.
      std::vector<network::ConnPtr> conns;
      for (int i = 0; i < 3; ++i) {
        auto conn = co_await client->DialContext(Context::Background(), "tcp", echo.addr());
        if (!conn) co_return conn.error();
        conns.push_back(std::move(*conn));
      }
      co_return conns;
    });
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(client->Sessions(), size_t(c.sessions));
    for (auto& conn : *opened) (void)conn->Close();
    // Lets the work queued by the closes finish, so that the sessions count as idle before the
    // next dial picks one.
    io_.Drain();
    // Every session is idle now: a new stream takes one of them.
    auto again = proxytest::RunResult(io_, [&]() { return EchoStream(*client, echo.addr(), 10, 1); });
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(client->Sessions(), size_t(c.sessions));
    client->Close();
  }
}

TEST_P(MuxSessions, APaddedServerRefusesPlainSessions) {
  MuxServer server(io_, true);
  auto client = NewClient(server.port(), {});
  // Here too the dial may succeed before the refusal arrives, so a read follows to bring it out;
  // its deadline keeps the test from hanging.
  auto got = proxytest::RunResult(io_, [&]() -> network::Task<Result<size_t>> {
    auto conn = co_await client->DialContext(Context::Background(), "tcp", network::Socksaddr::FromFqdn("a.b", 1));
    if (!conn) co_return conn.error();
    std::array<std::byte, 16> buf;
    (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    co_return co_await (*conn)->Read(buf);
  });
  EXPECT_FALSE(got.ok());
  // The failed read alone does not tell why it failed. The server's log line ties it to the
  // missing padding, and it is polled because the server writes it in its own time.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    for (const auto& t : server.logger().Texts())
      if (t.ends_with("non-padded connection rejected")) return true;
    return false;
  }));
  // The refusal comes before any stream is handed on, so the router behind must have seen nothing.
  EXPECT_TRUE(server.direct().Routed().empty());
}

// A session's limits against its peer, with the peer's side driven directly.
TEST_P(MuxSessions, AStreamWhoseReaderStopsHoldsOneWindowAndNotTheOthers) {
  auto [server_conn, client_conn] = muxtest::ConnPair(io_);
  // The last argument says which side the session plays: false for the server, true for the
  // client. The two must differ, as the side decides the parity of the stream ids it opens.
  auto server = mux::NewSession(server_conn, GetParam(), false);
  auto client = mux::NewSession(client_conn, GetParam(), true);
  ASSERT_TRUE(server && client);
  server->Start();
  client->Start();
  auto result = proxytest::RunResult(io_, [&]() -> network::Task<Result<size_t>> {
    auto a = client->Open({});
    auto b = client->Open({});
    if (!a || !b) co_return Error::New("open failed");
    std::vector<std::byte> chunk(16384, std::byte{7});
    // Nobody reads stream a on the server: writes stop at its window.
    size_t written = 0;
    // Every write has 300 ms. While the window has room it finishes at once; when the window is
    // full nobody frees space and the timeout ends the loop. Any other error is a failure, and the
    // cap of four windows ends the loop should nothing hold the writer back.
    for (;;) {
      (void)(*a)->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
      Error e = co_await (*a)->Write(chunk);
      if (e) {
        if (!e.Is(ErrTimeout())) co_return e;
        break;
      }
      written += chunk.size();
      if (written > 4 * mux::kWindow) co_return Error::New("no flow control");
    }
    // Stream b still flows both ways.
    auto sa = co_await server->Accept();
    // Streams are accepted in the order they were opened, so the first is the peer of a and the
    // second that of b.
    auto sb = co_await server->Accept();
    if (!sa || !sb) co_return Error::New("accept failed");
    std::string text = "still moving";
    if (Error e = co_await (*b)->Write(std::as_bytes(std::span(text)))) co_return e;
    std::array<std::byte, 64> buf;
    auto n = co_await (*sb)->Read(buf);
    if (!n || *n != text.size()) co_return Error::New("stream b stalled");
    // Once the server reads a, its writer goes on.
    std::vector<std::byte> sink(65536);
    size_t drained = 0;
    // Reading is what gives the window back. At least the bytes of the completed writes must
    // arrive; the write that timed out may have sent a part of its chunk as well, which is not
    // counted.
    while (drained < written) {
      auto got = co_await (*sa)->Read(sink);
      if (!got) co_return got.error();
      drained += *got;
    }
    (void)(*a)->SetWriteDeadline(network::kNoDeadline);
    // The deadline was cleared just before, because the one left from the loop has already passed
    // and would fail this write at once.
    if (Error e = co_await (*a)->Write(chunk)) co_return e;
    co_return written;
  });
  ASSERT_TRUE(result.ok()) << result.error().Text();
  // Only completed chunks are counted, so up to one chunk of the window can be missing from the
  // sum. Were the window 40000 bytes, two chunks would fit, giving 32768, which lies between 23616
  // and 40000.
  EXPECT_GE(*result, mux::kWindow - 16384);
  EXPECT_LE(*result, mux::kWindow);
  client->Close();
  server->Close();
}

TEST_P(MuxSessions, StreamCountsAreBounded) {
  auto [server_conn, client_conn] = muxtest::ConnPair(io_);
  auto server = mux::NewSession(server_conn, GetParam(), false);
  auto client = mux::NewSession(client_conn, GetParam(), true);
  // Only the client runs at first. The server refuses nothing until it is started, so no stream is
  // ended from the far side while the client fills up to its limit.
  client->Start();
  std::vector<mux::StreamPtr> streams;
  for (size_t i = 0; i < mux::kMaxStreams; ++i) {
    auto s = client->Open({});
    ASSERT_TRUE(s.ok()) << i;
    streams.push_back(*s);
  }
  EXPECT_FALSE(client->CanTakeNewStream());
  // A full session fails Open at once instead of waiting for a slot, and CanTakeNewStream lets a
  // caller find out beforehand.
  EXPECT_EQ(client->Open({}).error().Text(), "multiplex session is full");
  // The server takes a backlog of them and refuses the rest: their reads end.
  server->Start();
  auto ended = proxytest::RunResult(io_, [&]() -> network::Task<Result<bool>> {
    std::array<std::byte, 8> buf;
    (void)streams.back()->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto n = co_await streams.back()->Read(buf);
    // A timeout would mean the stream was left hanging, so it does not count as an end; the read
    // has to fail because the stream was refused. The newest stream is used, as it lies beyond the
    // backlog.
    co_return !n.ok() && !n.error().Is(ErrTimeout());
  });
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(*ended);
  EXPECT_LE(server->NumStreams(), mux::kAcceptBacklog);
  (void)streams.front()->Close();
  EXPECT_TRUE(client->CanTakeNewStream());
  client->Close();
  server->Close();
}

// Keep-alive: two idle sessions ping each other across several intervals
// and stay up past the time-out; a session whose peer has gone silent (its
// connection still open, nothing read or written there) ends once the
// time-out passes.
TEST_P(MuxSessions, KeepAliveHoldsAnIdleSessionAndEndsOneWithADeadPeer) {
  using std::chrono::milliseconds;
  // A ping interval of 100 ms and a time-out of 350 ms leave room for three pings before a session
  // is given up, so one late ping does not end it.
  const mux::KeepAlive keep_alive{milliseconds(100), milliseconds(350)};
  {
    auto [server_conn, client_conn] = muxtest::ConnPair(io_);
    auto server = mux::NewSession(server_conn, GetParam(), false, keep_alive);
    auto client = mux::NewSession(client_conn, GetParam(), true, keep_alive);
    server->Start();
    client->Start();
    // The test's thread sleeps while the sessions go on pinging on the I/O thread. One second is
    // ten intervals and more than two time-outs, so sessions that did not answer each other would
    // be closed by now.
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_FALSE(server->IsClosed());
    EXPECT_FALSE(client->IsClosed());
    auto moved = proxytest::RunResult(io_, [&]() -> network::Task<Result<size_t>> {
      auto a = client->Open({});
      if (!a) co_return a.error();
      std::string text = "after the idle time";
      if (Error e = co_await (*a)->Write(std::as_bytes(std::span(text)))) co_return e;
      auto sa = co_await server->Accept();
      if (!sa) co_return sa.error();
      std::array<std::byte, 64> buf;
      (void)(*sa)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      co_return co_await (*sa)->Read(buf);
    });
    ASSERT_TRUE(moved.ok()) << moved.error().Text();
    EXPECT_EQ(*moved, std::string("after the idle time").size());
    client->Close();
    server->Close();
  }
  // The silent end is kept open until the last line. Closing it, or letting it go, would end the
  // session through the connection and not through the time-out.
  auto [silent_conn, client_conn] = muxtest::ConnPair(io_);
  auto client = mux::NewSession(client_conn, GetParam(), true, keep_alive);
  client->Start();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testutil::WaitUntil([&] { return client->IsClosed(); }, milliseconds(2000)));
  // The clock is read after the session has started, so the measured time can fall a little short
  // of 350 ms; 300 allows for that and still rules out an early end.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  auto opened = client->Open({});
  ASSERT_FALSE(opened.ok());
  // A closed session answers Open with the reason it ended. The text goes on with a duration that
  // varies, so only the part before it is looked for.
  EXPECT_NE(opened.error().Text().find("multiplex session timed out: nothing from the peer for "), std::string::npos)
      << opened.error().Text();
  (void)silent_conn->Close();
}

// Runs each test of the fixture for all three protocols and puts the protocol's name into the
// test's name, so a failure tells which one broke.
INSTANTIATE_TEST_SUITE_P(Protocols, MuxSessions,
                         ::testing::Values(mux::Protocol::kSmux, mux::Protocol::kYamux, mux::Protocol::kH2mux),
                         [](const auto& info) { return std::string(muxtest::Name(info.param)); });

// Frames a peer must not send end the session.
TEST(MuxLimits, OversizedFramesAndWindowOverrunsEndTheSession) {
  IoThread io;
  // Each row breaks one rule: a single frame longer than the window, more unread data than the
  // window (5 * 65535 = 327675 bytes), an id opened while it is in use, and an even id from the
  // client side, which must use odd ones.
  struct Case {
    const char* name;
    mux::Protocol protocol;
    std::vector<mux::Header> frames;  // data frames carry zero bytes of their length
  } cases[] = {
      {"yamux frame above the window",
       mux::Protocol::kYamux,
       {{.open = true, .stream = 1, .length = uint32_t(mux::kWindow + 1)}}},
      {"smux data beyond the window",
       mux::Protocol::kSmux,
       {{.open = true, .stream = 1},
        {.stream = 1, .length = 65535},
        {.stream = 1, .length = 65535},
        {.stream = 1, .length = 65535},
        {.stream = 1, .length = 65535},
        {.stream = 1, .length = 65535}}},
      {"stream opened twice",
       mux::Protocol::kYamux,
       {{.kind = mux::Header::kWindow, .open = true, .stream = 1},
        {.kind = mux::Header::kWindow, .open = true, .stream = 1}}},
      {"stream opened with the server's parity", mux::Protocol::kSmux, {{.open = true, .stream = 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [server_conn, raw] = muxtest::ConnPair(io);
    auto server = mux::NewSession(server_conn, c.protocol, false);
    server->Start();
    auto ended = proxytest::RunResult(io, [&]() -> network::Task<Result<std::string>> {
      std::vector<std::byte> wire;
      for (const auto& h : c.frames) {
        std::array<std::byte, mux::kMaxHeader> head;
        size_t n = c.protocol == mux::Protocol::kSmux ? mux::PutSmux(head.data(), h) : mux::PutYamux(head.data(), h);
        wire.insert(wire.end(), head.begin(), head.begin() + n);
        // Lengths up to 65535 are backed by that many zero bytes. The frame above the window is
        // sent as a bare header, so the session has to refuse it from the length alone, without
        // waiting for the data.
        if (h.length <= 65535) wire.insert(wire.end(), h.length, std::byte{0});
      }
      // The result is not looked at, because the session may end and close the connection before
      // all of the bytes have gone out.
      co_await raw->Write(wire);
      // Accept what the peer managed to open; the session then fails.
      for (;;) {
        // Streams opened before the bad frame may still be handed out, so the loop goes on until
        // Accept fails; that error carries the reason the session ended.
        auto s = co_await server->Accept();
        if (!s) co_return s.error().Text();
      }
    });
    ASSERT_TRUE(ended.ok());
    // The prefix tells a broken rule from a connection that merely closed, which would also make
    // Accept fail.
    EXPECT_TRUE(ended->starts_with("multiplex protocol error: ")) << *ended;
    (void)raw->Close();
  }
}

}  // namespace
}  // namespace quorlane
