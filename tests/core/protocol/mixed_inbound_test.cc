// The mixed and HTTP inbounds on a real listener, driven by curl.
#include <gtest/gtest.h>

#include "core/protocol/mixed/http_inbound.h"
#include "core/protocol/mixed/inbound.h"
#include "tests/core/protocol/inbound_fixture.h"

namespace quorlane {
namespace {

// The type string alone picks which inbound gets built, so both kinds share one set of options.
// Start comes first in each test, since port_ and inbound_ belong to the running listener.
class ProxyInboundTest : public proxytest::InboundFixture {
 protected:
  void Start(const std::string& type, std::vector<option::AuthUser> users) {
    option::HTTPMixedInboundOptions options;
    ListenOn(options);
    options.users = std::move(users);
    StartInbound(mixed::NewInboundOfType(type, Context::Background(), router_, logger_, "in", options));
  }
};

TEST_F(ProxyInboundTest, MixedPortServesEveryProtocolWithOneUserTable) {
  proxytest::EchoServer echo(true);
  // SOCKS4 carries a user id but has no password field, so its case needs a user whose password is
  // empty.
  Start("mixed", {{"carol", "pw"}, {"guest", ""}});
  std::string url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/m";
  struct Case {
    std::vector<std::string> args;
    bool admitted;
  } cases[] = {
      {{"--socks5", Proxy(), "--proxy-user", "carol:pw"}, true},
      {{"--socks4", Proxy(), "--proxy-user", "guest:"}, true},
      {{"-x", "http://" + Proxy(), "--proxytunnel", "--proxy-user", "carol:pw"}, true},
      {{"-x", "http://" + Proxy(), "--proxytunnel", "--proxy-user", "carol:bad"}, false},
      {{"-x", "http://" + Proxy(), "--proxytunnel"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    // The URL is added after the trace is set, so the trace ends with the case's own last
    // argument, such as "carol:bad".
    c.args.push_back(url);
    auto out = Curl(c.args);
    // The GET line can come back from the echo server only through an open tunnel, so finding it
    // proves admission.
    EXPECT_EQ(out.out.find("GET /m HTTP/1.1") != std::string::npos, c.admitted) << out.out;
  }
  auto routed = router_->Routed();
  // The first three cases are admitted, in order, and refused ones add no entry, so index 2 is
  // carol's HTTP CONNECT.
  ASSERT_EQ(routed.size(), 3u);
  EXPECT_EQ(routed[2].Identity().inbound_type, "mixed");
  EXPECT_EQ(routed[2].Identity().user, "carol");
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.ends_with("http: authentication failed, username=carol"); }));
  EXPECT_TRUE(Logged(
      [](const auto& l) { return l.text.ends_with("http: authentication failed, no Proxy-Authorization header"); }));
  // "bad" is the password that was refused: a failure may log the user name but not the password.
  for (const auto& line : logger_->Texts()) EXPECT_EQ(line.find("bad"), std::string::npos) << line;
}

TEST_F(ProxyInboundTest, HttpInboundAnswers407WithTheRealm) {
  Start("http", {{"carol", "pw"}});
  int fd = nettest::PosixConnect(port_);
  ASSERT_TRUE(nettest::WriteAll(fd, "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"));
  std::string reply;
  nettest::ReadToEnd(fd, reply, std::chrono::seconds(5));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 407 ")) << reply;
  EXPECT_NE(reply.find("Proxy-Authenticate: Basic realm=\"quorlane\" charset=\"UTF-8\"\r\n"), std::string::npos);
}

// The client connects and closes without sending a byte. The mixed inbound meets the EOF while
// peeking for the protocol, the HTTP one while already reading a request, hence the different
// texts and levels.
TEST_F(ProxyInboundTest, SilentClientsAreDebugOnMixedAndErrorsOnHttp) {
  struct Case {
    const char* type;
    log::Level level;
    const char* text;
  } cases[] = {
      {"mixed", log::kLevelDebug, "connection closed: peek first byte: EOF"},
      {"http", log::kLevelError, "read http request: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Start(c.type, {});
    ::close(nettest::PosixConnect(port_));
    EXPECT_TRUE(Logged([&](const auto& l) { return l.level == c.level && l.text.ends_with(c.text); }));
    (void)inbound_->Close();
    inbound_.reset();
  }
}

}  // namespace
}  // namespace quorlane
