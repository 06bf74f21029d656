// The SOCKS and HTTP outbounds against real proxy servers (microsocks,
// tinyproxy) with a loopback echo server behind them.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/protocol/http/outbound.h"
#include "core/protocol/socks/lookup.h"
#include "core/protocol/socks/outbound.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane {
namespace {

using nettest::IoThread;
using nettest::LoopbackOutbound;
using proxytest::EchoServer;

// Streams are dialed through the SOCKS and HTTP outbounds to a proxy process on loopback, which
// connects on to an EchoServer; getting the same text back proves the whole path. EchoThrough does
// that round trip on the io thread and hands back the first error unchanged, so tests can compare
// the exact text of a failed handshake. Refusals the outbounds make themselves are checked with no
// proxy running, and SOCKS4 name lookup is checked against a stub DNS router.
network::Socksaddr Loopback(uint16_t port) {
  return network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port);
}

// Writes `text` through the outbound's connection and reads it back.
Result<std::string> EchoThrough(IoThread& io, adapter::Outbound& outbound, network::Socksaddr destination,
                                const std::string& text) {
  // Capturing by reference works because RunResult waits for the coroutine, so the arguments and
  // the lambda outlive it.
  return proxytest::RunResult(io, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound.DialContext(Context::Background(), "tcp", destination);
    if (!conn) co_return conn.error();
    if (Error e = co_await (*conn)->Write(std::as_bytes(std::span(text)))) co_return e;
    std::string got;
    std::array<std::byte, 4096> buf;
    // TCP may deliver the echo in pieces: the 19 bytes of "hello through socks" could arrive as 8
    // and then 11, so reading goes on until the sent length is reached.
    while (got.size() < text.size()) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) co_return n.error();
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (void)(*conn)->Close();
    co_return got;
  });
}

std::shared_ptr<socks::Outbound> SocksOutbound(uint16_t port, socks::Version version, std::string user,
                                               std::string password,
                                               std::shared_ptr<adapter::DNSRouter> dns = nullptr) {
  // Loopback(port) is the proxy server's address; the destination is given later, at each dial.
  // The LoopbackOutbound is what the connection to the proxy is dialed with.
  return std::make_shared<socks::Outbound>(std::make_shared<testing::CaptureLogger>(), "proxy",
                                           std::vector<std::string>{"tcp", "udp"}, std::vector<std::string>{},
                                           std::make_shared<LoopbackOutbound>(), Loopback(port), version,
                                           std::move(user), std::move(password), std::move(dns));
}

TEST(SocksOutbound, CarriesStreamsThroughMicrosocks) {
  IoThread io;
  EchoServer echo;
  struct Case {
    const char* name;
    // An empty server_user starts microsocks without its user and password flags, so it asks for
    // no authentication.
    std::string server_user, server_password, user, password;
    std::string error;  // empty: the echo comes back
  } cases[] = {
      {"no authentication", "", "", "", "", ""},
      {"password accepted", "alice", "s3cret", "alice", "s3cret", ""},
      {"wrong password", "alice", "s3cret", "alice", "wrong", "socks5: authentication failed"},
      {"no credentials offered", "alice", "s3cret", "", "", "socks5: no acceptable authentication method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The credentials are command-line arguments of the server, so every row needs a process of
    // its own.
    auto peer = proxytest::StartMicrosocks(c.server_user, c.server_password);
    ASSERT_TRUE(peer);
    auto outbound = SocksOutbound(peer.port, socks::Version::k5, c.user, c.password);
    auto got = EchoThrough(io, *outbound, echo.addr(), "hello through socks");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, "hello through socks");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(SocksOutbound, PassesDomainNamesToTheServer) {
  IoThread io;
  EchoServer echo;
  auto peer = proxytest::StartMicrosocks();
  ASSERT_TRUE(peer);
  auto outbound = SocksOutbound(peer.port, socks::Version::k5, "", "");
  auto got = EchoThrough(io, *outbound, network::Socksaddr::FromFqdn("localhost", echo.port()), "by name");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "by name");
}

TEST(SocksOutbound, RefusesUnknownVersionsAndUdpOverSocks4) {
  EXPECT_EQ(socks::ParseVersion("6").error().Text(), "unknown socks version: 6");
  EXPECT_EQ(*socks::ParseVersion(""), socks::Version::k5);
  IoThread io;
  // Nothing has to listen on port 1: both errors expected below are the outbound's own, not those
  // of a failed connection.
  auto outbound = SocksOutbound(1, socks::Version::k4a, "", "");
  auto packet = proxytest::RunResult(io, [&]() { return outbound->ListenPacket(Context::Background(), Loopback(53)); });
  EXPECT_EQ(packet.error().Text(), "socks4: udp unsupported");
  auto other =
      proxytest::RunResult(io, [&]() { return outbound->DialContext(Context::Background(), "icmp", Loopback(53)); });
  EXPECT_EQ(other.error().Text(), "unknown network: icmp");
}

// A DNS router that answers A queries for one name from a fixed table.
class TableDNSRouter final : public adapter::DNSRouter {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  network::Task<Result<adapter::DNSMessage>> Exchange(Context, adapter::DNSMessage query,
                                                      adapter::DNSQueryOptions) override {
    // Counted before the failure check, so refused queries count as well.
    ++queries;
    if (fail) co_return Error::New("no DNS here");
    // Starting from a copy keeps the query's ID and question, which a DNS response has to repeat.
    // The record is appended at the very end, so this relies on the query holding nothing after
    // its question.
    adapter::DNSMessage response = query;
    response[2] |= 0x80;
    response[7] = 1;  // one answer
    // The record's name is a compression pointer to offset 12, where the question's name starts
    // behind the DNS header. It therefore fits whatever name was asked, and the address is always
    // 127.0.0.1.
    response.insert(response.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
    co_return response;
  }
  void ClearCache() override {}
  int queries = 0;
  // The test changes this only between RunResult calls, when no lookup is in progress.
  bool fail = false;
};

TEST(SocksOutbound, Version4ResolvesNamesThroughTheDNSRouter) {
  auto query = socks::BuildQueryA("example.org", 7);
  ASSERT_TRUE(query.ok());
  // A DNS label holds at most 63 bytes, so one of 64 cannot be encoded.
  EXPECT_FALSE(socks::BuildQueryA(std::string(64, 'a') + ".org", 7).ok());

  IoThread io;
  auto dns = std::make_shared<TableDNSRouter>();
  // The resolved address reaches the dialer; no SOCKS server listens there,
  // so the dial fails after the lookup.
  auto outbound = SocksOutbound(proxytest::FreePort(), socks::Version::k4, "", "", dns);
  auto conn = proxytest::RunResult(io, [&]() {
    return outbound->DialContext(Context::Background(), "tcp", network::Socksaddr::FromFqdn("example.org", 80));
  });
  EXPECT_FALSE(conn.ok());
  // The dial fails either way, so this count is what shows that the name went through the router.
  EXPECT_EQ(dns->queries, 1);
  dns->fail = true;
  conn = proxytest::RunResult(io, [&]() {
    return outbound->DialContext(Context::Background(), "tcp", network::Socksaddr::FromFqdn("example.org", 80));
  });
  // This text comes only from the stub, so the second dial asked the router again instead of
  // reusing the first answer.
  EXPECT_EQ(conn.error().Text(), "no DNS here");
}

class HttpOutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at the same time out of each other's
    // configuration files.
    dir_ = std::filesystem::temp_directory_path() / ("http-outbound-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<http::Outbound> Make(uint16_t port, std::string user, std::string password, std::string path = "",
                                       std::map<std::string, std::vector<std::string>> headers = {}) {
    return std::make_shared<http::Outbound>(
        std::make_shared<testing::CaptureLogger>(), "proxy", std::vector<std::string>{},
        httpproxy::ClientOptions{std::make_shared<LoopbackOutbound>(), Loopback(port), std::move(user),
                                 std::move(password), std::move(path), std::move(headers)});
  }
  std::filesystem::path dir_;
};

TEST_F(HttpOutboundTest, TunnelsThroughTinyproxy) {
  IoThread io;
  EchoServer echo;
  struct Case {
    const char* name;
    std::string server_user, server_password, user, password;
    std::string error;
  } cases[] = {
      {"open proxy", "", "", "", "", ""},
      {"password accepted", "bob", "pw", "bob", "pw", ""},
      // tinyproxy answers refused credentials with 401, not 407.
      {"wrong password", "bob", "pw", "bob", "nope", "unexpected status: 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row rewrites the same tinyproxy.conf from scratch, so no BasicAuth line is left over
    // from the row before.
    auto peer = proxytest::StartTinyproxy(dir_.string(), c.server_user, c.server_password);
    ASSERT_TRUE(peer);
    auto outbound = Make(peer.port, c.user, c.password);
    auto got = EchoThrough(io, *outbound, echo.addr(), "hello through connect");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, "hello through connect");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST_F(HttpOutboundTest, RefusesWhatItCannotCarry) {
  IoThread io;
  // The conflicting Host header and path do not stop construction; the error appears only when a
  // TCP stream is dialed.
  auto outbound = Make(1, "", "", "/tunnel", {{"Host", {"front.example"}}});
  auto conn =
      proxytest::RunResult(io, [&]() { return outbound->DialContext(Context::Background(), "tcp", Loopback(80)); });
  EXPECT_EQ(conn.error().Text(), "Host header and path are not allowed at the same time");
  conn = proxytest::RunResult(io, [&]() { return outbound->DialContext(Context::Background(), "udp", Loopback(80)); });
  // The same outbound still has the header conflict, yet reports the network instead, so the
  // network is judged first.
  EXPECT_EQ(conn.error().Text(), "invalid argument");
  auto packet = proxytest::RunResult(io, [&]() { return outbound->ListenPacket(Context::Background(), Loopback(80)); });
  EXPECT_EQ(packet.error().Text(), "invalid argument");
}

}  // namespace
}  // namespace quorlane
