// AnyTLS between our ends over TLS on loopback: 10 MB each way, streams
// sharing one session, the server's padding scheme adopted by the client
// and seen in the record sizes on the wire, idle sessions swept, users,
// destinations, UDP over the session, and the options that are refused.
#include <gtest/gtest.h>

#include "core/common/socks/address.h"
#include "core/protocol/anytls/inbound.h"
#include "core/protocol/anytls/outbound.h"
#include "core/transport/tls/dialer.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/anytls/anytls_peers.h"
#include "tests/core/protocol/inbound_fixture.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

// The fixture puts a client outbound, the AnyTLS inbound and a TCP echo server in one process.
// Data goes from Echo through the outbound's TLS session to the inbound, which routes it to the
// echo server and returns the reply.
class AnyTLSTest : public proxytest::InboundFixture {
 protected:
  // The default user has the same password that OutboundOptions uses by default, so a test that
  // gives neither gets a working pair.
  void StartOurs(std::vector<option::AnyTLSUser> users = {{"ann", "secret"}}, std::vector<std::string> scheme = {}) {
    option::AnyTLSInboundOptions options;
    ListenOn(options);
    options.users = std::move(users);
    options.padding_scheme.assign(scheme.begin(), scheme.end());
    option::InboundTLSOptions t;
    t.enabled = true;
    t.certificate_path = pki_.leaf.cert_path;
    t.key_path = pki_.leaf.key_path;
    options.tls = t;
    StartInbound(anytls::NewInbound(Context::Background(), router_, logger_, "anytls-in", options));
  }
  // The port is a parameter so that a test can aim the client at a relay in front of the inbound.
  option::AnyTLSOutboundOptions OutboundOptions(uint16_t port, std::string password = "secret") {
    option::AnyTLSOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port;
    options.password = std::move(password);
    option::OutboundTLSOptions t;
    t.enabled = true;
    t.server_name = "foo.test";
    // The client trusts only the test authority given here and checks the name foo.test, although
    // it connects to an IP address.
    t.certificate = {pki_.ca.pem.certificate};
    // The record sizes computed in the padding test hold for TLS 1.3 only, so older versions are
    // ruled out.
    t.min_version = "1.3";
    options.tls = t;
    return options;
  }
  std::shared_ptr<anytls::Outbound> Outbound(const option::AnyTLSOutboundOptions& options) {
    auto out = anytls::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    // A null return lets the caller stop with its own ASSERT, which cannot be used in a function
    // that returns a value.
    if (!out.ok()) return nullptr;
    auto outbound = std::static_pointer_cast<anytls::Outbound>(*out);
    outbounds_.push_back(outbound);
    return outbound;
  }
  void TearDown() override {
    // Outbounds are closed before the base fixture is torn down, while the logger and the inbound
    // they use still exist.
    for (auto& o : outbounds_) (void)o->Close();
    InboundFixture::TearDown();
  }
  // A stream to `destination` through `outbound`, echoing `data`.
  Result<std::string> Echo(adapter::Outbound& outbound, const std::string& data,
                           network::Socksaddr destination = {}) {
    // A default-constructed destination is not valid and stands for the echo server.
    if (!destination.IsValid()) destination = echo_.addr();
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", destination);
      if (!conn) co_return conn.error();
      // The exchange ends after as many bytes as were sent. Its result is held until the stream
      // has been closed, so a failed exchange closes the stream too.
      auto out = co_await tlstest::Exchange(**conn, data, data.size());
      (void)(*conn)->Close();
      co_return out;
    });
  }
  // Outer connections the inbound has accepted.
  size_t Accepted() {
    // The log says "from" once for an outer connection and "to" for a stream inside it, so
    // counting the first kind tells how many sessions were dialled.
    size_t n = 0;
    for (const auto& line : logger_->Lines())
      if (line.text.starts_with("inbound connection from ")) ++n;
    return n;
  }

  tlstest::Pki pki_;
  proxytest::EchoServer echo_;
  std::vector<std::shared_ptr<anytls::Outbound>> outbounds_;
};

TEST_F(AnyTLSTest, TenMegabytesEachWay) {
  StartOurs();
  auto outbound = Outbound(OutboundOptions(port_));
  ASSERT_TRUE(outbound);
  // 10 << 20 is 10485760 bytes.
  std::string data = nettest::Pattern(10 << 20, 5);
  auto got = Echo(*outbound, data);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->size(), data.size());
  // Compared as a boolean so that a mismatch does not print both ten-megabyte strings.
  EXPECT_TRUE(*got == data);
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[ann] inbound connection to 127.0.0.1:"); }));
}

TEST_F(AnyTLSTest, StreamsShareOneSession) {
  StartOurs();
  auto outbound = Outbound(OutboundOptions(port_));
  ASSERT_TRUE(outbound);
  // One after another, each stream takes the session the last one left.
  for (int i = 0; i < 3; ++i) {
    auto got = Echo(*outbound, "round " + std::to_string(i));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, "round " + std::to_string(i));
    // The session goes back to the idle pool some time after the stream is closed. Dialling before
    // that would open a second session and spoil the count of one below.
    ASSERT_TRUE(testutil::WaitUntil([&] { return outbound->SessionClient()->IdleSessions() == 1; }));
  }
  EXPECT_EQ(Accepted(), 1u);

  // Several streams open at once on one session of the wire client.
  auto done = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    // This part goes below the outbound and drives the session directly, borrowing only its TLS
    // options, so that the streams are certain to share one connection.
    option::OutboundTLSOptions t = *OutboundOptions(port_).tls;
    auto config = tls::NewClientWithOptions({Context::Background(), logger_, "127.0.0.1", t});
    if (!config) co_return config.error();
    tls::Dialer dialer(std::make_shared<nettest::LoopbackOutbound>(), *config);
    auto conn = co_await dialer.DialTLSContext(Context::Background(),
                                               network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port_));
    if (!conn) co_return conn.error();
    auto session = anytls::Session::Client(*conn, anytls::HashPassword("secret"), anytls::PaddingScheme::Default(),
                                           logger_, {});
    std::vector<mux::StreamPtr> streams;
    std::array<std::byte, socks::kMaxAddressLength> head;
    // The opening data of a stream is the encoded destination, here the echo server for all four.
    size_t n = socks::AddressLength(echo_.addr());
    socks::PutAddress(head.data(), echo_.addr());
    for (int i = 0; i < 4; ++i) {
      auto s = session->Open(std::span(head).first(n));
      if (!s) co_return s.error();
      streams.push_back(*s);
      // The session is started once, after the first stream is opened; the other three open on a
      // running session.
      if (i == 0) session->Start();
    }
    std::vector<std::string> sent;
    for (size_t i = 0; i < streams.size(); ++i) {
      // The stream number seeds the pattern, so data delivered to the wrong stream shows up as
      // corruption. All four writes come before the first read, which puts the streams in flight
      // together.
      sent.push_back(nettest::Pattern(100000, static_cast<unsigned>(i)));
      if (Error e = co_await streams[i]->Write(std::as_bytes(std::span(sent[i])))) co_return e;
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      std::string got;
      std::byte buf[4096];
      // A read may return only part of the data, so it is repeated until the stream's full length
      // has arrived.
      while (got.size() < sent[i].size()) {
        auto r = co_await streams[i]->Read(buf);
        if (!r) co_return r.error();
        got.append(reinterpret_cast<const char*>(buf), *r);
      }
      if (got != sent[i]) co_return Error::New("stream " + std::to_string(i) + " corrupted");
    }
    // Counted before Close, while all four streams are still open, which gives the "4" checked
    // below.
    size_t open = session->NumStreams();
    session->Close();
    co_return std::to_string(open);
  });
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(*done, "4");
  // One connection came from the outbound's rounds and one from the session dialled by hand.
  EXPECT_EQ(Accepted(), 2u);
}

TEST_F(AnyTLSTest, ClientAdoptsThePushedSchemeOnTheWire) {
  // Both ends of each range are equal, so padding and record sizes are fixed and can be compared
  // exactly. The entries 0 to 2 lie below stop=3.
  StartOurs({{"ann", "secret"}}, {"stop=3", "0=50-50", "1=333-333", "2=777-777"});
  anytlstest::RecordingRelay relay(port_);
  auto outbound = Outbound(OutboundOptions(relay.port()));
  ASSERT_TRUE(outbound);
  // Before any session exists the client knows only the default scheme.
  EXPECT_EQ(outbound->SessionClient()->Scheme()->Text(), anytls::DefaultPaddingSchemeText());

  // The first session runs on the default scheme and learns the server's;
  // while its stream is open a second stream needs a session of its own.
  auto sessions = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto first = co_await outbound->DialContext(Context::Background(), "tcp", echo_.addr());
    if (!first) co_return first.error();
    auto one = co_await tlstest::Exchange(**first, "first", 5);
    if (!one) co_return one.error();
    // The first stream is still open and holds its session, so this dial creates a second one,
    // which already uses the scheme learned from the first.
    auto second = co_await outbound->DialContext(Context::Background(), "tcp", echo_.addr());
    if (!second) co_return second.error();
    auto two = co_await tlstest::Exchange(**second, "second", 6);
    if (!two) co_return two.error();
    // The opening may carry the first payload; a later write is one
    // shaped write of its own.
    auto three = co_await tlstest::Exchange(**second, "more", 4);
    (void)(*first)->Close();
    (void)(*second)->Close();
    if (!three) co_return three.error();
    co_return *one + *two + *three;
  });
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  EXPECT_EQ(*sessions, "firstsecondmore");
  EXPECT_EQ(outbound->SessionClient()->Scheme()->Text(), "stop=3\n0=50-50\n1=333-333\n2=777-777");

  // TLS 1.3 records carry 17 bytes beyond their plaintext.
  auto sent = relay.Sent();
  // One recording for each session, in the order they were dialled.
  ASSERT_EQ(sent.size(), 2u);
  // Looks for the sizes as an unbroken run at any position, because TLS 1.3 also sends encrypted
  // handshake messages as records of type 23 ahead of the data.
  auto contains_run = [](const std::vector<size_t>& lengths, const std::vector<size_t>& run) {
    return std::search(lengths.begin(), lengths.end(), run.begin(), run.end()) != lengths.end();
  };
  // Default: the authentication with 30 bytes of padding, then one record
  // of 100 to 400 bytes.
  auto first = anytlstest::ApplicationRecordLengths(sent[0]);
  // 34 bytes of authentication, 30 of padding and 17 of record overhead make a record of 81 bytes.
  // The overhead is a 16-byte tag and one byte for the inner content type.
  auto auth = std::find(first.begin(), first.end(), size_t{34 + 30 + 17});
  ASSERT_NE(auth, first.end());
  // The record after the authentication must exist before its size is read below.
  ASSERT_NE(std::next(auth), first.end());
  EXPECT_GE(*std::next(auth), 100u + 17);
  EXPECT_LE(*std::next(auth), 400u + 17);
  // Pushed: 50 bytes of padding, then exactly 333 and, for the next
  // write, 777.
  auto second = anytlstest::ApplicationRecordLengths(sent[1]);
  // The expected run is 101, 350 and 794 bytes. The relay records on its own threads, so the
  // recording is fetched again on each try, and the last one is kept for the failure message.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    second = anytlstest::ApplicationRecordLengths(relay.Sent()[1]);
    return contains_run(second, {34 + 50 + 17, 333 + 17, 777 + 17});
  }))
      << ::testing::PrintToString(second);
}

TEST_F(AnyTLSTest, IdleSessionsAreSweptNewestKept) {
  StartOurs();
  auto options = OutboundOptions(port_);
  // One idle session is to survive a sweep, however long it has been idle.
  options.min_idle_session = 1;
  auto outbound = Outbound(options);
  ASSERT_TRUE(outbound);
  auto client = outbound->SessionClient();
  // Three streams open at once hold three sessions; closed, all go idle.
  auto opened = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    std::vector<network::ConnPtr> conns;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await outbound->DialContext(Context::Background(), "tcp", echo_.addr());
      if (!c) co_return c.error();
      auto got = co_await tlstest::Exchange(**c, "x", 1);
      if (!got) co_return got.error();
      // Holding the connection keeps its session busy, so the next dial cannot reuse it and must
      // open another.
      conns.push_back(*c);
    }
    for (auto& c : conns) (void)c->Close();
    co_return std::string("ok");
  });
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  ASSERT_TRUE(testutil::WaitUntil([&] { return client->IdleSessions() == 3; }));
  // Sessions are numbered from 1 as they are created, which lets the test tell which one survives.
  EXPECT_EQ(client->IdleSequence(), (std::vector<uint64_t>{1, 2, 3}));
  client->Sweep(std::chrono::steady_clock::now());
  EXPECT_EQ(client->IdleSessions(), 3u);  // none has been idle for 30 s
  // The sweep takes the current time as an argument, so passing a minute ahead exceeds the 30
  // seconds without any waiting.
  client->Sweep(std::chrono::steady_clock::now() + std::chrono::minutes(1));
  EXPECT_EQ(client->IdleSequence(), std::vector<uint64_t>{3});
  // The kept session carries the next stream.
  auto again = Echo(*outbound, "again");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Still three: the last stream reused session 3, and a fourth connection would mean that the
  // kept session was not usable.
  EXPECT_EQ(Accepted(), 3u);
}

TEST_F(AnyTLSTest, UsersAndDestinations) {
  // When two users have the same password the later entry wins, so "shared" identifies bob and not
  // ann. A user with an empty name is admitted, and its log line has no bracketed prefix.
  StartOurs({{"ann", "shared"}, {"bob", "shared"}, {"", "anonymous"}});
  struct Case {
    const char* name;
    const char* password;
    const char* destination;  // the echo's port is added
    const char* user;
    const char* log;
  };
  std::vector<Case> cases = {
      {"same password, later user", "shared", "127.0.0.1", "bob", "[bob] inbound connection to 127.0.0.1:"},
      {"empty name", "anonymous", "127.0.0.1", "", "inbound connection to 127.0.0.1:"},
      {"mapped IPv4", "shared", "::ffff:127.0.0.1", "bob", "[bob] inbound connection to 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run against one inbound and one router, so each checks for exactly one new routed
    // connection.
    size_t before = router_->Routed().size();
    auto outbound = Outbound(OutboundOptions(port_, c.password));
    ASSERT_TRUE(outbound);
    auto got = Echo(*outbound, "hello",
                    network::Socksaddr(boost::asio::ip::make_address(c.destination), echo_.port()));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    auto routed = router_->Routed();
    ASSERT_EQ(routed.size(), before + 1);
    EXPECT_EQ(routed.back().Identity().user, c.user);
    EXPECT_EQ(routed.back().Identity().inbound_type, "anytls");
    EXPECT_EQ(routed.back().destination, echo_.addr());
    std::string log = c.log + std::to_string(echo_.port());
    // The whole line is compared, so the case without a name cannot be satisfied by a line that
    // begins with "[bob]".
    EXPECT_TRUE(Logged([&](const auto& l) { return l.text == log; }));
  }
}

TEST_F(AnyTLSTest, WrongPasswordIsNeverRouted) {
  StartOurs();
  auto outbound = Outbound(OutboundOptions(port_, "wrong"));
  ASSERT_TRUE(outbound);
  auto got = Echo(*outbound, "hello");
  // Echo reports a failure from the dial as well as from the exchange, so the test does not depend
  // on where the client notices the refusal.
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(Logged([](const auto& l) {
    return l.text.starts_with("process connection from 127.0.0.1:") &&
           l.text.ends_with(": unknown user password: fallback disabled");
  }));
  // Checked after the log line, which shows that the server has already dealt with the connection.
  EXPECT_TRUE(router_->Routed().empty());
}

TEST_F(AnyTLSTest, UdpOverTheSession) {
  StartOurs();
  anytlstest::UdpEcho udp;
  auto outbound = Outbound(OutboundOptions(port_));
  ASSERT_TRUE(outbound);
  auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound->DialContext(Context::Background(), "udp",
                                               network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"),
                                                                  udp.port()));
    if (!conn) co_return conn.error();
    std::string out;
    // Each write is one datagram, and its reply is awaited before the next is sent. The bar added
    // after each reply makes the boundaries visible, so merged or split datagrams would change the
    // result.
    for (std::string datagram : {"one", "two datagrams"}) {
      if (Error e = co_await (*conn)->Write(std::as_bytes(std::span(datagram)))) co_return e;
      std::byte buf[2048];
      auto n = co_await (*conn)->Read(buf);
      if (!n) co_return n.error();
      out.append(reinterpret_cast<const char*>(buf), *n).append("|");
    }
    (void)(*conn)->Close();
    co_return out;
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "one|two datagrams|");
  auto routed = router_->Routed();
  ASSERT_FALSE(routed.empty());
  // The router is given the address of the UDP peer itself as the destination.
  EXPECT_EQ(routed.back().destination, network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), udp.port()));
}

TEST_F(AnyTLSTest, Options) {
  StartOurs();
  // Returns the error text, or an empty string if the options were accepted.
  auto refused = [&](option::AnyTLSOutboundOptions o) {
    auto out = anytls::NewOutbound(Context::Background(), nullptr, logger_, "proxy", o);
    return out.ok() ? std::string() : out.error().Text();
  };
  auto no_tls = OutboundOptions(port_);
  no_tls.tls.reset();
  EXPECT_EQ(refused(no_tls), "TLS required");
  auto fast_open = OutboundOptions(port_);
  fast_open.tcp_fast_open = true;
  EXPECT_EQ(refused(fast_open), "tcp_fast_open is not supported with anytls outbound");

  option::AnyTLSInboundOptions in;
  ListenOn(in);
  // The scheme has no stop entry, which makes it invalid.
  in.padding_scheme = {"0=100-100"};
  auto bad = anytls::NewInbound(Context::Background(), router_, logger_, "bad", in);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "incorrect padding scheme format");
  // The list is joined with newlines into the text form, and an empty list gives the default
  // scheme.
  EXPECT_EQ(anytls::PaddingSchemeText({"stop=1", "0=100-100"}), "stop=1\n0=100-100");
  EXPECT_EQ(anytls::PaddingSchemeText({}), anytls::DefaultPaddingSchemeText());

  using std::chrono::seconds;
  // Durations up to and including 5 seconds are replaced by 30 seconds; 6 is the first value that
  // is kept.
  EXPECT_EQ(anytls::EffectiveIdleDuration(seconds(0)), seconds(30));
  EXPECT_EQ(anytls::EffectiveIdleDuration(seconds(5)), seconds(30));
  EXPECT_EQ(anytls::EffectiveIdleDuration(seconds(6)), seconds(6));

  auto outbound = Outbound(OutboundOptions(port_));
  ASSERT_TRUE(outbound);
  EXPECT_EQ(outbound->Network(), (std::vector<std::string>{"tcp", "udp"}));
  // "ip" is not among the networks the outbound lists, so the dial must fail with the
  // invalid-argument error, matched by identity and not by text.
  auto ip = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound->DialContext(Context::Background(), "ip", echo_.addr());
    if (!conn) co_return conn.error();
    co_return std::string("dialled");
  });
  ASSERT_FALSE(ip.ok());
  EXPECT_TRUE(ip.error().Is(network::ErrInvalidArgument()));
}

}  // namespace
}  // namespace quorlane
