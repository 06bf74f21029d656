// The TUIC inbound and outbound as the core builds them from their
// records: our outbound through our inbound to echo servers (streams, UDP
// as datagrams, on QUIC streams and inside proxy streams), what a wrong
// UUID or password and a client that never authenticates reach, and the
// checks the constructors make.
#include <gtest/gtest.h>

#include "core/include/registry.h"
#include "core/kellu/kellu.h"
#include "core/option/options.h"
#include "core/protocol/tuic/inbound.h"
#include "core/protocol/tuic/outbound.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/on_executor.h"
#include "tests/core/protocol/hysteria2/hy2_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/trojan/trojan_peers.h"
#include "tests/core/transport/quic/quic_test_util.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

// Ann's UUID is written in the plain dashed form and Bob's in braces, so the test that signs in as
// Bob also shows that the records on both sides take the braced form.
constexpr const char* kAnnUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kBobUUID = "{0f8fad5b-d9cb-469f-a165-70867728950e}";

// In the tests that use both ends, the inbound is built before the outbound, because
// InboundOptions picks the port that OutboundOptions copies. Traffic then runs from the outbound
// over loopback to the inbound, through router_, and on to echo_ or udp_echo_. The tests check the
// echoed bytes first and then what router_ and logger_ noted on the way.
class TuicAdapterTest : public proxytest::InboundFixture {
 protected:
  // Every call takes a new free port and overwrites port_, so outbound records made after a second
  // call point at the second port.
  option::TUICInboundOptions InboundOptions() {
    option::TUICInboundOptions o;
    o.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
    o.listen_port = port_ = quictest::FreeUdpPort();
    option::InboundTLSOptions tls;
    tls.enabled = true;
    tls.certificate_path = pki_.leaf.cert_path;
    tls.key_path = pki_.leaf.key_path;
    o.tls = tls;
    // The position in this list matters, as constructor errors name a user by index: 0 is ann, 1
    // is the user with the empty name. That empty name is accepted, and flows of that user carry
    // no user name.
    o.users = {{"ann", kAnnUUID, "secret"}, {"", kBobUUID, "anon"}};
    return o;
  }
  // Copies port_ as it stands now, so it has to be called after InboundOptions. The defaults sign
  // in as ann; tests pass another pair to be Bob or to be refused.
  option::TUICOutboundOptions OutboundOptions(std::string uuid = kAnnUUID, std::string password = "secret") {
    option::TUICOutboundOptions o;
    o.server = "127.0.0.1";
    o.server_port = port_;
    o.uuid = std::move(uuid);
    o.password = std::move(password);
    option::OutboundTLSOptions t;
    t.enabled = true;
    // The server is dialled by IP address, so the name for TLS is given apart from it, and the
    // test CA is supplied as the issuer to check the inbound's certificate against.
    t.server_name = "foo.test";
    t.certificate = {pki_.ca.pem.certificate};
    o.tls = t;
    return o;
  }
  // Returns null when construction fails, after recording a failure that does not stop the test,
  // so callers assert on the pointer before using it. A built outbound is also kept in outbounds_,
  // which keeps it alive until TearDown closes it.
  std::shared_ptr<adapter::Outbound> Outbound(option::TUICOutboundOptions o) {
    auto out = tuic::NewOutbound(Context::Background(), nullptr, logger_, "tuic-out", o);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    if (out.ok()) outbounds_.push_back(*out);
    return out.ok() ? *out : nullptr;
  }
  // The outbounds are closed first, then io_ is drained, and the base class is torn down last.
  // gtest calls this before the members are destroyed, so pki_ and the echo servers still exist
  // while the closing work runs.
  void TearDown() override {
    for (auto& o : outbounds_) (void)o->Close();
    io_.Drain();
    InboundFixture::TearDown();
  }
  // Two datagrams echoed through `outbound`, the second too large for one
  // QUIC datagram; "first|size of second".
  Result<std::string> EchoDatagrams(adapter::Outbound& outbound) {
    // The lambda is a coroutine that captures by reference, and its captures live in the closure
    // rather than in the coroutine frame. The closure is handed to RunResult itself, so it lasts
    // until the call has returned the result.
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.ListenPacket(Context::Background(), udp_echo_.addr());
      if (!conn) co_return conn.error();
      auto first = co_await trojantest::EchoPacket(**conn, udp_echo_.addr(), "ping one");
      if (!first) co_return first;
      auto second = co_await trojantest::EchoPacket(**conn, udp_echo_.addr(), nettest::Pattern(6000, 3));
      (void)(*conn)->Close();
      if (!second) co_return second;
      // The content is compared here because the returned text keeps only the size: a good run
      // gives "ping one|6000", which a changed datagram of the right length would also give.
      if (*second != nettest::Pattern(6000, 3)) co_return Error::New("the large datagram came back changed");
      co_return *first + "|" + std::to_string(second->size());
    });
  }

  tlstest::Pki pki_;
  proxytest::EchoServer echo_;
  trojantest::UdpEcho udp_echo_;
  // Declared after the echo servers, so the outbounds are destroyed before them.
  std::vector<std::shared_ptr<adapter::Outbound>> outbounds_;
};

TEST_F(TuicAdapterTest, TenMegabytesEachWayOverAStream) {
  StartInbound(tuic::NewInbound(Context::Background(), router_, logger_, "tuic-in", InboundOptions()));
  auto outbound = Outbound(OutboundOptions());
  ASSERT_TRUE(outbound);
  // 10 << 20 is 10,485,760 bytes, sent through the proxy and read back in full.
  std::string data = nettest::Pattern(10 << 20, 5);
  auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound->DialContext(Context::Background(), "tcp", echo_.addr());
    if (!conn) co_return conn.error();
    co_return co_await hy2test::EchoThrough(*conn, data);
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Compared with == inside EXPECT_TRUE so that a failure prints the size received, where
  // EXPECT_EQ would print both strings of ten megabytes.
  EXPECT_TRUE(*got == data) << got->size();
  // A fatal check, since the next line reads element 0.
  ASSERT_FALSE(router_->Routed().empty());
  const auto routed = router_->Routed()[0];
  EXPECT_EQ(routed.Identity().user, "ann");
  EXPECT_EQ(routed.Identity().inbound, "tuic-in");
  EXPECT_EQ(routed.Identity().inbound_type, "tuic");
  EXPECT_EQ(routed.destination, echo_.addr());
  // The destination is where the client asked to go, while the origin destination carries the port
  // of the inbound's own listener.
  EXPECT_EQ(routed.origin_destination.Port(), port_);
  // A result of 0 from find means that the line starts with this text. The echo server's port is
  // left out, as it is not fixed.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[ann] inbound connection to 127.0.0.1:") == 0; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("outbound connection to 127.0.0.1:") == 0; }));
  // The password must not turn up in any line logged during the transfer, on either side, since
  // both adapters write to logger_.
  for (const auto& line : logger_->Lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
}

// One inbound serves every case, and each case builds its own outbound with another way of
// carrying UDP. The large datagram in EchoDatagrams makes each way carry more than one QUIC
// datagram can hold.
TEST_F(TuicAdapterTest, UDPIsEchoedInEveryRelayMode) {
  StartInbound(tuic::NewInbound(Context::Background(), router_, logger_, "tuic-in", InboundOptions()));
  struct Case {
    const char* name;
    std::string relay_mode;
    bool over_stream;
    const char* log_line;
  } cases[] = {
      {"datagrams", "", false, "outbound packet connection to 127.0.0.1:"},
      {"datagrams by name", "native", false, "outbound packet connection to 127.0.0.1:"},
      {"any other word means datagrams", "datagram", false, "outbound packet connection to 127.0.0.1:"},
      {"QUIC streams", "quic", false, "outbound packet connection to 127.0.0.1:"},
      {"inside a proxy stream", "", true, "outbound stream packet connection to 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // router_ keeps the flows of earlier cases, so the count taken here is also the index of the
    // first flow that this case adds.
    size_t before = router_->Routed().size();
    auto o = OutboundOptions(kBobUUID, "anon");
    o.udp_relay_mode = c.relay_mode;
    o.udp_over_stream = c.over_stream;
    auto outbound = Outbound(o);
    ASSERT_TRUE(outbound);
    auto echoed = EchoDatagrams(*outbound);
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    EXPECT_EQ(*echoed, "ping one|6000");
    auto routed = router_->Routed();
    // Without a new flow, routed[before] below would read past the end.
    ASSERT_GT(routed.size(), before);
    // A user without a name is carried as none; the flow goes where asked
    // (a stream to the UDP-over-TCP name reaches the router as a flow).
    EXPECT_EQ(routed[before].Identity().user, "");
    EXPECT_EQ(routed[before].destination, udp_echo_.addr());
    EXPECT_EQ(routed[before].Identity().inbound_type, "tuic");
    EXPECT_TRUE(Logged([&](const auto& l) { return l.text.find(c.log_line) == 0; }));
  }
  // The line starts with "inbound" directly, where a named user would put a prefix such as "[ann]
  // " in front of it.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("inbound packet connection to 127.0.0.1:") == 0; }));
}

// Here UDP is used through DialContext, which gives a connection tied to one destination: writes
// and reads name no address, unlike the packet connection that EchoDatagrams uses.
TEST_F(TuicAdapterTest, ADialOnUDPIsBoundToItsDestination) {
  StartInbound(tuic::NewInbound(Context::Background(), router_, logger_, "tuic-in", InboundOptions()));
  for (bool over_stream : {false, true}) {
    SCOPED_TRACE(over_stream ? "inside a proxy stream" : "datagrams");
    auto o = OutboundOptions();
    o.udp_over_stream = over_stream;
    auto outbound = Outbound(o);
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound->DialContext(Context::Background(), "udp4", udp_echo_.addr());
      if (!conn) co_return conn.error();
      // Sends "bound" and expects its 5 bytes back.
      auto out = co_await tlstest::Exchange(**conn, "bound", 5);
      (void)(*conn)->Close();
      co_return out;
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, "bound");
  }
}

// Each case spoils one part of the pair. Bob's password with Ann's UUID shows that a password
// counts only for its own user, and the unknown UUID comes with a password that is valid for ann.
TEST_F(TuicAdapterTest, AWrongUUIDOrPasswordReachesNothing) {
  StartInbound(tuic::NewInbound(Context::Background(), router_, logger_, "tuic-in", InboundOptions()));
  struct Case {
    const char* name;
    std::string uuid, password;
  } cases[] = {
      {"wrong password", kAnnUUID, "guess"},
      {"another user's password", kAnnUUID, "anon"},
      {"unknown UUID", "00000000-0000-0000-0000-000000000001", "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outbound = Outbound(OutboundOptions(c.uuid, c.password));
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      // The refusal may show up in the dial or only in the exchange after it. Both paths return
      // the error, so the checks below hold whichever comes first.
      auto conn = co_await outbound->DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto out = co_await tlstest::Exchange(**conn, "hello", 5);
      (void)(*conn)->Close();
      co_return out;
    });
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Text().find("authentication failed"), std::string::npos) << got.error().Text();
    // The same outbound is tried again with UDP, so the refusal is shown for packets as well as
    // for streams.
    auto echoed = EchoDatagrams(*outbound);
    EXPECT_FALSE(echoed.ok());
  }
  // Checked after the loop, so it covers the stream and UDP attempts of all three cases.
  EXPECT_TRUE(router_->Routed().empty());
}

// Uses a bare QUIC connection in place of the outbound, so that the test decides what is sent: a
// connect command and no authentication.
TEST_F(TuicAdapterTest, AClientThatNeverAuthenticatesIsClosedAfterTheTimeOut) {
  auto in = InboundOptions();
  // Short enough to keep the test quick, and the lower bound for the elapsed time below.
  in.auth_timeout.value = std::chrono::milliseconds(400);
  StartInbound(tuic::NewInbound(Context::Background(), router_, logger_, "tuic-in", in));
  // Taken before the dial, so the measured time includes the handshake and cannot come out shorter
  // than the server's wait.
  auto started = std::chrono::steady_clock::now();
  auto ended = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto pc = quictest::LoopbackUdp(io_);
    network::Socksaddr server(boost::asio::ip::make_address("127.0.0.1"), port_);
    quic::Config config = tuic::QUICConfig(quic::Congestion::kCubic);
    auto conn = co_await quic::Dial(quictest::Within(std::chrono::seconds(10)), pc, server,
                                    quictest::ClientFor(pki_, {}), config);
    if (!conn) co_return conn.error();
    // A stream that would go somewhere, without ever authenticating.
    auto stream = co_await (*conn)->OpenStream(Context::Background());
    if (!stream) co_return stream.error();
    // The buffer has room for the largest header. PutCommand returns the length it really wrote,
    // and only those n bytes are sent.
    std::array<std::byte, tuic::kMaxHeaderSize> header;
    tuic::Command connect;
    connect.type = tuic::CommandType::kConnect;
    connect.address = echo_.addr();
    size_t n = tuic::PutCommand(header, connect);
    (void)co_await (*stream)->Write(std::span(header).first(n));
    // Waits for the server to end the connection, running the wait on the connection's own
    // executor.
    co_await quic::On((*conn)->GetExecutor(), (*conn)->WaitClosed());
    // The reason for the close is returned as a value, not as an error. An error in `ended`
    // therefore means that the dial or the opening of the stream failed before the wait began.
    co_return (*conn)->Err().Text();
  });
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ended.ok()) << ended.error().Text();
  EXPECT_NE(ended->find("authentication timeout"), std::string::npos) << *ended;
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // The connect command named a real echo server, so an empty list shows that it was not acted on
  // before authentication.
  EXPECT_TRUE(router_->Routed().empty());
}

// Each change spoils the inbound and the outbound record alike, and the exact error texts are
// compared. Nothing is started, so the refusals come from the constructors alone.
TEST_F(TuicAdapterTest, ConstructorsRefuseBadRecords) {
  struct Case {
    const char* name;
    std::function<void(option::TUICInboundOptions&, option::TUICOutboundOptions&)> change;
    const char* want_in;
    const char* want_out;
  } cases[] = {
      {"no TLS", [](auto& in, auto& out) { in.tls.reset(), out.tls.reset(); }, "TLS required", "TLS required"},
      {"disabled TLS", [](auto& in, auto& out) { in.tls->enabled = out.tls->enabled = false; }, "TLS required",
       "TLS required"},
      {"another congestion controller",
       [](auto& in, auto& out) { in.congestion_control = out.congestion_control = "bbr2"; },
       "unknown congestion control algorithm: bbr2", "unknown congestion control algorithm: bbr2"},
      {"a missing UUID",
       [](auto& in, auto& out) {
         // The two sides word this differently: the inbound reports an empty UUID as missing, with
         // the user's index, while the outbound's error is the parser's, for a text of length 0.
         in.users[0].uuid.clear();
         out.uuid.clear();
       },
       "missing uuid for user 0", "invalid uuid: uuid: incorrect UUID length 0 in string \"\""},
      {"a UUID one short",
       [](auto& in, auto& out) { in.users[1].uuid = out.uuid = std::string(kAnnUUID).substr(1); },
       "invalid uuid for user 1: uuid: incorrect UUID length 35 in string \"ba7b810-9dad-11d1-80b4-00c04fd430c8\"",
       "invalid uuid: uuid: incorrect UUID length 35 in string \"ba7b810-9dad-11d1-80b4-00c04fd430c8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = InboundOptions();
    auto out = OutboundOptions();
    // Both records are made afresh for each case, so one case's change does not reach the next.
    c.change(in, out);
    auto inbound = tuic::NewInbound(Context::Background(), router_, logger_, "in", in);
    ASSERT_FALSE(inbound.ok());
    EXPECT_EQ(inbound.error().Text(), c.want_in);
    auto outbound = tuic::NewOutbound(Context::Background(), nullptr, logger_, "out", out);
    ASSERT_FALSE(outbound.ok());
    EXPECT_EQ(outbound.error().Text(), c.want_out);
  }
  // Relay modes: "udp_over_stream" with any mode fails, without one it builds.
  for (const char* mode : {"native", "quic", "x"}) {
    auto out = OutboundOptions();
    out.udp_over_stream = true;
    // Even "x" conflicts, although without udp_over_stream an unknown word is accepted and means
    // datagrams.
    out.udp_relay_mode = mode;
    auto refused = tuic::NewOutbound(Context::Background(), nullptr, logger_, "out", out);
    ASSERT_FALSE(refused.ok()) << mode;
    EXPECT_EQ(refused.error().Text(), "udp_over_stream is conflict with udp_relay_mode");
  }
  // Empty names are cubic on both sides; the others are accepted.
  for (const char* name : {"", "cubic", "new_reno", "bbr"}) {
    auto in = InboundOptions();
    auto out = OutboundOptions();
    in.congestion_control = out.congestion_control = name;
    EXPECT_TRUE(tuic::NewInbound(Context::Background(), router_, logger_, "in", in).ok()) << name;
    EXPECT_TRUE(tuic::NewOutbound(Context::Background(), nullptr, logger_, "out", out).ok()) << name;
  }
}

TEST_F(TuicAdapterTest, TheNetworkListAndOtherNetworks) {
  StartInbound(tuic::NewInbound(Context::Background(), router_, logger_, "tuic-in", InboundOptions()));
  auto o = OutboundOptions();
  // The extra parentheses keep the comma in the braced list from splitting the macro's arguments.
  // With no network set, both are reported.
  EXPECT_EQ(Outbound(o)->Network(), (std::vector<std::string>{"tcp", "udp"}));
  o.network = option::NetworkList{"tcp"};
  auto tcp_only = Outbound(o);
  EXPECT_EQ(tcp_only->Network(), std::vector<std::string>{"tcp"});
  // The list is what the outbound reports; it does not switch UDP off.
  auto echoed = EchoDatagrams(*tcp_only);
  ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
  // The server is running and the address is a real one, so only the network name "ip" can be what
  // is refused.
  auto other = RunResult(io_, [&] { return tcp_only->DialContext(Context::Background(), "ip", echo_.addr()); });
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "unsupported network: ip");
}

// Goes the whole way from JSON text to a started core, so the option names, the type "tuic" in
// both registries and the constructors are exercised together.
TEST(TuicConfig, BuiltInRegistriesCreateBothFromAConfiguration) {
  tlstest::Pki pki;
  auto ctx = include::WithRegistries(Context());
  // The raw string is closed and reopened around the certificate paths. Listen port 0 lets the
  // system choose a port, and server port 1 does no harm because nothing is dialled. The inbound's
  // UUID uses the urn form without dashes, and durations are given as text.
  std::string text = R"({"log": {"disabled": true},
    "inbounds": [{"type": "tuic", "tag": "in", "listen": "127.0.0.1", "listen_port": 0,
                  "users": [{"name": "a", "uuid": "urn:uuid:6ba7b8109dad11d180b400c04fd430c8", "password": "pw"}],
                  "congestion_control": "bbr", "auth_timeout": "1s", "zero_rtt_handshake": true,
                  "heartbeat": "5s",
                  "tls": {"enabled": true, "certificate_path": ")" + pki.leaf.cert_path + R"(",
                          "key_path": ")" + pki.leaf.key_path + R"("}}],
    "outbounds": [{"type": "tuic", "tag": "out", "server": "127.0.0.1", "server_port": 1,
                   "uuid": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "password": "pw", "udp_relay_mode": "quic",
                   "tls": {"enabled": true, "server_name": "gateway.test"}}]})";
  auto doc = option::ReadConfigDocument(ctx, text);
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  kellu::Options o;
  o.options = *doc;
  // The context that carries the registries is needed twice: for reading the document above and
  // for building the core from it.
  o.context = ctx;
  auto core = kellu::New(o);
  ASSERT_TRUE(core.ok()) << core.error().Text();
  // Start and Close return an error that tests true when set, so false means success.
  ASSERT_FALSE((*core)->Start());
  EXPECT_EQ((*core)->Outbound()->Default()->Type(), "tuic");
  EXPECT_FALSE((*core)->Close());
}

}  // namespace
}  // namespace quorlane
