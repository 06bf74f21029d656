// What a proxy port does with clients that do not play along: silent or
// half-sent handshakes run into the handshake deadline, method choice
// without users, IP literals given as names, hostile names in the log,
// UDP-over-TCP marker streams, and HTTP requests it cannot serve.
#include <gtest/gtest.h>

#include "core/protocol/mixed/inbound.h"
#include "tests/core/protocol/inbound_fixture.h"

namespace quorlane {
namespace {

using namespace std::chrono_literals;

class ProxyHandshakeTest : public proxytest::InboundFixture {
 protected:
  void Start(const std::string& type, std::chrono::nanoseconds handshake_timeout = listener::kHandshakeTimeout) {
    option::HTTPMixedInboundOptions options;
    ListenOn(options);
    auto inbound = mixed::NewProxyInbound(type, Context::Background(), router_, logger_, "in", options, {}, false);
    inbound->SetHandshakeTimeout(handshake_timeout);
    StartInbound(std::shared_ptr<adapter::Inbound>(inbound));
  }
  // Connects and sends `data`; the client socket.
  int Send(const std::string& data) {
    int fd = nettest::PosixConnect(port_);
    EXPECT_GE(fd, 0);
    if (!data.empty()) EXPECT_TRUE(nettest::WriteAll(fd, data));
    return fd;
  }
  // What the server sent before it closed, or nothing when it kept the
  // connection open for `limit`. A reset counts as a close.
  static std::optional<std::string> UntilClosed(int fd, std::chrono::milliseconds limit) {
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
        ::close(fd);
        return std::nullopt;
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
  }
  // A SOCKS5 CONNECT without authentication to `address` (type, address
  // bytes and port).
  static std::string Socks5Connect(const std::string& address) {
    return std::string("\x05\x01\x00\x05\x01\x00", 6) + address;
  }
  static std::string Domain(const std::string& name, uint16_t port) {
    return std::string("\x03", 1) + static_cast<char>(name.size()) + name + static_cast<char>(port >> 8) +
           static_cast<char>(port & 0xff);
  }
};

// Connections whose handshake stalls are closed once the deadline passes;
// a connection relayed after its handshake is not.
TEST_F(ProxyHandshakeTest, StalledHandshakesAreClosedAtTheDeadline) {
  proxytest::EchoServer echo;
  Start("mixed", 300ms);
  const char* stalls[] = {"", "\x05", "\x05\x01", "\x04\x01\x00\x50\x7f\x00", "CONNECT 127.0.0.1:80 HTTP/1.1\r\n"};
  std::vector<int> fds;
  for (const char* stall : stalls) fds.push_back(Send(stall));
  int relayed = Send(Socks5Connect(std::string("\x01\x7f\x00\x00\x01", 5) + static_cast<char>(echo.port() >> 8) +
                                   static_cast<char>(echo.port() & 0xff)));
  for (size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(UntilClosed(fds[i], 5000ms)) << "a stalled handshake was kept open";
  }
  std::this_thread::sleep_for(500ms);  // the relayed one is past the deadline too
  ASSERT_TRUE(nettest::WriteAll(relayed, "still here"));
  std::string got;
  nettest::ReadToEnd(relayed, got, 1000ms);
  ::close(relayed);
  // Method choice, CONNECT reply (10 bytes for IPv4), then the echo.
  EXPECT_TRUE(got.ends_with("still here")) << got.size();
}

// Without users no authentication is selected, whatever the client offers.
TEST_F(ProxyHandshakeTest, Socks5WithoutUsersSelectsNoAuthentication) {
  Start("socks");
  struct Case {
    const char* name;
    std::string greeting;
  } cases[] = {{"none", std::string("\x05\x01\x00", 3)},
               {"only username/password", std::string("\x05\x01\x02", 3)},
               {"both", std::string("\x05\x02\x02\x00", 4)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Send(c.greeting);
    char choice[2] = {};
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(::recv(fd, choice, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(choice, 2), std::string("\x05\x00", 2));
    ::close(fd);
  }
}

// A SOCKS4a host or SOCKS5 name that is an IP literal is that address.
TEST_F(ProxyHandshakeTest, IpLiteralNamesAreAddresses) {
  proxytest::EchoServer echo(true);
  Start("socks");
  // curl sends the literal as a SOCKS4a name.
  auto out = Curl({"--socks4a", Proxy(), "http://127.0.0.1:" + std::to_string(echo.port()) + "/ip"});
  EXPECT_NE(out.out.find("GET /ip HTTP/1.1"), std::string::npos) << out.out;
  UntilClosed(Send(Socks5Connect(Domain("127.0.0.1", echo.port()))), 5000ms);
  UntilClosed(Send(Socks5Connect(Domain("::1", 9))), 5000ms);
  auto routed = router_->Routed();
  ASSERT_EQ(routed.size(), 3u);
  EXPECT_EQ(routed[0].destination, echo.addr());
  EXPECT_EQ(routed[1].destination, echo.addr());
  EXPECT_EQ(routed[2].destination, network::Socksaddr(boost::asio::ip::make_address("::1"), 9));
}

// A name with a newline, an escape sequence and a NUL cannot forge log
// lines or reach a terminal: the line shows them escaped.
TEST_F(ProxyHandshakeTest, HostileNamesAreEscapedInTheLog) {
  Start("mixed");
  const char raw[] = "evil\nforged line\x1b[31m\0x";
  const std::string name(raw, sizeof raw - 1);
  UntilClosed(Send(Socks5Connect(Domain(name, 80))), 5000ms);
  UntilClosed(Send("CONNECT " + std::string("a\rb\x7f:80") + " HTTP/1.1\r\n\r\n"), 5000ms);
  ASSERT_TRUE(Logged([](const auto& l) { return l.text.find("inbound connection to evil") != std::string::npos; }));
  ASSERT_TRUE(Logged([](const auto& l) { return l.text.find("inbound connection to a\\rb") != std::string::npos; }));
  for (const auto& text : logger_->Texts()) {
    EXPECT_EQ(text.find_first_of(std::string("\n\r\x1b\x7f\0", 5)), std::string::npos) << text;
  }
  EXPECT_TRUE(Logged(
      [](const auto& l) { return l.text.ends_with("inbound connection to evil\\nforged line\\x1b[31m\\x00x:80"); }));
}

// A stream to the version 2 UDP-over-TCP name whose request is malformed
// gets its SOCKS success (the flow's reply comes per datagram) and is then
// closed without reaching the router.
TEST_F(ProxyHandshakeTest, MalformedUdpOverTcpRequestsCloseTheStream) {
  Start("socks");
  auto got = UntilClosed(Send(Socks5Connect(Domain("v2.uot.quorlane.arpa", 0)) + std::string("\x09\x01", 2)), 5000ms);
  ASSERT_TRUE(got);
  ASSERT_GE(got->size(), 2u);
  EXPECT_EQ(got->substr(0, 2), std::string("\x05\x00", 2));
  EXPECT_TRUE(router_->Routed().empty());
  EXPECT_TRUE(Logged([](const auto& l) {
    return l.level == log::kLevelError && l.text.ends_with(": UoT read request: bad connect flag 9");
  }));
}

// Requests the HTTP server cannot take get a status before the close.
TEST_F(ProxyHandshakeTest, UnservedHttpRequestsGetAStatus) {
  Start("http");
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"plain request without absolute URL", "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"malformed start line", "CONNECT\r\n\r\n", "HTTP/1.1 400 "},
      {"malformed header field", "CONNECT 127.0.0.1:9 HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 "},
      // Exactly the reader's size, so that nothing is left unread to reset
      // the connection.
      {"line too long", "GET /" + std::string(4096 - 5, 'a'), "HTTP/1.1 431 "},
      {"too many fields",
       "CONNECT 127.0.0.1:9 HTTP/1.1\r\n" +
           [] {
             std::string fields;
             for (int i = 0; i < 120; ++i) fields += "X-" + std::to_string(i) + ": y\r\n";
             return fields;
           }() +
           "\r\n",
       "HTTP/1.1 431 "},
      {"plain request with two lengths",
       "POST http://127.0.0.1:9/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 "},
      {"plain request to a server that cannot be reached", "GET http://127.0.0.1:9/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UntilClosed(Send(c.request), 5000ms);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with(c.status)) << *got;
  }
}

}  // namespace
}  // namespace quorlane
