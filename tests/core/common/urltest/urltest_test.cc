// The URL test through a dialer against a loopback web server: what it
// dials, what it sends, which answers count, how the delay is measured and
// how failures come back.
#include "core/transport/urltest/urltest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/adapter/http_start_context.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/network/timeout.h"
#include "core/common/service/registry.h"
#include "core/transport/tls/verify.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/common/urltest/web_server.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::urltest {
namespace {

using namespace std::chrono_literals;
using urltest_testing::WebServer;

// Dials loopback destinations after `dial_delay`, refuses any other with
// "refused: <destination>", and remembers the destination. With `early`
// the connection claims a handshake sent with its first write.
class TestDialer final : public network::Dialer {
 public:
  std::chrono::milliseconds dial_delay{0};
  bool early = false;
  // Set before the destination can be refused, so an empty string means that nothing was dialled.
  std::string dialed;

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string, network::Socksaddr dest) override {
    dialed = dest.String();
    if (dial_delay.count() > 0) co_await network::Sleep(dial_delay);
    if (!dest.IsIP() || !dest.Addr().is_loopback()) co_return Error::New("refused: " + dest.String());
    auto conn = co_await network::DialTcp(ctx, dest);
    if (!conn) co_return conn.error();
    if (!early) co_return network::ConnPtr(*conn);
    co_return network::ConnPtr(std::make_shared<Early>(*conn));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("no datagrams");
  }

 private:
  struct Early final : network::WrapperConn, network::EarlyConn {
    explicit Early(network::ConnPtr upstream) : WrapperConn(std::move(upstream)) { layer_.early = this; }
    bool NeedHandshakeForWrite() const override { return true; }
  };
};

class URLTestTest : public ::testing::Test {
 protected:
  // Blocks until the test on the I/O thread has its result, which is why the lambda may capture
  // the arguments by reference.
  Result<uint16_t> Run(const std::string& link, std::shared_ptr<TestDialer> dialer, Context ctx = Context()) {
    return nettest::Await(io_, [&] { return URLTest(ctx, link, dialer); });
  }
  nettest::IoThread io_;
};

// The port comes from the URL, else from the scheme: 443 for https, 80 for http and 0 for ftp,
// which has no default here. An empty link stands for the default URL. The hosts are not loopback
// addresses, so TestDialer notes the destination, refuses it and opens no connection.
TEST_F(URLTestTest, DialsTheURLsHostAndPort) {
  struct Case {
    std::string link, dialed;
  };
  const Case cases[] = {
      {"", "probe.corvane.app:443"},
      {"http://example.test/x", "example.test:80"},
      {"https://example.test:8443/", "example.test:8443"},
      {"ftp://example.test/", "example.test:0"},
      {"http://[2001:db8::1]/", "[2001:db8::1]:80"},
  };
  EXPECT_EQ(DefaultURL(), "https://probe.corvane.app/generate_204");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto dialer = std::make_shared<TestDialer>();
    auto result = Run(c.link, dialer);
    EXPECT_EQ(dialer->dialed, c.dialed);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), "refused: " + c.dialed) << "the dialer's error comes back unchanged";
  }
  auto dialer = std::make_shared<TestDialer>();
  auto bad = Run("http://a b/", dialer);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(dialer->dialed.empty()) << "a URL that does not parse is not dialled";
}

TEST_F(URLTestTest, AnyAnswerIsADelayAndRedirectsAreNotFollowed) {
  WebServer server;
  // One server takes the five runs, with its status changed in between. Its answers carry a
  // Location header pointing at port 1, so a client that followed the 302 would leave this server
  // and have to dial again.
  for (int status : {204, 200, 302, 404, 500}) {
    SCOPED_TRACE(status);
    server.SetStatus(status);
    auto result = Run(server.URL("/generate_204?x=1"), std::make_shared<TestDialer>());
    ASSERT_TRUE(result.ok()) << result.error().Text();
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u) << "a redirect is not followed";
  for (const auto& line : requests) EXPECT_EQ(line, "HEAD /generate_204?x=1 HTTP/1.1");
}

// Both runs wait 300 ms in the dial and 100 ms for the answer. The plain connection is charged for
// both, at least 400 ms; the early one, whose handshake goes out with the first write, is timed
// from after the dial and must stay between 100 and 300.
TEST_F(URLTestTest, DelayCoversTheDialUnlessTheConnectionHandshakesOnWrite) {
  WebServer server(204, 100ms);
  auto plain = std::make_shared<TestDialer>();
  plain->dial_delay = 300ms;
  auto with_dial = Run(server.URL(), plain);
  ASSERT_TRUE(with_dial.ok()) << with_dial.error().Text();
  // There is no upper bound here, since a loaded machine can make the run longer, while the two
  // waits set its least length.
  EXPECT_GE(*with_dial, 400);

  auto early = std::make_shared<TestDialer>();
  early->dial_delay = 300ms;
  early->early = true;
  auto without_dial = Run(server.URL(), early);
  ASSERT_TRUE(without_dial.ok()) << without_dial.error().Text();
  EXPECT_GE(*without_dial, 100);
  EXPECT_LT(*without_dial, 300) << "the dial is not counted";
}

TEST_F(URLTestTest, FailuresComeBackUnchanged) {
  // The server holds its answer for ten seconds, so the 200 ms deadline is what ends the run.
  WebServer silent(204, 10s);
  auto [ctx, cancel] = Context().WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  auto timed_out = Run(silent.URL(), std::make_shared<TestDialer>(), ctx);
  cancel();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().Text(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the caller's deadline ends the wait";

  // Nothing listens on a port just freed.
  uint16_t closed_port;
  {
    // The inner block closes the listener before the dial below; the port number outlives it.
    nettest::PosixListener listener;
    closed_port = listener.port();
  }
  auto refused = Run("http://127.0.0.1:" + std::to_string(closed_port) + "/", std::make_shared<TestDialer>());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("refused"), std::string::npos) << refused.error().Text();

  // The scheme is looked at after the dial, as the ftp case above shows by reaching the dialer.
  // The port must therefore be a live one, or a refused connection would hide the scheme error.
  auto scheme = Run("gopher://127.0.0.1:" + std::to_string(silent.port()) + "/", std::make_shared<TestDialer>());
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error().Text(), "unsupported protocol scheme \"gopher\"");
}

// The core's roots: the test CA only.
class CARoots final : public adapter::RootPoolSource {
 public:
  explicit CARoots(const std::string& pem) : store_(X509_STORE_new(), X509_STORE_free) {
    // X509_STORE_add_cert takes its own reference, so the parsed certificates may go away with the
    // loop.
    for (auto& cert : tls::ParseCertificates(pem)) X509_STORE_add_cert(store_.get(), cert.get());
  }
  std::shared_ptr<X509_STORE> Pool() const override { return store_; }

 private:
  std::shared_ptr<X509_STORE> store_;
};

TEST_F(URLTestTest, HTTPSAgainstNginxTrustsTheCoresRoots) {
  if (!tlstest::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  tlstest::Pki pki;
  tlstest::TempDir dir;
  const uint16_t port = proxytest::FreePort();
  const std::string& d = dir.path();
  // With master_process and daemon off, nginx stays one foreground process that the Peer can own.
  // Its pid file and logs go to the temporary directory, where the end of the test reads the
  // access log.
  dir.Write("nginx.conf", "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d + "/nginx.pid;\n" +
                              "error_log " + d + "/error.log;\nevents { worker_connections 16; }\nhttp {\n" +
                              " access_log " + d + "/access.log;\n server {\n  listen 127.0.0.1:" +
                              std::to_string(port) + " ssl;\n  ssl_certificate " + pki.leaf.cert_path +
                              ";\n  ssl_certificate_key " + pki.leaf.key_path +
                              ";\n  location /generate_204 { return 204; }\n }\n}\n");
  tlstest::Peer nginx({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
  ASSERT_TRUE(proxytest::WaitListening(port));
  const std::string link = "https://127.0.0.1:" + std::to_string(port) + "/generate_204";

  Context trusted = service::ContextWithRegistry(Context());
  service::Register<adapter::RootPoolSource>(trusted, std::make_shared<CARoots>(pki.ca.pem.certificate));
  auto delay = Run(link, std::make_shared<TestDialer>(), trusted);
  ASSERT_TRUE(delay.ok()) << delay.error().Text();

  // Server and link stay the same and only the roots change, so the refusal comes from the missing
  // trust.
  Context foreign = service::ContextWithRegistry(Context());
  service::Register<adapter::RootPoolSource>(foreign, std::make_shared<CARoots>(pki.other_ca.pem.certificate));
  auto refused = Run(link, std::make_shared<TestDialer>(), foreign);
  ASSERT_FALSE(refused.ok()) << "a server the core's roots do not vouch for is refused";
  // The access log shows from the server's side that a HEAD request was made and answered with
  // 204.
  std::ifstream log(d + "/access.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"HEAD /generate_204 HTTP/1.1\" 204"), std::string::npos) << text;
}

// The delay is in whole milliseconds, rounded down and held between 0 and 65535: 1999 us gives 1.
// A plain cast to uint16_t would turn 65536 ms into 0 and 70 s into 70000 - 65536 = 4464, making
// very slow servers look fast, and -1 ms into 65535.
TEST(URLTestDelay, SaturatesInsteadOfWrapping) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    uint16_t want;
  };
  const Case cases[] = {
      {999us, 0}, {1ms, 1}, {1999us, 1}, {65535ms, 65535}, {65536ms, 65535}, {70s, 65535}, {-1ms, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DelayOf(c.elapsed), c.want) << c.elapsed.count();
}

}  // namespace
}  // namespace quorlane::urltest
