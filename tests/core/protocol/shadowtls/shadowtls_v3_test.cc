// ShadowTLS version 3 between our ends with Debian's nginx as the handshake
// server and Shadowsocks inside: 10 MB intact over TLS 1.3 and TLS 1.2
// handshakes, fingerprinted and standard client options; curl and
// headless chromium straight at the port get nginx's page; a wrong
// password and strict mode's refusals reach nginx only; and the handshake
// server chosen for each "wildcard_sni" mode.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>

#include "core/common/network/server_address.h"
#include "core/common/network/task_group.h"
#include "core/common/network/tcp_conn.h"
#include "core/protocol/shadowtls/wire/service.h"
#include "core/protocol/shadowtls/wire/v3_auth.h"
#include "core/transport/tls/client.h"
#include "tests/core/common/mux/mux_test_util.h"
#include "tests/core/protocol/shadowtls/shadowtls_fixture.h"

namespace quorlane {
namespace {

using namespace std::chrono_literals;
using proxytest::RunResult;
using shadowtlstest::ShadowTLSTest;

// Version 3 is tested at two levels. The first three tests run whole inbounds and outbounds from
// the fixture and judge them by the data returned, the page a plain client sees, the streams
// DetourRouter recorded and the log. The last one drives shadowtls::Service and ClientHandshake
// directly over a connected pair. There RecordingDialer takes the place of real dialling, so that
// any server name can be asked for and the choice read back.
class ShadowTLSV3Test : public ShadowTLSTest {
 protected:
  option::ShadowTLSInboundOptions V3Inbound(uint16_t nginx, bool strict) {
    auto o = Inbound(3, nginx);
    // "bob" comes first with another password, so a login as "alice" shows that the search goes
    // past the first user and reports the one whose password matched.
    o.users = {{"bob", "other"}, {"alice", "hunter2"}};
    o.strict_mode = strict;
    return o;
  }
};

TEST_F(ShadowTLSV3Test, ShadowsocksThroughNginxHandshakes) {
  struct Case {
    const char* name;
    const char* nginx;
    // Strict mode refuses a handshake server without TLS 1.3, so the row with TLS 1.2 alone has to
    // leave it off.
    bool strict;
    std::optional<std::string> fingerprint;  // none: the standard options
  };
  std::vector<Case> cases = {
      {"TLS 1.3, strict, chrome", "TLSv1.3", true, "chrome"},
      {"TLS 1.2 and 1.3, strict, firefox", "TLSv1.2 TLSv1.3", true, "firefox"},
      {"TLS 1.3, standard options", "TLSv1.3", false, std::nullopt},
      {"TLS 1.2, not strict, standard options", "TLSv1.2", false, std::nullopt},
  };
  std::string data = nettest::Pattern(10 << 20, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t nginx = StartNginx(c.nginx);
    StartOurs(V3Inbound(nginx, c.strict));
    auto outbound = Outbound(3, "hunter2", "", c.fingerprint);
    ASSERT_TRUE(outbound);
    auto got = Echo(*outbound, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), data.size());
    // Compared as a bool, so a mismatch does not print two strings of 10 MB.
    EXPECT_TRUE(*got == data);
    EXPECT_EQ(CurlAt(port_), "nginx page\n");
    auto handed = detour_router_->Handed();
    // curl has connected by now as well, so a count of one also shows that its connection was not
    // handed on.
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed.front().Identity().user, "alice");
    EXPECT_EQ(handed.front().Identity().inbound_detour, "ss-in");
    EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[alice] inbound connection to ") != std::string::npos; }));
    StopAll();
    // Handed() only grows, so each case needs a new router for the count above to hold. StartOurs
    // gives the new one its sink.
    detour_router_ = std::make_shared<shadowtlstest::DetourRouter>(router_);
  }
}

TEST_F(ShadowTLSV3Test, ChromiumAtThePortGetsNginx) {
  // Checked before anything is started, so a skipped test leaves nothing to stop.
  if (::access("/usr/bin/chromium-headless-shell", X_OK) != 0) GTEST_SKIP() << "no chromium-headless-shell";
  StartOurs(V3Inbound(StartNginx("TLSv1.2 TLSv1.3"), true));
  // The process ID keeps test processes that run at the same time out of each other's profile.
  const std::string profile =
      std::filesystem::temp_directory_path() / ("shadowtls-chromium-" + std::to_string(::getpid()));
  // The browser does not know the test CA, hence the flag to ignore certificate errors; the
  // resolver rule plays the part of curl's --resolve. RunPeer has returned before the profile is
  // removed.
  auto got = clashapi::testing::RunPeer(
      {"/usr/bin/chromium-headless-shell", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
       "--ignore-certificate-errors", "--host-resolver-rules=MAP foo.test 127.0.0.1", "--dump-dom",
       "https://foo.test:" + std::to_string(port_) + "/"},
      60s);
  std::filesystem::remove_all(profile);
  // --dump-dom prints the page as a document with markup around the text, so the page is searched
  // for and not compared whole.
  EXPECT_NE(got.out.find("nginx page"), std::string::npos) << got.out;
  EXPECT_TRUE(detour_router_->Handed().empty());
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("client not authenticated") != std::string::npos; }));
}

TEST_F(ShadowTLSV3Test, RefusedClientsReachNginxOnly) {
  struct Case {
    const char* name;
    const char* nginx;
    bool strict;
    const char* password;
    const char* logged;
  };
  // The last row has the right password, so its refusal comes from the handshake server's TLS
  // version alone, and the log text tells the two reasons apart.
  std::vector<Case> cases = {
      {"wrong password, TLS 1.3", "TLSv1.3", false, "wrong", "client not authenticated"},
      {"wrong password, TLS 1.2", "TLSv1.2", false, "wrong", "client not authenticated"},
      {"strict, nginx without TLS 1.3", "TLSv1.2", true, "hunter2", "handshake server without TLS 1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `router_` lives through all the cases, so the count is compared with its value at the start
    // of each.
    size_t before = router_->Routed().size();
    StartOurs(V3Inbound(StartNginx(c.nginx), c.strict));
    auto outbound = Outbound(3, c.password, "", "chrome");
    ASSERT_TRUE(outbound);
    auto got = Echo(*outbound, "hello");
    EXPECT_FALSE(got.ok());
    EXPECT_TRUE(detour_router_->Handed().empty());
    EXPECT_EQ(router_->Routed().size(), before);
    EXPECT_TRUE(Logged([&](const auto& l) { return l.text.find(c.logged) != std::string::npos; }));
    StopAll();
  }
}

// Every handshake dial reaches nginx; the address asked for is recorded.
class RecordingDialer final : public network::Dialer {
 public:
  explicit RecordingDialer(uint16_t port) : port_(port) {}
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string, network::Socksaddr to) override {
    {
      std::lock_guard lock(mu_);
      // Recorded before dialling and as it was asked, name included, for example "wild.test:443".
      dialed_.push_back(to.String());
    }
    // `to` is not used for the connection: no name is resolved, and nothing has to listen on the
    // ports given in the configuration.
    auto conn = co_await network::DialTcp(std::move(ctx), network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port_));
    if (!conn) co_return conn.error();
    co_return network::ConnPtr(std::move(*conn));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    // The handshake runs over TCP, so packet connections are simply refused.
    co_return network::ErrInvalidArgument();
  }
  std::vector<std::string> Dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }

 private:
  uint16_t port_;
  std::mutex mu_;
  std::vector<std::string> dialed_;
};

TEST_F(ShadowTLSV3Test, WildcardSNIChoosesTheHandshakeServer) {
  struct Case {
    const char* name;
    option::WildcardSNI wildcard;
    const char* asked;
    const char* password;
    // The one address the service is expected to dial, whether or not the password is accepted.
    const char* dialed;
  };
  // "foo.test" has an entry of its own; "wild.test" has none.
  std::vector<Case> cases = {
      {"off: the default", option::WildcardSNI::kOff, "wild.test", "hunter2", "127.0.0.1:1001"},
      {"off: the entry", option::WildcardSNI::kOff, "foo.test", "hunter2", "127.0.0.1:1002"},
      {"authed: the asked name", option::WildcardSNI::kAuthed, "wild.test", "hunter2", "wild.test:443"},
      {"authed, failed check: the default", option::WildcardSNI::kAuthed, "wild.test", "wrong", "127.0.0.1:1001"},
      {"authed, failed check: the entry", option::WildcardSNI::kAuthed, "foo.test", "wrong", "127.0.0.1:1002"},
      {"all, failed check: the asked name", option::WildcardSNI::kAll, "wild.test", "wrong", "wild.test:443"},
      {"all: the entry first", option::WildcardSNI::kAll, "foo.test", "hunter2", "127.0.0.1:1002"},
  };
  uint16_t nginx = StartNginx("TLSv1.3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new dialer for each case starts with an empty list, while a single nginx serves them all.
    auto dialer = std::make_shared<RecordingDialer>(nginx);
    shadowtls::ServiceConfig config;
    config.version = 3;
    config.users = {{"alice", "hunter2"}};
    config.wildcard_sni = c.wildcard;
    // Ports 1001 and 1002 serve only to tell the default from the entry for "foo.test" in the
    // recorded address.
    config.handshake = {network::ServerAddress("127.0.0.1", 1001), dialer};
    config.by_server_name["foo.test"] = {network::ServerAddress("127.0.0.1", 1002), dialer};
    auto service = shadowtls::Service::New(std::move(config));
    ASSERT_TRUE(service.ok()) << service.error().Text();

    option::OutboundTLSOptions tls_options;
    tls_options.enabled = true;
    // No CA is configured here and the asked name changes from case to case, so certificate checks
    // are turned off.
    tls_options.insecure = true;
    tls_options.server_name = c.asked;
    tls_options.utls = option::OutboundUTLSOptions{true, "chrome"};
    auto tls_config = tls::NewClientWithOptions({Context::Background(), logger_, c.asked, tls_options});
    ASSERT_TRUE(tls_config.ok()) << tls_config.error().Text();
    std::string password = c.password;
    // The client proves itself in the session ID: SignSessionId fills `id` from the password and
    // the hello. A wrong password still gives a complete hello, whose signature does not match on
    // the service's side.
    ASSERT_TRUE((*tls_config)->SetSessionIDGenerator([password](std::span<std::byte> hello, std::span<std::byte> id) {
      shadowtls::SignSessionId(password, hello, id);
      return Error{};
    }));
    // Only the outcome of the TLS handshake is returned and the TLS connection itself is dropped,
    // since ClientHandshake gives back a stream of its own. `config` is captured by value so that
    // it lasts as long as the callback.
    shadowtls::TLSHandshake handshake = [config = *tls_config](Context ctx, network::ConnPtr conn) -> network::Task<Error> {
      auto tls_conn = co_await tls::ClientHandshake(std::move(ctx), std::move(conn), *config);
      co_return tls_conn ? Error{} : tls_conn.error();
    };

    auto [accepted, dialed] = muxtest::ConnPair(io_);
    // The service and the client run side by side; the service has ended
    // (relayed to its end or handed over) before the case is done.
    auto got = RunResult(io_, [&, accepted = accepted, dialed = dialed]() -> network::Task<Result<std::string>> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto serve = [](shadowtls::Service& service, network::ConnPtr conn) -> network::Task<void> {
        // Stands in for the inner inbound and gets the stream once the service has accepted the
        // client. A single read of up to 64 bytes is enough for the 8 bytes of "switched".
        auto echo = [](Context, network::ConnPtr stream, std::string) -> network::Task<void> {
          std::array<std::byte, 64> buf;
          auto n = co_await stream->Read(buf);
          if (n) (void)co_await stream->Write(std::span(buf).first(*n));
          (void)stream->Close();
        };
        (void)co_await service.Serve(Context::Background(), conn, echo);
        (void)conn->Close();
      };
      auto client = [&]() -> network::Task<Result<std::string>> {
        auto stream = co_await shadowtls::ClientHandshake(Context::Background(), dialed, 3, password, handshake);
        if (!stream) co_return stream.error();
        auto out = co_await tlstest::Exchange(**stream, "switched", 8);
        (void)(*stream)->Close();
        co_return out;
      };
      // `&&` waits for both sides. `serve` returns void, so the combined result is the client's
      // alone.
      co_return co_await (client() && serve(**service, accepted));
    });
    // With a wrong password only the dialled address is judged, not how the client's attempt
    // ended.
    if (std::string(c.password) == "hunter2") {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, "switched");
    }
    // Comparing the whole list also shows that the service dialled exactly once, without trying
    // another server first.
    EXPECT_EQ(dialer->Dialed(), std::vector<std::string>{c.dialed});
  }
}

}  // namespace
}  // namespace quorlane
