// The Hysteria2 inbound and outbound as the core builds them from their
// records: our outbound through our inbound to echo servers (streams and
// UDP, with users and Salamander), the checks their constructors make, the
// masquerade forms seen by our HTTP/3 client and by gtlsclient, and port
// hopping across three server ports.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/include/registry.h"
#include "core/kellu/kellu.h"
#include "core/option/options.h"
#include "core/protocol/hysteria2/inbound.h"
#include "core/protocol/hysteria2/masquerade.h"
#include "core/protocol/hysteria2/outbound.h"
#include "core/transport/quic/hop_packet_conn.h"
#include "core/protocol/hysteria2/wire/salamander.h"
#include "tests/core/protocol/hysteria2/hy2_test_util.h"
#include "tests/core/protocol/hysteria2/tunnel_check.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/trojan/trojan_peers.h"
#include "tests/core/transport/quic/quic_test_util.h"

namespace quorlane {
namespace {

using network::Task;
using proxytest::RunResult;
namespace http3 = quic::http3;

// Builds a Hysteria2 inbound and outbound from option records and runs them against each other on
// loopback. InboundOptions picks the port and stores it in port_, which OutboundOptions reads, so
// the inbound record has to be made first. Traffic goes from the outbound through the inbound and
// the recording router to the TCP or UDP echo server, and the tests then look at the routed
// contexts and the captured log lines. The masquerade tests replace the outbound with plain HTTP/3
// clients. Target joining, port ranges and a core made from JSON are tested without the fixture.
class Hysteria2AdapterTest : public proxytest::InboundFixture {
 protected:
  option::Hysteria2InboundOptions InboundOptions() {
    option::Hysteria2InboundOptions o;
    o.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
    // Goes into the record and into port_ at once. A second call replaces port_, so an outbound
    // record made before it still points at the old port.
    o.listen_port = port_ = quictest::FreeUdpPort();
    option::InboundTLSOptions tls;
    tls.enabled = true;
    tls.certificate_path = pki_.leaf.cert_path;
    tls.key_path = pki_.leaf.key_path;
    o.tls = tls;
    // Three kinds of user: a named one, one with an empty name, and a second name for a password
    // already taken. The order matters, since for "secret" the tests expect the later entry, bob.
    o.users = {{"ann", "secret"}, {"", "anon"}, {"bob", "secret"}};
    return o;
  }
  option::Hysteria2OutboundOptions OutboundOptions(std::string password = "secret") {
    option::Hysteria2OutboundOptions o;
    o.server = "127.0.0.1";
    o.server_port = port_;
    o.password = std::move(password);
    option::OutboundTLSOptions t;
    t.enabled = true;
    // The outbound dials an IP address, so the name for TLS is given apart from it, and the test
    // CA is passed inline as PEM.
    t.server_name = "foo.test";
    t.certificate = {pki_.ca.pem.certificate};
    o.tls = t;
    return o;
  }
  // Returns null after recording the failure, because ASSERT cannot be used in a function that
  // returns a value. A good outbound is also kept in outbounds_, so it outlives the caller's
  // pointer until TearDown closes it.
  std::shared_ptr<adapter::Outbound> Outbound(option::Hysteria2OutboundOptions o) {
    auto out = hysteria2::NewOutbound(Context::Background(), nullptr, logger_, "hy2-out", o);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    if (out.ok()) outbounds_.push_back(*out);
    return out.ok() ? *out : nullptr;
  }
  // The outbounds close first and io_ is drained before the base fixture takes down its own part,
  // so that work left over from closing does not run on after it.
  void TearDown() override {
    for (auto& o : outbounds_) (void)o->Close();
    io_.Drain();
    InboundFixture::TearDown();
  }
  void ExpectTunnel(adapter::Outbound& outbound) {
    hy2test::ExpectTunnel(io_, outbound, echo_.addr(), udp_echo_.addr());
  }

  tlstest::Pki pki_;
  proxytest::EchoServer echo_;
  trojantest::UdpEcho udp_echo_;
  // Declared last and so destroyed first: these references are gone before the echo servers above
  // are.
  std::vector<std::shared_ptr<adapter::Outbound>> outbounds_;
};

TEST_F(Hysteria2AdapterTest, OurOutboundThroughOurInboundPlainAndObfuscated) {
  for (bool obfs : {false, true}) {
    SCOPED_TRACE(obfs ? "salamander" : "plain");
    // Null in the first round. Later the inbound of the round before is closed before StartInbound
    // puts another in its place.
    if (inbound_) (void)inbound_->Close();
    // The router goes on collecting over both rounds, so this count marks where the entries of the
    // present round begin.
    size_t before = router_->Routed().size();
    auto in = InboundOptions();
    auto out = OutboundOptions();
    // One value is given to both ends, since the password that masks a packet on one side must
    // unmask it on the other.
    if (obfs) in.obfs = out.obfs = option::Hysteria2Obfs{"salamander", "s4lt"};
    StartInbound(hysteria2::NewInbound(Context::Background(), router_, logger_, "hy2-in", in));
    auto outbound = Outbound(out);
    ASSERT_TRUE(outbound);
    ExpectTunnel(*outbound);
    // Two users share "secret": the later one's name is carried.
    auto all = router_->Routed();
    std::vector<adapter::InboundContext> routed(all.begin() + static_cast<long>(before), all.end());
    // The tunnel check makes a stream and a UDP flow, hence at least two entries. ASSERT rather
    // than EXPECT, because routed[0] is read next.
    ASSERT_GE(routed.size(), 2u);
    EXPECT_EQ(routed[0].Identity().user, "bob");
    EXPECT_EQ(routed[0].Identity().inbound, "hy2-in");
    EXPECT_EQ(routed[0].Identity().inbound_type, "hysteria2");
    EXPECT_EQ(routed[0].destination, echo_.addr());
    // The destination is what the client asked for, while the origin destination is where its
    // packets arrived, the inbound's own port.
    EXPECT_EQ(routed[0].origin_destination.Port(), port_);
  }
  // find() == 0 compares the start of the line, as the port at its end changes from run to run.
  // The logger is shared by both rounds, so a line from either one satisfies these checks.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[bob] inbound connection to 127.0.0.1:") == 0; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[bob] inbound packet connection to ") == 0; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("outbound packet connection to 127.0.0.1:") == 0; }));
  // The password never reaches a log line.
  for (const auto& line : logger_->Lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
}

// "brutal_debug" on both ends: each writes Brutal's state at debug level
// while it holds the negotiated rate; off, neither writes any.
TEST_F(Hysteria2AdapterTest, BrutalDebugLogsTheControllerOnlyWhenAsked) {
  // 100 Mbit/s is 12500000 B/s, and as both ends are set to it the same rate is expected in either
  // log. The pattern takes an ack rate from 0.80 to 1.00; the loss, pacing, window and round trip
  // figures vary, so just their form is checked.
  const std::regex line(
      R"(^brutal: rate 12500000 B/s, ack rate (0\.[89]\d|1\.00) \(\d+ lost of \d+\), pacing \d+ B/s, window \d+ B, rtt \S+$)");
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "on" : "off");
    if (inbound_) (void)inbound_->Close();
    // New loggers in each round, or the lines of the round with debugging on would fail the one
    // with it off. The client gets a logger of its own so that the two sides can be told apart.
    logger_ = std::make_shared<testing::CaptureLogger>();
    auto client_log = std::make_shared<testing::CaptureLogger>();
    auto in = InboundOptions();
    in.up_mbps = in.down_mbps = 100;
    in.brutal_debug = debug;
    StartInbound(hysteria2::NewInbound(Context::Background(), router_, logger_, "hy2-in", in));
    auto out = OutboundOptions();
    out.up_mbps = out.down_mbps = 100;
    out.brutal_debug = debug;
    // Made directly, since the fixture's Outbound() would pass logger_. It is closed at the end of
    // the round and again in TearDown, so Close has to bear being called twice.
    auto made = hysteria2::NewOutbound(Context::Background(), nullptr, client_log, "hy2-out", out);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    outbounds_.push_back(*made);
    // 4 MiB at 12500000 B/s takes about a third of a second in one direction, which keeps the
    // controller busy long enough to write its state.
    std::string data = nettest::Pattern(4 << 20, 9);
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await (*made)->DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      co_return co_await hy2test::EchoThrough(*conn, data);
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Compared inside EXPECT_TRUE so that a mismatch does not print 4 MiB of data twice.
    EXPECT_TRUE(*got == data);
    for (auto* log : {logger_.get(), client_log.get()}) {
      const char* side = log == logger_.get() ? "server" : "client";
      size_t brutal = 0;
      for (const auto& l : log->Lines()) {
        EXPECT_EQ(l.text.find("secret"), std::string::npos) << l.text;
        // rfind with position 0 looks at the start of the line alone; the connection lines in the
        // same log are passed over.
        if (l.text.rfind("brutal:", 0) != 0) continue;
        ++brutal;
        EXPECT_EQ(l.level, log::kLevelDebug) << l.text;
        EXPECT_TRUE(std::regex_match(l.text, line)) << l.text;
      }
      if (debug) {
        EXPECT_GT(brutal, 0u) << side;
      } else {
        EXPECT_EQ(brutal, 0u) << side;
      }
    }
    (void)(*made)->Close();
  }
}

TEST_F(Hysteria2AdapterTest, AUserWithoutANameIsCarriedAsNone) {
  StartInbound(hysteria2::NewInbound(Context::Background(), router_, logger_, "hy2-in", InboundOptions()));
  // "anon" belongs to the user whose name is empty. The login succeeds and the connection is
  // routed with no user name.
  auto outbound = Outbound(OutboundOptions("anon"));
  auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound->DialContext(Context::Background(), "tcp", echo_.addr());
    if (!conn) co_return conn.error();
    auto out = co_await tlstest::Exchange(**conn, "hi", 2);
    (void)(*conn)->Close();
    co_return out;
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_FALSE(router_->Routed().empty());
  EXPECT_EQ(router_->Routed()[0].Identity().user, "");
  // The line has to begin with "inbound" itself: an empty pair of brackets in front would move the
  // match away from position 0.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("inbound connection to 127.0.0.1:") == 0; }));
}

TEST_F(Hysteria2AdapterTest, AWrongPasswordReachesNothing) {
  auto in = InboundOptions();
  // 403 is chosen to differ from the 404 of an inbound without a masquerade, so finding it in the
  // dial error shows that the masquerade answered the failed login.
  in.masquerade = option::Hysteria2Masquerade{"string", {}, {}, {403, {}, "go away"}};
  StartInbound(hysteria2::NewInbound(Context::Background(), router_, logger_, "hy2-in", in));
  auto outbound = Outbound(OutboundOptions("guess"));
  auto conn = RunResult(io_, [&] { return outbound->DialContext(Context::Background(), "tcp", echo_.addr()); });
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "authentication failed, status code: 403");
  EXPECT_TRUE(router_->Routed().empty());
}

TEST_F(Hysteria2AdapterTest, ConstructorsRefuseBadRecords) {
  struct Case {
    const char* name;
    // A change is applied to both records, because the two constructors are held to the same
    // refusal text.
    std::function<void(option::Hysteria2InboundOptions&, option::Hysteria2OutboundOptions&)> change;
    const char* want;
  } cases[] = {
      {"no TLS", [](auto& in, auto& out) { in.tls.reset(), out.tls.reset(); }, "TLS required"},
      {"disabled TLS", [](auto& in, auto& out) { in.tls->enabled = out.tls->enabled = false; }, "TLS required"},
      {"salamander without a password",
       [](auto& in, auto& out) { in.obfs = out.obfs = option::Hysteria2Obfs{"salamander", ""}; },
       "missing obfs password"},
      {"an empty password comes before the type",
       [](auto& in, auto& out) { in.obfs = out.obfs = option::Hysteria2Obfs{"xor", ""}; }, "missing obfs password"},
      {"another obfuscation", [](auto& in, auto& out) { in.obfs = out.obfs = option::Hysteria2Obfs{"xor", "k"}; },
       "unknown obfs type: xor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Valid records are made again for each case, so a case fails for its own change and not for
    // one left by the case before.
    auto in = InboundOptions();
    auto out = OutboundOptions();
    c.change(in, out);
    auto inbound = hysteria2::NewInbound(Context::Background(), router_, logger_, "in", in);
    ASSERT_FALSE(inbound.ok());
    EXPECT_EQ(inbound.error().Text(), c.want);
    auto outbound = hysteria2::NewOutbound(Context::Background(), nullptr, logger_, "out", out);
    ASSERT_FALSE(outbound.ok());
    EXPECT_EQ(outbound.error().Text(), c.want);
  }
  auto in = InboundOptions();
  // The bracket of the IPv6 host is left open, which makes the URL unparsable. The check below
  // compares the prefix alone, leaving the parser's own wording free to change.
  in.masquerade = option::Hysteria2Masquerade{"proxy", {}, {"http://[::1", false}, {}};
  auto bad_proxy = hysteria2::NewInbound(Context::Background(), router_, logger_, "in", in);
  ASSERT_FALSE(bad_proxy.ok());
  EXPECT_EQ(bad_proxy.error().Text().rfind("parse masquerade URL: ", 0), 0u) << bad_proxy.error().Text();
}

// Answers one HTTP/1.1 request with its whole head as the body.
class HeadEcho {
 public:
  // Member initialisers have run by now, so the socket already listens and port_ is set. A client
  // that connects before the thread reaches accept4 waits in the backlog.
  HeadEcho() {
    thread_ = std::thread([this] {
      // The wait has a limit so that the thread ends even if no one connects; otherwise the join
      // in the destructor would hang the test.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string got;
      char buf[4096];
      // The head may arrive in several reads and ends at the empty line. On a timeout, an error or
      // a close by the peer the loop stops, and what has come so far is still sent back.
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 5000) != 1) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // The 207 and X-Upstream show that an answer came from here, and the test looks for both.
      // Content-Length is the number of bytes read, as the body is exactly those.
      nettest::WriteAll(fd, "HTTP/1.1 207 Multi\r\nX-Upstream: yes\r\nContent-Length: " + std::to_string(got.size()) +
                                "\r\nConnection: close\r\n\r\n" + got);
      ::close(fd);
    });
  }
  ~HeadEcho() {
    // Joined before the socket is closed, since the thread may still be polling fd_ and the number
    // could be given to another file in the meantime.
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  // Must stay above fd_, whose initialiser writes the port here. Members are initialised in
  // declaration order, so placed below it the = 0 would wipe the port out.
  uint16_t port_ = 0;
  int fd_ = [this] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    // The address was bound with port 0, which lets the kernel choose a free one; getsockname
    // reads back which it was.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return fd;
  }();
  std::thread thread_;
};

// Makes one request on a connection of its own and closes the session whether or not the request
// succeeded. The parameters are taken by value so that they live in the coroutine frame across its
// suspensions, where a reference to a caller's temporary would dangle.
Task<Result<http3::Response>> Hy2PlainGet(network::PacketConnPtr pc, quic::ClientTLS tls, network::Socksaddr server,
                                          http3::Request request) {
  auto conn = co_await quic::Dial(quictest::Within(std::chrono::seconds(10)), pc, server, tls, {});
  if (!conn) co_return conn.error();
  auto session = http3::Session::Client(*conn, 1 << 20);
  if (!session) co_return session.error();
  auto r = co_await (*session)->RoundTrip(quictest::Within(std::chrono::seconds(10)), std::move(request));
  (*session)->Close();
  co_return r;
}

TEST_F(Hysteria2AdapterTest, TheMasqueradeAnswersEveryoneElse) {
  tlstest::TempDir site;
  std::ofstream(site.path() + "/index.html") << "<h1>home</h1>";
  std::ofstream(site.path() + "/a.txt") << "plain file";
  // The directory has to exist for /sub/../../ to be a real way out of the root; otherwise the 404
  // could come from the missing directory.
  std::filesystem::create_directory(site.path() + "/sub");
  // Lies in the parent of the site root, just where both climbs would land: /sub/../../ goes one
  // down and two up, and /%2e%2e/ is one step up once decoded. With no file there a 404 would
  // prove nothing.
  std::ofstream(site.path() + "/../hy2-outside.txt") << "must not leak";
  // Two of them, because a HeadEcho serves a single connection and there are two proxied cases.
  HeadEcho upstream, upstream_own_host;
  option::HeaderMap headers;
  headers["x-served-by"] = option::OneOrMany<std::string>{"one", "two"};
  struct Case {
    const char* name;
    std::optional<option::Hysteria2Masquerade> masquerade;
    const char* path;
    int status;
    // A part of the expected body. For the proxied cases the body is the head the upstream
    // received, so it shows what the inbound asked for: target /base?k=v with request /x?a=1
    // becomes /base/x?k=v&a=1. Host stays foo.test unless the proxy's flag is true, when it is the
    // upstream's own address.
    std::string body_has;
  } cases[] = {
      {"no masquerade", std::nullopt, "/", 404, ""},
      {"a file", option::Hysteria2Masquerade{"file", {site.path()}, {}, {}}, "/a.txt", 200, "plain file"},
      {"a directory's index", option::Hysteria2Masquerade{"file", {site.path()}, {}, {}}, "/", 200, "<h1>home</h1>"},
      {"a missing file", option::Hysteria2Masquerade{"file", {site.path()}, {}, {}}, "/nope", 404, ""},
      {"a climb out of the root", option::Hysteria2Masquerade{"file", {site.path()}, {}, {}},
       "/sub/../../hy2-outside.txt", 404, ""},
      {"an escaped climb", option::Hysteria2Masquerade{"file", {site.path()}, {}, {}}, "/%2e%2e/hy2-outside.txt", 404,
       ""},
      {"a fixed answer with status 0", option::Hysteria2Masquerade{"string", {}, {}, {0, headers, "fixed"}}, "/x", 200,
       "fixed"},
      {"a proxied site", option::Hysteria2Masquerade{"proxy", {}, {"http://127.0.0.1:" + std::to_string(upstream.port()) + "/base?k=v", false}, {}},
       "/x?a=1", 207, "GET /base/x?k=v&a=1 HTTP/1.1\r\nHost: foo.test\r\n"},
      {"a proxied site given its own host",
       option::Hysteria2Masquerade{"proxy", {}, {"http://127.0.0.1:" + std::to_string(upstream_own_host.port()), true}, {}},
       "/", 207, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(upstream_own_host.port()) + "\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (inbound_) (void)inbound_->Close();
    auto in = InboundOptions();
    in.masquerade = c.masquerade;
    StartInbound(hysteria2::NewInbound(Context::Background(), router_, logger_, "hy2-in", in));
    network::PacketConnPtr pc = quictest::LoopbackUdp(io_);
    // An ordinary HTTP/3 client: it offers "h3" and sends no Hysteria headers, so the inbound has
    // to treat it as a stranger.
    auto tls = quictest::ClientFor(pki_, {"h3"});
    network::Socksaddr server(boost::asio::ip::make_address("127.0.0.1"), port_);
    http3::Request request{"GET", "https", "foo.test", c.path, {}, ""};
    auto r = nettest::Await(io_, [&] { return Hy2PlainGet(pc, tls, server, request); });
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
    if (std::string(c.name) == "a fixed answer with status 0") {
      int seen = 0;
      // The two values must arrive as two fields in either order; joined into one field as "one,
      // two" they would count as none.
      for (const auto& [k, v] : r->headers) seen += k == "x-served-by" && (v == "one" || v == "two");
      EXPECT_EQ(seen, 2);
    }
    if (std::string(c.name).find("a proxied site") == 0) EXPECT_EQ(r->Header("x-upstream"), "yes");
  }
}

TEST_F(Hysteria2AdapterTest, GtlsclientSeesTheMasquerade) {
  // gtlsclient is an outside program, so a machine without it skips the test instead of failing
  // it.
  if (!tlstest::HaveProgram("gtlsclient")) GTEST_SKIP() << "gtlsclient is not installed";
  tlstest::TempDir site;
  std::ofstream(site.path() + "/page.html") << "<p>a real site</p>";
  struct Case {
    const char* name;
    option::Hysteria2Masquerade masquerade;
    std::string want;
  } cases[] = {
      {"file", {"file", {site.path()}, {}, {}}, "<p>a real site</p>"},
      {"string", {"string", {}, {}, {0, {}, "just a string"}}, "just a string"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (inbound_) (void)inbound_->Close();
    auto in = InboundOptions();
    in.masquerade = c.masquerade;
    StartInbound(hysteria2::NewInbound(Context::Background(), router_, logger_, "hy2-in", in));
    // A new directory in each round, so the second cannot read the page saved by the first.
    tlstest::TempDir out;
    // The client has to leave by itself for Wait to see its exit code, hence the option to exit
    // once the streams are closed. The body is saved under the last part of the URL's path. The
    // string masquerade ignores the path, so one command serves both cases.
    tlstest::Peer client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + out.path(), "127.0.0.1",
                          std::to_string(port_), "https://127.0.0.1:" + std::to_string(port_) + "/page.html"});
    int code = client.Wait(std::chrono::seconds(20));
    EXPECT_EQ(code, 0) << client.output();
    std::ifstream f(out.path() + "/page.html", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.want);
  }
}

TEST(Hysteria2Masquerade, ProxyTargetsJoinPathsAndQueries) {
  struct Case {
    const char* target;
    const char* request;
    // The paths are joined with one slash whether or not the target ends in one, and the target's
    // query goes first: /b?t=2 with /x?a=1 gives /b/x?t=2&a=1.
    const char* want;
  } cases[] = {
      {"https://site.test/base", "/x?a=1", "/base/x?a=1"},
      {"https://site.test/base/", "/x", "/base/x"},
      {"http://site.test", "/x/y", "/x/y"},
      {"http://site.test/b?t=2", "/x?a=1", "/b/x?t=2&a=1"},
      {"http://site.test:8080/", "/", "/"},
  };
  for (const auto& c : cases) {
    auto t = hysteria2::ProxyTargetFor(c.target, c.request);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(t->path_and_query, c.want) << c.target << " " << c.request;
  }
  // A port written in the target is kept in the Host header and also given as a number to connect
  // to.
  auto t = hysteria2::ProxyTargetFor("http://site.test:8080/", "/");
  EXPECT_EQ(t->host_header, "site.test:8080");
  EXPECT_EQ(t->port, 8080);
}

TEST(Hysteria2Ports, RangesAndTheirRefusals) {
  struct Case {
    std::vector<std::string> entries;
    // Ranges include both ends, and an open end runs to 0 or to 65535, the value where a 16-bit
    // counter would wrap. Order and repeats are kept, so 7:7, 5:6, 7:7 gives 7, 5, 6, 7.
    std::vector<uint16_t> ports;
    // Null marks a case that must parse. A single port without a colon is an error, not a range of
    // one.
    const char* error;
  } cases[] = {
      {{"1000:1002"}, {1000, 1001, 1002}, nullptr},
      {{":2"}, {0, 1, 2}, nullptr},
      {{"65534:"}, {65534, 65535}, nullptr},
      {{"7:7", "5:6", "7:7"}, {7, 5, 6, 7}, nullptr},
      {{"443"}, {}, "bad port range: 443"},
      {{"1:x"}, {}, "bad port range: 1:x: invalid port number x"},
      {{"70000:70001"}, {}, "bad port range: 70000:70001: invalid port number 70000"},
  };
  for (const auto& c : cases) {
    auto got = quic::ParsePortRanges(c.entries);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.error;
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.ports);
    }
  }
}

TEST_F(Hysteria2AdapterTest, NetworkListDecidesWhatTheOutboundOffers) {
  // A working inbound is up, so the refusals below come from the outbound's own network list and
  // not from a failed connection.
  StartInbound(hysteria2::NewInbound(Context::Background(), router_, logger_, "hy2-in", InboundOptions()));
  auto tcp_only = OutboundOptions();
  tcp_only.network = option::NetworkList{"tcp"};
  auto outbound = Outbound(tcp_only);
  auto flow = RunResult(io_, [&] { return outbound->ListenPacket(Context::Background(), udp_echo_.addr()); });
  ASSERT_FALSE(flow.ok());
  EXPECT_EQ(flow.error().Text(), network::ErrInvalidArgument().Text());
  auto udp_only = OutboundOptions();
  udp_only.network = option::NetworkList{"udp"};
  // The shared pointer returned here is a temporary, but the fixture holds another, so TearDown
  // still closes this outbound.
  EXPECT_EQ(Outbound(udp_only)->Network(), std::vector<std::string>{"udp"});
  // A network name that is neither tcp nor udp gets an error that names it, unlike the UDP refusal
  // above, which is the general invalid argument.
  auto other = RunResult(io_, [&] { return outbound->DialContext(Context::Background(), "ip", echo_.addr()); });
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "unsupported network: ip");
}

}  // namespace
}  // namespace quorlane

namespace quorlane {
namespace {

TEST(Hysteria2Config, BuiltInRegistriesCreateBothFromAConfiguration) {
  tlstest::Pki pki;
  // The registries travel in the context, and through them the type "hysteria2" in the text finds
  // its options and constructors; the test itself names neither class.
  auto ctx = include::WithRegistries(Context());
  // The masquerade is given in its short form, a bare URL. No server was started at the outbound's
  // address, so Start below has to succeed without a connection to it.
  std::string text = R"({"log": {"disabled": true},
    "inbounds": [{"type": "hysteria2", "tag": "in", "listen": "127.0.0.1", "listen_port": 0,
                  "users": [{"name": "a", "password": "pw"}], "masquerade": "https://site.test/base",
                  "tls": {"enabled": true, "certificate_path": ")" + pki.leaf.cert_path + R"(",
                          "key_path": ")" + pki.leaf.key_path + R"("}}],
    "outbounds": [{"type": "hysteria2", "tag": "out", "server": "127.0.0.1", "server_port": 1, "password": "pw",
                   "server_ports": ["2000:2002"], "hop_interval": "10s",
                   "tls": {"enabled": true, "server_name": "gateway.test"}}]})";
  auto doc = option::ReadConfigDocument(ctx, text);
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  kellu::Options o;
  o.options = *doc;
  o.context = ctx;
  auto core = kellu::New(o);
  ASSERT_TRUE(core.ok()) << core.error().Text();
  // Start and Close return an Error that is true when set, so ASSERT_FALSE here means success.
  ASSERT_FALSE((*core)->Start());
  EXPECT_EQ((*core)->Outbound()->Default()->Type(), "hysteria2");
  EXPECT_FALSE((*core)->Close());

  auto bad = option::ReadConfigDocument(ctx, R"({"outbounds": [{"type": "hysteria2", "server": "127.0.0.1",
    "server_port": 1, "server_ports": "443", "tls": {"enabled": true}}]})");
  // Here server_ports is a plain string instead of a list, and reading accepts it. The range is
  // not checked until the outbound is built, so the error comes from kellu::New with the
  // outbound's index in front.
  ASSERT_TRUE(bad.ok()) << bad.error().Text();
  o.options = *bad;
  // New registries for the second core, so nothing the first one may have left in ctx can bear on
  // its result.
  o.context = include::WithRegistries(Context());
  auto refused = kellu::New(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "initialize outbound[0]: bad port range: 443");
}

}  // namespace
}  // namespace quorlane
