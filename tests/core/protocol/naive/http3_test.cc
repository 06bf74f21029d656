// The naive inbound's HTTP/3 side, driven by our own HTTP/3 client on the
// QUIC layer: a padded tunnel carries 10 MB to an echo server and back,
// refusals come back as a bare status, and the congestion controller the
// QUIC library runs is the one the name chooses.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <regex>

#include "core/protocol/naive/inbound.h"
#include "core/protocol/naive/quic/congestion.h"
#include "core/protocol/naive/wire/padding.h"
#include "core/transport/quic/http3/session.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/naive/quic_controller_probe.h"
#include "tests/core/transport/quic/quic_test_util.h"

namespace quorlane {
namespace {

namespace http3 = quic::http3;
using network::Task;

// Either error is set or status is. A refusal is no error here: it gives a status with echoed
// still false and both frame counts still 0, because the tunnel part never ran.
struct H3Outcome {
  int status = 0;
  std::string padding;
  bool echoed = false;
  int frames_read = 0, frames_written = 0;
  std::string error;
};

// Opens one CONNECT through the inbound and, when admitted, pushes
// `bytes` through the padded tunnel while reading the echo back.
Task<H3Outcome> H3Tunnel(network::PacketConnPtr pc, quic::ClientTLS tls, network::Socksaddr server,
                         http3::Request request, size_t bytes) {
  using namespace boost::asio::experimental::awaitable_operators;
  H3Outcome out;
  const quic::Config defaults;
  auto conn = co_await quic::Dial(quictest::Within(std::chrono::seconds(10)), pc, server, tls, defaults);
  if (!conn) {
    out.error = conn.error().Text();
    co_return out;
  }
  auto session = http3::Session::Client(*conn, 1 << 20);
  if (!session) {
    out.error = session.error().Text();
    co_return out;
  }
  // The session is open from here on, so the failure path below has to close it, unlike the two
  // returns above.
  auto connected = co_await (*session)->Connect(quictest::Within(std::chrono::seconds(10)), std::move(request));
  if (!connected) {
    out.error = connected.error().Text();
    (*session)->Close();
    co_return out;
  }
  out.status = connected->response.status;
  out.padding = connected->response.Header("padding");
  // With bytes at 0 an admitted tunnel is left unused, which lets the refusal cases ask for the
  // status and headers alone.
  if (connected->tunnel && bytes > 0) {
    // Writer and reader share this one object, as it holds the frame counts of both directions.
    auto padded = std::make_shared<naive::PaddingConn>(connected->tunnel);
    const std::string data = nettest::Pattern(bytes, 3);
    auto writer = [&]() -> Task<void> {
      // Sizes that meet every framing case before the stream goes plain.
      const size_t sizes[] = {1, 700, 16384, 65535, 70000, 3, 100000, 4096};
      size_t sent = 0;
      for (size_t i = 0; sent < data.size(); ++i) {
        // The last piece is cut to what is left: for 1000 bytes the pieces are 1, 700 and 299.
        size_t n = std::min(sizes[i % std::size(sizes)], data.size() - sent);
        if (co_await padded->Write(std::as_bytes(std::span(data).subspan(sent, n)))) co_return;
        sent += n;
      }
    };
    auto reader = [&]() -> Task<void> {
      std::string got;
      std::vector<std::byte> buf(65536);
      while (got.size() < data.size()) {
        auto n = co_await padded->Read(buf);
        // An early end or a read error leaves got short, so the comparison below yields false and
        // the test fails on echoed.
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      out.echoed = got == data;
    };
    // Both run at once because the echo comes back while data is still being sent. Writing all 10
    // MB first could fill the flow-control windows and stall both sides.
    co_await (writer() && reader());
    // The counts are final only now that both coroutines have finished.
    out.frames_read = padded->FramesRead();
    out.frames_written = padded->FramesWritten();
    (void)padded->Close();
  }
  (*session)->Close();
  co_return out;
}

// Start brings up the inbound, Connect builds a request for an echo server, and Run sends it over
// a fresh QUIC connection and blocks until the outcome is known. Server and client take their
// certificates from the same pki_, so the client can verify the server.
class NaiveHTTP3Test : public proxytest::InboundFixture {
 protected:
  void Start(std::string network, std::string congestion = "") {
    option::NaiveInboundOptions options;
    ListenOn(options);
    options.users = {{"alice", "one"}};
    options.network.value = std::move(network);
    options.quic_congestion_control = std::move(congestion);
    // TLS is set for every network value, because creation fails without it as soon as UDP is
    // served.
    option::InboundTLSOptions t;
    t.enabled = true;
    t.certificate_path = pki_.leaf.cert_path;
    t.key_path = pki_.leaf.key_path;
    options.tls = t;
    StartInbound(naive::NewInbound(Context::Background(), router_, logger_, "naive-in", options));
  }
  H3Outcome Run(http3::Request request, size_t bytes) {
    auto server = network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port_);
    return io_.Run([&]() {
      return H3Tunnel(quictest::LoopbackUdp(io_), quictest::ClientFor(pki_, {"h3"}), server, request, bytes);
    });
  }
  // The caller passes the whole header list, so a case can leave out the padding or the
  // credentials.
  static http3::Request Connect(const proxytest::EchoServer& echo, std::vector<std::pair<std::string, std::string>> headers) {
    http3::Request r;
    r.method = "CONNECT";
    r.authority = "127.0.0.1:" + std::to_string(echo.port());
    r.headers = std::move(headers);
    return r;
  }
  tlstest::Pki pki_;
};

// The name is in lower case because HTTP/3 does not allow capitals in field names.
const std::pair<std::string, std::string> kAlice{"proxy-authorization", "Basic YWxpY2U6b25l"};  // alice:one

TEST_F(NaiveHTTP3Test, PaddedTunnelCarriesTenMegabytesIntact) {
  proxytest::EchoServer echo;
  Start("udp");
  auto got = Run(Connect(echo, {{"padding", "x"}, kAlice}), 10 * 1000 * 1000);
  ASSERT_TRUE(got.error.empty()) << got.error;
  EXPECT_EQ(got.status, 200);
  // Sixteen symbols and 14 to 45 tildes make a value of 30 to 61 characters.
  EXPECT_TRUE(std::regex_match(got.padding, std::regex(R"(^[!#$()+<>?@\[\]^`{}]{16}~{14,45}$)"))) << got.padding;
  EXPECT_TRUE(got.echoed);
  // The counts stop at kPaddedFrames however much follows, so equality shows that each direction
  // went plain on time.
  EXPECT_EQ(got.frames_read, naive::kPaddedFrames);
  EXPECT_EQ(got.frames_written, naive::kPaddedFrames);
  auto routed = router_->Routed();
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].Identity().inbound_type, "naive");
  EXPECT_EQ(routed[0].Identity().user, "alice");
  EXPECT_EQ(routed[0].destination, echo.addr());
}

TEST_F(NaiveHTTP3Test, RefusalsComeBackAsABareStatus) {
  proxytest::EchoServer echo;
  Start("");  // both networks
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // The reason is looked for in the server's log; the client is checked for the status alone.
    std::string reason;
  } cases[] = {
      {"GET", "GET", {{"padding", "x"}, kAlice}, 400, "not CONNECT request"},
      {"no padding", "CONNECT", {kAlice}, 400, "missing naive padding"},
      {"no credentials", "CONNECT", {{"padding", "x"}}, 407, "authorization failed"},
      {"wrong password", "CONNECT", {{"padding", "x"}, {"proxy-authorization", "Basic YWxpY2U6dHdv"}}, 407,
       "authorization failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Connect(echo, c.headers);
    http3::Response response;
    if (c.method == "CONNECT") {
      auto got = Run(request, 0);
      ASSERT_TRUE(got.error.empty()) << got.error;
      EXPECT_EQ(got.status, c.status);
      // An admitted answer carries a padding header, so its absence is what makes the status bare.
      EXPECT_TRUE(got.padding.empty());
    } else {
      // Run can only open tunnels, so the GET case makes its own connection and sends a plain
      // round trip. A GET also needs a path, which CONNECT goes without.
      request.method = c.method;
      request.path = "/";
      auto server = network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port_);
      const quic::ClientTLS client_tls = quictest::ClientFor(pki_, {"h3"});
      auto r = io_.Run([&]() -> Task<std::optional<Result<http3::Response>>> {
        const quic::Config defaults;
        auto conn = co_await quic::Dial(quictest::Within(std::chrono::seconds(10)), quictest::LoopbackUdp(io_), server,
                                        client_tls, defaults);
        // Failures travel out as a Result and are asserted outside, since the ASSERT macros expand
        // to a plain return, which a coroutine cannot contain.
        if (!conn) co_return Result<http3::Response>(conn.error());
        auto session = http3::Session::Client(*conn, 1 << 20);
        if (!session) co_return Result<http3::Response>(session.error());
        auto out = co_await (*session)->RoundTrip(quictest::Within(std::chrono::seconds(10)), request);
        (*session)->Close();
        co_return out;
      });
      ASSERT_TRUE(r->ok()) << r->error().Text();
      EXPECT_EQ((*r)->status, c.status);
    }
    EXPECT_TRUE(Logged([&](const auto& l) { return l.text.find(": " + c.reason) != std::string::npos; }));
  }
  // All four requests are refused before routing, even those that carry alice's valid credentials.
  EXPECT_TRUE(router_->Routed().empty());
}

TEST_F(NaiveHTTP3Test, CongestionControllerByName) {
  // The controller is the one the QUIC library built for the inbound's
  // side of a live connection.
  struct Case {
    // The empty name stands for the default, which is expected to build the same controller as
    // "bbr".
    const char* name;
    const char* controller;
  } cases[] = {{"", "bbr"},        {"bbr", "bbr"},  {"bbr_standard", "bbr"}, {"bbr2", "bbr2"}, {"bbr2_variant", "bbr2"},
               {"cubic", "cubic"}, {"reno", "reno"}};
  proxytest::EchoServer echo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (inbound_) (void)inbound_->Close();
    // The result is dropped on purpose: the call empties the list, so the check at the end of the
    // round sees this round's connection alone.
    naivetest::TakeServerControllers();
    Start("udp", c.name);
    auto got = Run(Connect(echo, {{"padding", "x"}, kAlice}), 1000);
    ASSERT_TRUE(got.error.empty()) << got.error;
    EXPECT_TRUE(got.echoed);
    // Comparing the whole vector also proves that exactly one server connection was made.
    EXPECT_EQ(naivetest::TakeServerControllers(), std::vector<std::string>{c.controller});
  }
  // Names are case-sensitive: "bbr" is accepted above, "BBR" is not.
  for (const char* bad : {"BBR", "vegas"}) EXPECT_FALSE(naive::CongestionFor(bad).ok()) << bad;
  // Serving UDP alone, a bad name fails the start; beside TCP it only
  // turns HTTP/3 off.
  option::NaiveInboundOptions options;
  ListenOn(options);
  options.users = {{"alice", "one"}};
  options.quic_congestion_control = "vegas";
  option::InboundTLSOptions t;
  t.enabled = true;
  t.certificate_path = pki_.leaf.cert_path;
  t.key_path = pki_.leaf.key_path;
  options.tls = t;
  for (std::string network : {"udp", ""}) {
    SCOPED_TRACE(network);
    options.network.value = network;
    auto inbound = naive::NewInbound(Context::Background(), router_, logger_, "in", options);
    // Creation succeeds even with the bad name, which is looked at only in Start.
    ASSERT_TRUE(inbound.ok());
    Error err = (*inbound)->Start(adapter::StartStage::kStart);
    if (network == "udp") {
      EXPECT_EQ(err.Text(), "unknown quic congestion control: vegas");
    } else {
      // With TCP also served, Start succeeds, and the log line is the only sign that HTTP/3 is
      // off.
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(Logged([](const auto& l) {
        return l.text == "naive http3 disabled: unknown quic congestion control: vegas";
      }));
    }
    (void)(*inbound)->Close();
  }
}

}  // namespace
}  // namespace quorlane
