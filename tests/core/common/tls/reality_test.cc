// REALITY between our own client and server, with Debian's nginx as the
// handshake server the server borrows: the build refusals of both ends,
// 10 MB each way with three browser hellos, and the probes that must see
// nothing but nginx (curl, openssl s_client, a wrong key, short ID or
// clock, a replayed hello), and the client's browser-like request when it
// meets nginx's genuine certificate.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <thread>

#include "core/adapter/time_service.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/service/registry.h"
#include "core/common/tls/client.h"
#include "core/common/tls/fingerprints.h"
#include "core/common/tls/key_share.h"
#include "core/common/tls/reality_auth.h"
#include "core/common/tls/server.h"
#include "core/transport/tls/client.h"
#include "core/transport/tls/reality_client.h"
#include "core/transport/tls/reality_keys.h"
#include "core/transport/tls/reality_server.h"
#include "core/transport/tls/server.h"
#include "tests/core/common/tls/nginx_peer.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::tlstest {
namespace {

using option::InboundTLSOptions;
using option::OutboundTLSOptions;

// RFC 7748's example key pairs: the server's, and another one.
constexpr const char* kRealityPrivateKey = "dwblSxIZaL86FhRxQyYiKz7QE2hfqOlffKs7sL57KCh";
// Unpadded base64url, 43 characters for 32 bytes. The refusal cases below depend on this form: a
// padding sign lands at index 43, and the underscore at index 23 is where the standard alphabet's
// slash is put.
constexpr const char* kRealityPublicKey = "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo";
// Well formed but not the partner of the server's private key, so a client using it builds
// normally and fails only when the server checks its hello.
constexpr const char* kRealityOtherPublicKey = "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08";

// A client that passes every build check when the key and short ID are well formed. The refusal
// tests edit one option of it at a time, so a new required option has to be set here as well.
OutboundTLSOptions RealityClientOptions(const std::string& fingerprint, const std::string& public_key,
                                 const std::string& short_id) {
  OutboundTLSOptions o;
  o.enabled = true;
  o.server_name = "foo.test";
  o.utls = option::OutboundUTLSOptions{true, fingerprint};
  o.reality = option::OutboundRealityOptions{true, public_key, short_id};
  return o;
}

// The server counterpart: it borrows whatever listens on handshake_port of the loopback address,
// and accepts two short IDs of different lengths, two bytes and eight.
InboundTLSOptions RealityServerOptions(uint16_t handshake_port) {
  InboundTLSOptions o;
  o.enabled = true;
  o.server_name = "foo.test";
  o.alpn = {"h2", "http/1.1"};
  o.reality.emplace();
  o.reality->enabled = true;
  o.reality->handshake.server = "127.0.0.1";
  o.reality->handshake.server_port = handshake_port;
  o.reality->private_key = kRealityPrivateKey;
  o.reality->short_id = {"abcd", "0123456789abcdef"};
  // The clock tests are built around this minute: an offset of 120 seconds is refused in either
  // direction and 50 seconds is accepted.
  o.reality->max_time_difference = option::DurationString(std::chrono::minutes(1));
  return o;
}

// A context whose time service runs `offset` off the system clock.
Context RealityClockOff(std::chrono::seconds offset) {
  // Only the component given this context sees the shifted time. Given to the server, a positive
  // offset makes an ordinary client look late: with +120 seconds its hello appears two minutes
  // old.
  struct Shifted final : adapter::TimeService {
    explicit Shifted(std::chrono::seconds o) : offset(o) {}
    std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now() + offset; }
    std::chrono::seconds offset;
  };
  // The registry has to be in the context before the time service can be registered in it.
  Context ctx = service::ContextWithRegistry(Context::Background());
  auto time = std::make_shared<adapter::TimeServiceWrapper>();
  time->Set(std::make_shared<Shifted>(offset));
  service::Register<adapter::TimeServiceWrapper>(ctx, time);
  return ctx;
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so callers judge by the text and add 2>&1 where an error
// message should show up in it.
std::string RealityShell(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Every case breaks one setting of a valid client and compares the whole error text, so rewording
// a message in the client means changing it here too.
TEST(RealityBuild, ClientRefusals) {
  struct Case {
    const char* name;
    std::function<void(OutboundTLSOptions&)> edit;
    std::string error;
  };
  // The key lengths are chosen around 43 characters: 42 decode to 31 bytes and 44 to 33, so both
  // are valid base64 and fail only on size. Likewise 17 hex digits fail as an odd count, while 18
  // decode to nine bytes, one more than a short ID of 16 digits holds.
  const std::vector<Case> cases = {
      {"NoUTLS", [](auto& o) { o.utls.reset(); }, "uTLS is required by reality client"},
      {"UTLSOff", [](auto& o) { o.utls->enabled = false; }, "uTLS is required by reality client"},
      {"UTLSError", [](auto& o) { o.utls->fingerprint = "Chrome"; }, "unknown uTLS fingerprint: Chrome"},
      {"PaddedKey", [](auto& o) { o.reality->public_key = std::string(kRealityPublicKey) + "="; },
       "decode public_key: illegal base64 data at input byte 43"},
      {"StandardBase64Key", [](auto& o) { o.reality->public_key = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo"; },
       "decode public_key: illegal base64 data at input byte 23"},
      {"ShortKey", [](auto& o) { o.reality->public_key = std::string(kRealityPublicKey).substr(0, 42); },
       "invalid public_key"},
      {"LongKey", [](auto& o) { o.reality->public_key = std::string(kRealityPublicKey) + "A"; }, "invalid public_key"},
      {"OddShortId", [](auto& o) { o.reality->short_id = "01234567890abcdef"; },
       "decode short_id: odd length hex string"},
      {"NotHex", [](auto& o) { o.reality->short_id = "xy"; }, "decode short_id: invalid byte: 'x'"},
      {"LongShortId", [](auto& o) { o.reality->short_id = "0123456789abcdef01"; }, "invalid short_id"},
      {"KernelRx", [](auto& o) { o.kernel_rx = true; }, "kTLS is only supported on Linux"},
      {"DisableSNI", [](auto& o) { o.disable_sni = true; }, "disable_sni is unsupported in reality"},
      {"ECH",
       [](auto& o) {
         o.ech.emplace();
         o.ech->enabled = true;
       },
       "Reality is conflict with ECH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundTLSOptions o = RealityClientOptions("chrome", kRealityPublicKey, "");
    c.edit(o);
    auto config = tls::NewClientWithOptions({Context::Background(), nullptr, "", o});
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().Text(), c.error);
  }
}

TEST(RealityBuild, ClientOperations) {
  auto config = tls::NewClientWithOptions({Context::Background(), nullptr, "", RealityClientOptions("firefox", kRealityPublicKey, "")});
  ASSERT_TRUE(config.ok()) << config.error().Text();
  // The cast shows that the reality options made the factory choose this class.
  auto* reality = dynamic_cast<tls::RealityClientConfig*>(config->get());
  ASSERT_NE(reality, nullptr);
  EXPECT_EQ(reality->STDConfig().error().Text(), "unsupported usage for reality");
  // Asking for h2 alone also yields http/1.1 after it, while http/1.1 alone stays as given.
  reality->SetNextProtos({"h2"});
  EXPECT_EQ(reality->NextProtos(), (std::vector<std::string>{"h2", "http/1.1"}));
  reality->SetNextProtos({"http/1.1"});
  EXPECT_EQ(reality->NextProtos(), (std::vector<std::string>{"http/1.1"}));
  // The copy must not share its server name with the original, so the change is checked from both
  // sides.
  auto copy = reality->Clone();
  copy->SetServerName("bar.test");
  EXPECT_EQ(reality->ServerName(), "foo.test");
  EXPECT_EQ(copy->ServerName(), "bar.test");
}

// The construction checks of the server, in their order, with their texts.
TEST(RealityBuild, ServerConstruction) {
  struct Case {
    const char* name;
    std::function<void(InboundTLSOptions&)> edit;
    std::string error;  // empty: built
  };
  // Two short ID cases fix details of the message: the bracketed number is the position in the
  // list, so the bad second entry is reported as 1, and "xyz" is both odd in length and not hex,
  // with the bad character reported first. In the private key the plus sign at index 4 is outside
  // the base64url alphabet, and "dwdt" decodes to three bytes only. The last two cases have an
  // empty error and must build.
  const std::vector<Case> cases = {
      {"Acme",
       [](auto& o) {
         o.acme.emplace();
         o.acme->domain = {"foo.test"};
       },
       "acme is unavailable in reality"},
      {"MinVersion", [](auto& o) { o.min_version = "1.4"; }, "parse min_version: unknown tls version:1.4"},
      {"MaxVersion", [](auto& o) { o.max_version = "2"; }, "parse max_version: unknown tls version:2"},
      {"UnknownSuite", [](auto& o) { o.cipher_suites = {"TLS_AES_128_GCM_SHA256", "TLS_NOPE"}; },
       "unknown cipher_suite: TLS_NOPE"},
      {"Curves", [](auto& o) { o.curve_preferences = {option::CurvePreference{}}; },
       "curve preferences is unavailable in reality"},
      {"Certificate", [](auto& o) { o.certificate = {"x"}; }, "certificate is unavailable in reality"},
      {"CertificatePath", [](auto& o) { o.certificate_path = "/x"; }, "certificate is unavailable in reality"},
      {"ClientPins", [](auto& o) { o.client_certificate_public_key_sha256 = {option::Base64Bytes{"x"}}; },
       "certificate is unavailable in reality"},
      {"Key", [](auto& o) { o.key = {"x"}; }, "key is unavailable in reality"},
      {"KeyPath", [](auto& o) { o.key_path = "/x"; }, "key is unavailable in reality"},
      {"PrivateKeyNotBase64", [](auto& o) { o.reality->private_key = "dwdt+nMY"; },
       "decode private key: illegal base64 data at input byte 4"},
      {"PrivateKeyShort", [](auto& o) { o.reality->private_key = "dwdt"; }, "invalid private key"},
      {"ShortIdNotHex", [](auto& o) { o.reality->short_id = {"abcd", "xyz"}; },
       "decode short_id[1]: xyz: invalid byte: 'x'"},
      {"ShortIdOdd", [](auto& o) { o.reality->short_id = {"abc"}; }, "decode short_id[0]: abc: odd length hex string"},
      {"ShortIdLong", [](auto& o) { o.reality->short_id = {"0123456789abcdef01"}; },
       "invalid short_id[0]: 0123456789abcdef01"},
      {"ECH",
       [](auto& o) {
         o.ech.emplace();
         o.ech->enabled = true;
       },
       "Reality is conflict with ECH"},
      {"KernelTx", [](auto& o) { o.kernel_tx = true; }, "kTLS is only supported on Linux"},
      {"ClientCertificateIgnored", [](auto& o) { o.client_certificate = {"not a certificate"}; }, ""},
      {"Tls13SuitesAccepted", [](auto& o) { o.cipher_suites = {"TLS_CHACHA20_POLY1305_SHA256"}; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 443 is only a placeholder value here, since the test builds the configuration and opens
    // no connection.
    InboundTLSOptions o = RealityServerOptions(443);
    c.edit(o);
    auto config = tls::NewServerWithOptions({Context::Background(), nullptr, o, false});
    if (c.error.empty()) {
      ASSERT_TRUE(config.ok()) << config.error().Text();
      EXPECT_NE(dynamic_cast<tls::RealityServerConfig*>(config->get()), nullptr);
      EXPECT_EQ((*config)->STDConfig().error().Text(), "unsupported usage for reality");
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().Text(), c.error);
    }
  }
}

// The hello as sent: no X25519MLKEM768 in its groups or shares, the
// configured ALPN list (not the fingerprint's), and a session ID that
// opens over exactly those bytes.
TEST(RealityHello, SealedOverTheBytesSent) {
  // The test plays a bare TCP server: it takes one record off the wire, parses the hello in it,
  // and then does the REALITY server's check by hand with the matching private key. Any change to
  // the hello after sealing would make that last step fail.
  nettest::IoThread io;
  nettest::PosixListener listener;
  auto config = tls::NewClientWithOptions(
      {Context::Background(), nullptr, "", RealityClientOptions("chrome", kRealityPublicKey, "0123")});
  ASSERT_TRUE(config.ok()) << config.error().Text();
  (*config)->SetNextProtos({"http/1.1"});
  // The handshake blocks its caller until it ends, so it runs on a second thread while this one
  // accepts and reads.
  std::thread dial([&] {
    (void)proxytest::RunResult(io, [&]() -> network::Task<Result<bool>> {
      auto tcp = co_await network::DialTcp(Context::Background(), listener.addr());
      if (!tcp) co_return tcp.error();
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(3));
      // No server answers: the handshake fails once the hello is taken.
      (void)co_await tls::ClientHandshake(ctx, *tcp, **config);
      cancel();
      (void)(*tcp)->Close();
      co_return true;
    });
  });
  const int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  // The header is read first because its last two bytes give the payload length. MSG_WAITALL is
  // needed since a hello may arrive in several segments.
  std::string record(5, '\0');
  ASSERT_EQ(::recv(fd, record.data(), 5, MSG_WAITALL), 5);
  record.resize(5 + ((uint8_t(record[3]) << 8) | uint8_t(record[4])));
  ASSERT_EQ(::recv(fd, record.data() + 5, record.size() - 5, MSG_WAITALL), static_cast<ssize_t>(record.size() - 5));
  ::close(fd);
  // The client's handshake ends when the socket closes or, at the latest, at its three-second
  // deadline, so this join is bounded.
  dial.join();
  // The handshake message starts after the record header. The span points into record, which must
  // stay unchanged while hello is in use.
  const tlsengine::ByteSpan hello(reinterpret_cast<const uint8_t*>(record.data()) + 5, record.size() - 5);
  tlsengine::ClientHelloView view;
  ASSERT_FALSE(tlsengine::ParseClientHelloMessage(hello, view));
  EXPECT_EQ(std::count(view.groups.begin(), view.groups.end(), tlsengine::kGroupX25519MLKEM768), 0);
  EXPECT_TRUE(view.ShareOf(tlsengine::kGroupX25519MLKEM768).empty());
  EXPECT_EQ(view.ShareOf(tlsengine::kGroupX25519).size(), 32u);
  EXPECT_EQ(view.alpn, (std::vector<std::string>{"http/1.1"}));
  // These keys mirror the client's options: the same server name, and the short ID "0123" as the
  // bytes 0x01 0x23.
  tlsengine::reality::ServerKeys keys;
  auto key = tls::DecodeRawURLBase64(kRealityPrivateKey);
  ASSERT_TRUE(key.ok());
  std::copy(key->begin(), key->end(), keys.private_key.begin());
  keys.server_names = {"foo.test"};
  keys.short_ids = {tlsengine::reality::ShortId{0x01, 0x23}};
  auto accepted = tlsengine::reality::InspectClientHello(hello, keys, 0);
  ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  EXPECT_EQ(accepted->version, (std::array<uint8_t, 3>{1, 8, 1}));
}

// Runs each test with its own nginx and temporary directory, and puts our server in front of that
// nginx once StartServer is called. Tunnel drives a client through the server, Outcome tells how
// the server ended each connection, and the access log tells whether nginx saw a request. Together
// they separate an accepted client from one that was relayed.
class RealityTest : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite and shared through a pointer, so tests must
  // only read them.
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the tests can count
    // on a nonzero nginx port.
    if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
    site_ = StartBorrowedSite(dir_, *pki_);
    nginx_port_ = site_.port;
    ASSERT_NE(nginx_port_, 0) << "nginx did not start";
  }

  // The context carries the clock the server judges hellos by. The system clock applies unless a
  // shifted one is passed.
  void StartServer(InboundTLSOptions options, const Context& ctx = Context::Background()) {
    auto config = tls::NewServerWithOptions({ctx, nullptr, std::move(options), false});
    ASSERT_TRUE(config.ok()) << config.error().Text();
    server_ = std::make_unique<OurServer>(io_, *config);
  }

  // A log file that does not exist reads as an empty string, the same as one without requests.
  std::string AccessLog() {
    std::ifstream in(site_.access_log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Handshakes with `config` on a new connection to our server and moves
  // `bytes` each way at once (the server echoes); the first failure.
  Result<tls::ConnectionState> Tunnel(tls::TLSClientConfig& config, size_t bytes) {
    return proxytest::RunResult(io_, [&]() -> network::Task<Result<tls::ConnectionState>> {
      auto tcp = co_await network::DialTcp(Context::Background(), Loopback(server_->port()));
      if (!tcp) co_return tcp.error();
      auto conn = co_await tls::ClientHandshake(Context::Background(), *tcp, config);
      if (!conn) {
        (void)(*tcp)->Close();
        co_return conn.error();
      }
      const std::string data = nettest::Pattern(bytes, 7);
      // Both lambdas refer to conn and data in this coroutine's frame, which stays alive because
      // they are awaited below before it returns.
      auto send = [&]() -> network::Task<Error> { co_return co_await (*conn)->Write(std::as_bytes(std::span(data))); };
      auto receive = [&]() -> network::Task<Result<std::string>> {
        std::string got;
        std::vector<std::byte> buf(65536);
        // A read may return any part of the echo, so reading goes on until as many bytes are back
        // as were sent.
        while (got.size() < data.size()) {
          auto n = co_await (*conn)->Read(buf);
          if (!n) co_return n.error();
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_return got;
      };
      using namespace boost::asio::experimental::awaitable_operators;
      // Sending and receiving must overlap. With 10 MB the echo fills the socket buffers long
      // before the last byte is written, and a client that wrote everything first would leave both
      // ends waiting. Errors here are returned values and not exceptions, so a failed side does
      // not cancel the other.
      auto [sent, got] = co_await (send() && receive());
      tls::ConnectionState state = (*conn)->State();
      (void)(*conn)->Close();
      // A write error is reported ahead of a read error, and the content is compared only if both
      // sides finished.
      if (sent) co_return sent;
      if (!got) co_return got.error();
      if (*got != data) co_return Error::New("the echo differs from what was sent");
      co_return state;
    });
  }

  static Pki* pki_;
  // Members are destroyed in reverse order: the server goes first, then nginx, then the directory
  // holding nginx's configuration and log, and last the I/O thread the server runs on.
  nettest::IoThread io_;
  TempDir dir_;
  uint16_t nginx_port_ = 0;
  BorrowedSite site_;
  std::unique_ptr<OurServer> server_;
};
Pki* RealityTest::pki_ = nullptr;

TEST_F(RealityTest, TenMegabytesEachWayWithBrowserHellos) {
  StartServer(RealityServerOptions(nginx_port_));
  // The server numbers its connections from zero in order of arrival, so the three fingerprints
  // are outcomes 0, 1 and 2 of one server.
  size_t n = 0;
  for (const char* fingerprint : {"chrome", "firefox", "safari"}) {
    SCOPED_TRACE(fingerprint);
    auto config = tls::NewClientWithOptions({Context::Background(), nullptr, "", RealityClientOptions(fingerprint, kRealityPublicKey, "abcd")});
    ASSERT_TRUE(config.ok()) << config.error().Text();
    (*config)->SetNextProtos({"h2"});
    auto state = Tunnel(**config, 10 << 20);
    ASSERT_TRUE(state.ok()) << state.error().Text();
    EXPECT_EQ(state->negotiated_protocol, "h2");
    // The wire value 0x0304 is TLS 1.3.
    EXPECT_EQ(state->version, 0x0304);
    auto outcome = server_->Outcome(n++);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome) << outcome->Text();
  }
  // None of them reached the borrowed site with a request.
  EXPECT_EQ(AccessLog(), "");
}

// Anyone without the key sees nginx: its page and its certificate.
TEST_F(RealityTest, ProbersSeeTheBorrowedSite) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  StartServer(RealityServerOptions(nginx_port_));
  const std::string port = std::to_string(server_->port());
  // The --resolve option sends foo.test to our port while keeping the name in the hello and in the
  // certificate check. Errors from curl are merged into the output, so a failed handshake shows up
  // as a wrong page.
  const std::string page = RealityShell("timeout 20 curl -sS --http2 --cacert " + pki_->ca.cert_path + " --resolve foo.test:" +
                               port + ":127.0.0.1 https://foo.test:" + port + "/ 2>&1");
  EXPECT_EQ(page, kBorrowedPage);
  auto outcome = server_->Outcome(0);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->Text(), "REALITY: processed invalid connection");

  const std::string fingerprint = "openssl x509 -noout -fingerprint -sha256";
  // The echo gives s_client an input that ends, so it does not wait for typing. The x509 command
  // then picks the PEM certificate out of what s_client prints.
  const std::string seen = RealityShell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + port +
                               " -servername foo.test 2>/dev/null | " + fingerprint);
  const std::string nginx_cert = RealityShell(fingerprint + " -in " + pki_->leaf.cert_path);
  // Without this check, a failing openssl command would give two empty strings that compare equal.
  EXPECT_NE(nginx_cert.find("Fingerprint="), std::string::npos);
  EXPECT_EQ(seen, nginx_cert);
  // Headless chromium trusts exactly nginx's key here: the page loads only
  // if the certificate it met is nginx's.
  if (HaveProgram("chromium")) {
    // Chromium's option takes the base64 of the SHA-256 over the DER public key. The newline is
    // removed because the value goes into the middle of a command line.
    const std::string spki = RealityShell("openssl x509 -in " + pki_->leaf.cert_path +
                                          " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 "
                                          "-binary | base64 | tr -d '\\n'");
    const std::string dom = RealityShell(
        "timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" + dir_.path() +
        "/chromium --host-resolver-rules='MAP foo.test 127.0.0.1' --ignore-certificate-errors-spki-list=" + spki +
        " --dump-dom https://foo.test:" + port + "/ 2>/dev/null");
    EXPECT_NE(dom.find("the borrowed site"), std::string::npos) << dom;
  }
  // Plain HTTP is relayed too, and nginx answers it as nginx does.
  const std::string plain = RealityShell("timeout 20 curl -sS http://127.0.0.1:" + port + "/ 2>&1");
  EXPECT_NE(plain.find("400"), std::string::npos) << plain;
}

// A client without the right key, short ID or clock is relayed like a
// prober: the handshake meets nginx's certificate, which no system root
// vouches for, and our server never completes a handshake for it.
TEST_F(RealityTest, WrongCredentialsReachOnlyTheBorrowedSite) {
  struct Case {
    const char* name;
    const char* public_key;
    const char* short_id;
    // It is the server's clock that moves, so the sign is the reverse of the case name: a client
    // two minutes behind is a server 120 seconds ahead.
    std::chrono::seconds server_clock_offset;
  };
  // Each case gets one thing wrong and keeps the rest valid. The bad short ID differs from the
  // configured one in its last digit only.
  const Case cases[] = {
      {"WrongPublicKey", kRealityOtherPublicKey, "abcd", std::chrono::seconds(0)},
      {"WrongShortId", kRealityPublicKey, "abce", std::chrono::seconds(0)},
      {"ClientClockTwoMinutesBehind", kRealityPublicKey, "abcd", std::chrono::seconds(120)},
      {"ClientClockTwoMinutesAhead", kRealityPublicKey, "abcd", std::chrono::seconds(-120)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old server is stopped first, and the new one counts its connections from zero again,
    // which is why each case looks at outcome 0.
    server_.reset();
    StartServer(RealityServerOptions(nginx_port_), RealityClockOff(c.server_clock_offset));
    auto config = tls::NewClientWithOptions(
        {Context::Background(), nullptr, "", RealityClientOptions("chrome", c.public_key, c.short_id)});
    ASSERT_TRUE(config.ok()) << config.error().Text();
    auto state = Tunnel(**config, 1000);
    ASSERT_FALSE(state.ok());
    // A certificate error, and not a refused connection, shows that the client got as far as
    // nginx's certificate.
    EXPECT_NE(state.error().Text().find("verify certificate"), std::string::npos) << state.error().Text();
    auto outcome = server_->Outcome(0);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->Text(), "REALITY: processed invalid connection");
  }
  // Within the window the same client is accepted.
  server_.reset();
  // Fifty seconds is inside the one-minute limit, which shows that the refusals above come from
  // the size of the offset and not from having a shifted clock.
  StartServer(RealityServerOptions(nginx_port_), RealityClockOff(std::chrono::seconds(50)));
  auto config = tls::NewClientWithOptions({Context::Background(), nullptr, "", RealityClientOptions("chrome", kRealityPublicKey, "abcd")});
  ASSERT_TRUE(config.ok());
  auto state = Tunnel(**config, 1000);
  EXPECT_TRUE(state.ok()) << state.error().Text();
}

// A client that meets a genuine certificate sends one browser-like request
// on that connection and reports failure.
TEST_F(RealityTest, GenuineCertificateGetsOneBrowserRequest) {
  StartServer(RealityServerOptions(nginx_port_));
  // A client with the wrong key whose test CA stands for the system's
  // roots, so nginx's certificate is genuine to it.
  auto utls = tls::NewUTLSClient(Context::Background(), nullptr, "", RealityClientOptions("firefox", kRealityOtherPublicKey, ""));
  ASSERT_TRUE(utls.ok());
  tls::PeerPolicy roots;
  // The store holds only the test CA, and nginx's leaf chains to it. With the system's roots the
  // client would stop at a certificate error and never reach the browser-like request.
  roots.roots = tls::NewStore();
  ASSERT_GT(tls::AddCertificates(roots.roots.get(), pki_->ca.pem.certificate), 0u);
  tlsengine::reality::Key other{};
  auto decoded = tls::DecodeRawURLBase64(kRealityOtherPublicKey);
  ASSERT_TRUE(decoded.ok());
  std::copy(decoded->begin(), decoded->end(), other.begin());
  // The configuration is assembled by hand so that this policy can be passed in. The wrong public
  // key makes the server relay the connection, which is how the client comes to meet nginx at all.
  tls::RealityClientConfig config(Context::Background(), std::static_pointer_cast<tls::UTLSClientConfig>(*utls), other,
                                  {}, roots);
  // The connection is left to the request, which closes it.
  auto handshake = proxytest::RunResult(io_, [&]() -> network::Task<Result<tls::TLSConnPtr>> {
    auto tcp = co_await network::DialTcp(Context::Background(), Loopback(server_->port()));
    if (!tcp) co_return tcp.error();
    co_return co_await tls::ClientHandshake(Context::Background(), *tcp, config);
  });
  ASSERT_FALSE(handshake.ok());
  EXPECT_EQ(handshake.error().Text(), "reality verification failed");
  auto outcome = server_->Outcome(0);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->Text(), "REALITY: processed invalid connection");
  std::string log;
  // The request goes on after the handshake has reported failure, and nginx logs it later still,
  // so the log is polled for up to 100 times 50 ms, five seconds.
  for (int i = 0; i < 100 && log.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = AccessLog();
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // The fields follow nginx's probe log format: request, User-Agent, Cookie. Matching only the
  // start leaves the full length of the padding open.
  EXPECT_EQ(log.rfind("GET / HTTP/2.0|Firefox|padding=000000000000000000000000000000", 0), 0u) << log;
}

// An authenticated hello replayed on another connection gets a server
// hello it cannot answer without the client's key share: nothing is
// relayed and no tunnel opens.
TEST_F(RealityTest, ReplayedHelloReachesNothing) {
  StartServer(RealityServerOptions(nginx_port_));
  // A hello sealed as our client seals it.
  tlsengine::reality::Key server_public{};
  {
    auto key = tls::DecodeRawURLBase64(kRealityPublicKey);
    ASSERT_TRUE(key.ok());
    std::copy(key->begin(), key->end(), server_public.begin());
  }
  // Only Start and Output of this client are used. It exists to produce one authentic hello and
  // never sees the server's answers.
  tlsengine::ClientConfig cc;
  cc.profile = &tlsengine::Chrome133();
  cc.server_name = "foo.test";
  cc.verify = [](const std::vector<tlsengine::Bytes>&) { return Error(); };
  // Repeats the client's half of the authentication: the hello's own X25519 share, completed with
  // the server's public key, gives a shared secret, and the key derived from it and the hello's
  // random seals the session ID inside the message. Shares of other groups are passed over, and a
  // hello without X25519 is an error.
  cc.seal_hello = [&](tlsengine::HelloState& hello, tlsengine::MutableByteSpan message) -> Error {
    for (const auto& share : hello.shares) {
      if (share->group() != tlsengine::kGroupX25519) continue;
      QL_ASSIGN_OR_RETURN(tlsengine::Bytes shared, share->Complete(server_public));
      // The present time keeps the hello within the server's one-minute limit, so both sends below
      // must follow soon.
      const auto now = static_cast<uint32_t>(std::time(nullptr));
      // The bytes 0xab 0xcd are the short ID "abcd" from the server's list.
      return tlsengine::reality::SealSessionId(tlsengine::reality::DeriveAuthKey(shared, hello.random),
                                               tlsengine::reality::ClientBlock(now, now, {0xab, 0xcd}), message);
    }
    return Error::New("no X25519 share");
  };
  tlsengine::Client client(std::move(cc));
  ASSERT_FALSE(client.Start());
  // The output is copied because the same bytes are sent on two connections.
  const std::string captured(reinterpret_cast<const char*>(client.Output().data()), client.Output().size());
  // The same bytes go out twice and both connections must end alike. Neither sender uses the
  // private share behind the hello, so even the first one cannot finish the handshake.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const int fd = nettest::PosixConnect(server_->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, captured.data(), captured.size(), MSG_NOSIGNAL), static_cast<ssize_t>(captured.size()));
    // Our server answers with its ServerHello (a record of type 22) and
    // then waits for a Finished the replayer cannot make.
    char head[5] = {};
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 5);
    EXPECT_EQ(head[0], 22);
    // A record of type 23 with version 0x0303 and length 5, followed by five bytes that were not
    // encrypted under any key. The size is reduced by one to leave out the string's terminating
    // zero.
    const char garbage[] = "\x17\x03\x03\x00\x05hello";
    (void)::send(fd, garbage, sizeof garbage - 1, MSG_NOSIGNAL);
    ::close(fd);
    auto outcome = server_->Outcome(static_cast<size_t>(attempt));
    ASSERT_TRUE(outcome.has_value());
    // The connection must fail, but not with the relay's message: the server took the hello as
    // authentic and then could not complete the handshake.
    EXPECT_TRUE(*outcome);
    EXPECT_NE(outcome->Text(), "REALITY: processed invalid connection");
  }
  // An empty log confirms that no request reached nginx from either attempt.
  EXPECT_EQ(AccessLog(), "");
}

// The handshake server down: every connection fails with the dial's error.
TEST_F(RealityTest, UnreachableHandshakeServer) {
  // The port was free a moment ago and nothing is started on it, so the server's dial to it fails.
  StartServer(RealityServerOptions(proxytest::FreePort()));
  auto config = tls::NewClientWithOptions({Context::Background(), nullptr, "", RealityClientOptions("chrome", kRealityPublicKey, "abcd")});
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(Tunnel(**config, 10).ok());
  auto outcome = server_->Outcome(0);
  ASSERT_TRUE(outcome.has_value());
  // Only the prefix is compared, since the rest is the dial error's own text.
  EXPECT_EQ(outcome->Text().rfind("REALITY: failed to dial dest: ", 0), 0u) << outcome->Text();
}

}  // namespace
}  // namespace quorlane::tlstest
