// An inbound's TLS server holding Encrypted Client Hello keys: our ECH
// client (standard and fingerprinted) reaches the inner name while the wire
// shows only the public name; clients without ECH (ours, openssl s_client,
// curl) get the ordinary OpenSSL handshake; a stale configuration is
// answered with the server's configurations; a changed key file replaces
// the keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/common/network/tcp_conn.h"
#include "core/common/tls/client_hello.h"
#include "core/common/tls/ech_config.h"
#include "core/common/tls/pem.h"
#include "core/transport/tls/client.h"
#include "core/transport/tls/ech_server_conn.h"
#include "core/transport/tls/server.h"
#include "tests/core/common/tls/ech_keys.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/support/wait_until.h"

namespace quorlane::echinboundtest {
namespace {

using network::Task;
using tlsengine::Bytes;

using tlstest::EchKey;
using tlstest::MakeEchKey;

// Keeps what the client writes, so the test sees its ClientHello.
class Recorder final : public network::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  // The bytes are copied before they are passed on, so they are kept even if the write fails.
  Task<Error> Write(std::span<const std::byte> data) override {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    written.insert(written.end(), p, p + data.size());
    return upstream_->Write(data);
  }
  // Gathered writes do not go through Write, so without this override their bytes would be missing
  // from `written`.
  Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override {
    for (const auto& b : data) {
      const auto* p = static_cast<const uint8_t*>(b.data());
      written.insert(written.end(), p, p + b.size());
    }
    return upstream_->WriteBuffers(data);
  }
  std::vector<uint8_t> written;
};

// Holds one CA and one server certificate for the whole suite, and an I/O thread for each test. A
// test builds a server with ServerOptions and Server, puts it behind tlstest::OurServer, then runs
// handshakes against its port with Client and Connect.
class ECHInbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once and shared by all tests of the suite, which only read it; TearDownTestSuite
    // deletes it.
    pki_ = new tlstest::Pki();
    // One certificate for the inner and the public name: a client whose
    // hello could not be opened checks the public name.
    leaf_ = new tlstest::Issued(pki_->Issue("ech-leaf", pki_->ca, {"foo.test", "public.test"},
                                            std::chrono::system_clock::now() - std::chrono::hours(1),
                                            std::chrono::system_clock::now() + std::chrono::hours(24), false));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete pki_;
  }

  // Puts the keys in the options as text. A test that wants a key file has to clear `key` and set
  // `key_path`.
  option::InboundTLSOptions ServerOptions(const std::string& keys_pem) {
    option::InboundTLSOptions o;
    o.enabled = true;
    o.certificate_path = leaf_->cert_path;
    o.key_path = leaf_->key_path;
    o.ech = option::InboundECHOptions{};
    o.ech->enabled = true;
    o.ech->key = {keys_pem};
    return o;
  }
  tls::TLSServerConfigPtr Server(const option::InboundTLSOptions& o) {
    auto config = tls::NewServerWithOptions({Context::Background(), nullptr, o, false});
    // ASSERT would need a void function, so a failure is recorded here and null is returned;
    // callers check for null before going on.
    EXPECT_TRUE(config.ok()) << config.error().Text();
    return config.ok() ? *config : nullptr;
  }
  // Our client for foo.test; with `list`, ECH with that list; with a
  // fingerprint, the fingerprinted client.
  tls::TLSClientConfigPtr Client(const Bytes& list, const std::string& fingerprint = "",
                                 const std::function<void(option::OutboundTLSOptions&)>& edit = {}) {
    option::OutboundTLSOptions o;
    o.enabled = true;
    o.server_name = "foo.test";
    o.certificate = {pki_->ca.pem.certificate};
    if (!fingerprint.empty()) o.utls = option::OutboundUTLSOptions{true, fingerprint};
    if (!list.empty()) {
      o.ech = option::OutboundECHOptions{};
      o.ech->enabled = true;
      o.ech->config = {tlsengine::EncodePem("ECH CONFIGS", list)};
    }
    // Runs last, so a test can override anything set above.
    if (edit) edit(o);
    auto config = tls::NewClientWithOptions({Context::Background(), nullptr, "", o});
    EXPECT_TRUE(config.ok()) << config.error().Text();
    return config.ok() ? *config : nullptr;
  }

  struct Outcome {
    // Begins as an error, so an Outcome nobody filled in cannot pass for a handshake.
    Result<tls::ConnectionState> state = Error::New("not run");
    std::vector<uint8_t> written;  // the client's bytes up to the echo
    std::string echoed;
  };
  // One handshake of `client` with the server on `port`, then an echo.
  Outcome Connect(uint16_t port, tls::TLSClientConfig& client) {
    return io_.Run([&]() -> Task<Outcome> {
      Outcome out;
      auto tcp = co_await network::DialTcp(Context::Background(), tlstest::Loopback(port));
      if (!tcp) {
        out.state = tcp.error();
        co_return out;
      }
      auto recorder = std::make_shared<Recorder>(*tcp);
      auto conn = co_await tls::ClientHandshake(Context::Background(), recorder, client);
      // Taken on success and on failure, and before the echo, so it holds the handshake's bytes
      // without the "ping".
      out.written = recorder->written;
      if (!conn) {
        out.state = conn.error();
        (void)recorder->Close();
        co_return out;
      }
      out.state = (*conn)->State();
      auto echoed = co_await tlstest::Exchange(**conn, "ping", 4);
      // On failure the error's text takes the place of the echo, so a comparison with "ping"
      // prints the reason.
      out.echoed = echoed ? *echoed : echoed.error().Text();
      (void)(*conn)->Close();
      co_return out;
    });
  }

  static tlstest::Pki* pki_;
  static tlstest::Issued* leaf_;
  nettest::IoThread io_;
};
tlstest::Pki* ECHInbound::pki_ = nullptr;
tlstest::Issued* ECHInbound::leaf_ = nullptr;

// The first record's ClientHello as the fingerprint parser reads it.
tls::ClientHello FirstHello(const std::vector<uint8_t>& wire) {
  tls::ClientHello hello;
  // ParseSegment gives a true value on failure. `wire` may go on past the hello with the rest of
  // the client's handshake.
  EXPECT_FALSE(hello.ParseSegment(std::as_bytes(std::span(wire)))) << "the first record holds the hello";
  return hello;
}

// A plain byte search is enough to catch a leaked name, because the server name in a ClientHello
// is sent as readable text.
bool Contains(const std::vector<uint8_t>& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Runs every kind of client against one server and compares three views of each handshake: the
// server's state, the client's state and the ClientHello on the wire. The server must see
// "foo.test" in all cases; only the wire differs.
TEST_F(ECHInbound, EchClientsReachTheInnerNameAndOthersAreServedAsBefore) {
  // Different IDs and key types, so the second client succeeds only if the server looks beyond the
  // first key of its set.
  const EchKey x25519 = MakeEchKey(1), p256 = MakeEchKey(2, tlsengine::hpke::kKemP256Sha256);
  auto server = Server(
      ServerOptions(tlsengine::EncodePem("ECH KEYS", tlsengine::MarshalEchKeys({x25519.record, p256.record}))));
  ASSERT_TRUE(server);
  tlstest::OurServer ours(io_, server);
  struct Case {
    const char* name;
    Bytes list;  // empty: no ECH
    std::string fingerprint;
  } cases[] = {
      {"standard, X25519 key", x25519.list, ""},
      {"standard, second key of the set", p256.list, ""},
      {"chrome", x25519.list, "chrome"},
      {"firefox", x25519.list, "firefox"},
      {"standard without ECH", {}, ""},
      {"chrome without ECH", {}, "chrome"},
  };
  // Numbers the server's handshakes in the order they arrive. Each case makes exactly one
  // connection, so the index moves on once per case; a second connection would shift all later
  // lookups.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client(c.list, c.fingerprint);
    ASSERT_TRUE(client);
    Outcome got = Connect(ours.port(), *client);
    ASSERT_TRUE(got.state.ok()) << got.state.error().Text();
    EXPECT_EQ(got.echoed, "ping");
    auto server_error = ours.Outcome(n);
    ASSERT_TRUE(server_error.has_value());
    EXPECT_FALSE(*server_error) << server_error->Text();
    // The same handshake as in the Outcome call above; the index is raised only after this use.
    auto seen = ours.State(n++);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->server_name, "foo.test");
    const tls::ClientHello hello = FirstHello(got.written);
    const bool ech = !c.list.empty();
    EXPECT_EQ(seen->ech_accepted, ech);
    // Chrome without a list sends a GREASE extension: the engine answers
    // it without accepting anything.
    const auto& types = hello.extension_types;
    // True only for exactly one such extension, so a doubled one fails just like a missing one.
    // For "standard without ECH" the count is 0 and both sides are false; for "chrome without ECH"
    // it is 1 and both are true.
    EXPECT_EQ(std::count(types.begin(), types.end(), tlsengine::kExtEncryptedClientHello) == 1,
              ech || c.fingerprint == "chrome");
    if (ech) {
      EXPECT_EQ(hello.server_name, "public.test");
      EXPECT_FALSE(Contains(got.written, "foo.test")) << "the inner name never shows";
      // The client's own flag is checked for the standard client only; for fingerprinted ones the
      // server's flag above has to do.
      if (c.fingerprint.empty()) EXPECT_TRUE(got.state->ech_accepted);
    } else {
      EXPECT_EQ(hello.server_name, "foo.test");
    }
  }
}

// The standard client's "cipher_suites" and "max_version" narrow its ECH
// hellos as they narrow its OpenSSL ones.
TEST_F(ECHInbound, StandardClientsSuitesAndVersionsReachItsEchHellos) {
  const EchKey key = MakeEchKey(8);
  auto server = Server(ServerOptions(key.keys_pem));
  ASSERT_TRUE(server);
  tlstest::OurServer ours(io_, server);
  struct Case {
    const char* name;
    std::vector<std::string> suites;
    std::string max_version;
    // Unused, and so 0, in the case that expects an error.
    uint16_t suite;     // negotiated
    const char* error;  // instead
  } cases[] = {
      {"ChaCha20 only", {"TLS_CHACHA20_POLY1305_SHA256"}, "", 0x1303, nullptr},
      {"AES-256 only", {"TLS_AES_256_GCM_SHA384"}, "", 0x1302, nullptr},
      {"TLS 1.2 at most", {}, "1.2", 0, "offers no TLS 1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs after the ECH list has been set, so these limits apply to a client that already has
    // ECH.
    auto client = Client(key.list, "", [&](option::OutboundTLSOptions& o) {
      o.cipher_suites = c.suites;
      o.max_version = c.max_version;
    });
    ASSERT_TRUE(client);
    Outcome got = Connect(ours.port(), *client);
    // ECH exists only with TLS 1.3, so a client held to 1.2 must fail rather than drop ECH and
    // send the real name in the open. The text is searched for, since more may stand around it.
    if (c.error) {
      ASSERT_FALSE(got.state.ok());
      EXPECT_NE(got.state.error().Text().find(c.error), std::string::npos) << got.state.error().Text();
      continue;
    }
    ASSERT_TRUE(got.state.ok()) << got.state.error().Text();
    EXPECT_TRUE(got.state->ech_accepted);
    EXPECT_EQ(got.state->cipher_suite, c.suite);
  }
}

// A client with an outdated list must fail with ErrECHRejected and be handed the list to use
// instead, which then works. The certificate also names "public.test", because a rejected client
// checks the server under its public name.
TEST_F(ECHInbound, StaleConfigurationGetsTheServersConfigurations) {
  // The same ID with different keys: the server finds a key for the ID, but it cannot open the
  // hello.
  const EchKey current = MakeEchKey(7), stale = MakeEchKey(7);
  auto server = Server(ServerOptions(current.keys_pem));
  ASSERT_TRUE(server);
  tlstest::OurServer ours(io_, server);
  auto client = Client(stale.list);
  ASSERT_TRUE(client);
  // Done by hand instead of through Connect, because the retry configurations are read from the
  // connection after its handshake has failed, and Connect returns only the error.
  io_.Run([&]() -> Task<void> {
    auto tcp = co_await network::DialTcp(Context::Background(), tlstest::Loopback(ours.port()));
    EXPECT_TRUE(tcp.ok());
    // ASSERT uses a plain return, which a coroutine may not contain, so each check is an EXPECT
    // followed by co_return.
    if (!tcp) co_return;
    auto conn = (*client).Client(*tcp);
    EXPECT_TRUE(conn.ok());
    if (!conn) co_return;
    Error err = co_await (*conn)->HandshakeContext(Context::Background());
    EXPECT_TRUE(err.Is(tls::ErrECHRejected())) << err.Text();
    EXPECT_EQ((*conn)->ECHRetryConfigs(), current.list);
    (void)(*tcp)->Close();
  });
  // The offered list works.
  auto retried = Client(current.list);
  Outcome got = Connect(ours.port(), *retried);
  ASSERT_TRUE(got.state.ok()) << got.state.error().Text();
  EXPECT_TRUE(got.state->ech_accepted);
}

// Holding ECH keys must not disturb clients that know nothing of ECH, down to TLS 1.2. Each
// external program is checked from both sides: the server's outcome and the client's printed
// output.
TEST_F(ECHInbound, OpenSSLAndCurlGetAnOrdinaryHandshake) {
  auto server = Server(ServerOptions(MakeEchKey(3).keys_pem));
  ASSERT_TRUE(server);
  tlstest::OurServer ours(io_, server);
  const std::string port = std::to_string(ours.port());
  // The clients connect to the loopback address but name "foo.test", by -servername or by curl's
  // --resolve, which needs no DNS. The certificate check therefore has a name to match.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* shows;  // in the client's output
  } cases[] = {
      {"openssl s_client",
       {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "foo.test", "-CAfile",
        pki_->ca.cert_path, "-verify_return_error", "-brief"},
       "Verification: OK"},
      {"openssl s_client, TLS 1.2",
       {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "foo.test", "-CAfile",
        pki_->ca.cert_path, "-verify_return_error", "-brief", "-tls1_2"},
       "Protocol version: TLSv1.2"},
      {"curl",
       {"curl", "-sv", "--max-time", "10", "--cacert", pki_->ca.cert_path, "--resolve",
        "foo.test:" + port + ":127.0.0.1", "https://foo.test:" + port + "/"},
       "SSL certificate verify ok"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipping returns from the whole test, so the cases after a missing program do not run
    // either.
    if (!tlstest::HaveProgram(c.argv[0])) GTEST_SKIP() << c.argv[0] << " is not installed";
    tlstest::Peer client(c.argv);
    if (c.argv[0] == "openssl") client.Send("ping\n");
    auto outcome = ours.Outcome(n);
    ASSERT_TRUE(outcome.has_value()) << "no handshake";
    EXPECT_FALSE(*outcome) << outcome->Text();
    auto seen = ours.State(n++);
    ASSERT_TRUE(seen.has_value());
    EXPECT_FALSE(seen->ech_accepted);
    // Waits for the text, since the server can be done with the handshake before the client has
    // printed its result.
    EXPECT_TRUE(client.WaitFor(c.shows)) << client.output();
  }
}

// Rewrites the key file under a running server and probes it with real handshakes: the first key
// works, a broken file changes nothing, and a valid new file brings in the second key and retires
// the first.
TEST_F(ECHInbound, ChangedKeyFileReplacesTheKeys) {
  const EchKey first = MakeEchKey(4), second = MakeEchKey(5);
  tlstest::TempDir dir;
  const std::string path = dir.Write("ech.pem", first.keys_pem);
  auto o = ServerOptions("");
  // ServerOptions always puts one text in `key`; clearing it leaves the file as the only source.
  o.ech->key.clear();
  o.ech->key_path = path;
  auto server = Server(o);
  ASSERT_TRUE(server);
  // Start comes before the file is changed, and a true Error would mean that it failed.
  ASSERT_FALSE(server->Start());
  tlstest::OurServer ours(io_, server);
  // False for a rejected list as well, because the client's handshake then ends in an error.
  auto accepted = [&](const Bytes& list) {
    auto client = Client(list);
    Outcome got = Connect(ours.port(), *client);
    return got.state.ok() && got.state->ech_accepted;
  };
  EXPECT_TRUE(accepted(first.list));
  // A broken file keeps the keys in force.
  dir.Write("ech.pem", "not a key");
  // Nothing visible should happen, so there is no event to wait for. The pause gives the server
  // time to notice the broken file; without it the next check could pass before the file was ever
  // read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(accepted(first.list));
  dir.Write("ech.pem", second.keys_pem);
  // The moment of the reload is not known, so full handshakes are repeated until one is accepted,
  // for up to 5 seconds.
  EXPECT_TRUE(testutil::WaitUntil([&] { return accepted(second.list); }, std::chrono::seconds(5)));
  // The new file replaces the set of keys and does not add to it.
  EXPECT_FALSE(accepted(first.list));
  EXPECT_FALSE(server->Close());
}

// The handshake's time limit also bounds the wait for the ClientHello.
TEST_F(ECHInbound, ClientsThatStallBeforeTheirHelloEndsAreDropped) {
  auto server = Server(ServerOptions(MakeEchKey(9).keys_pem));
  ASSERT_TRUE(server);
  // The limit under test: one second for the whole handshake.
  tlstest::OurServer ours(io_, server, std::chrono::seconds(1));
  // The length is given because the literal contains zero bytes; built from the pointer alone, the
  // string would end at the first of them.
  const std::string half_record("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  // One client sends nothing and one stops in the middle of a record; both must end with the same
  // error.
  const std::string cases[] = {"", half_record};
  size_t n = 0;
  for (const auto& sent : cases) {
    SCOPED_TRACE(sent.size());
    const int fd = nettest::PosixConnect(ours.port());
    ASSERT_GE(fd, 0);
    if (!sent.empty()) ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    const auto start = std::chrono::steady_clock::now();
    // Waits longer than the 3 seconds allowed below, so a late drop shows up as a failed time
    // check and not as a missing outcome.
    auto outcome = ours.Outcome(n++, std::chrono::seconds(5));
    ::close(fd);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->Text(), "tls: handshake: context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

// Both cases fail while the server is being built, before it could accept a connection.
TEST_F(ECHInbound, BuildRefusesWhatItCannotServe) {
  const EchKey key = MakeEchKey(6);
  struct Case {
    const char* name;
    std::function<void(option::InboundTLSOptions&)> edit;
    std::string error;
  } cases[] = {
      {"client certificates asked for", [](auto& o) { o.client_authentication = option::ClientAuthType::kRequireAny; },
       "ECH is not available with client authentication"},
      {"key errors come first",
       [](auto& o) {
         // Both settings are wrong here, and the expected error fixes the order: keys are parsed
         // before the clash with client authentication is looked at.
         o.client_authentication = option::ClientAuthType::kRequireAny;
         o.ech->key = {"ECH KEYS"};
       },
       "parse ECH keys: invalid ECH keys pem"},
  };
  for (const auto& c : cases) {
    auto o = ServerOptions(key.keys_pem);
    c.edit(o);
    auto config = tls::NewServerWithOptions({Context::Background(), nullptr, o, false});
    ASSERT_FALSE(config.ok()) << c.name;
    EXPECT_EQ(config.error().Text(), c.error) << c.name;
  }
}

// OffersOuterECH must say yes only for a complete hello with a well-formed outer extension.
// Everything else, malformed input included, must give false, which leaves the hello to the
// ordinary handshake.
TEST(ECHHelloRouting, OnlyAnOuterExtensionGoesToTheEngine) {
  // A minimal hello: version, random, empty session ID, one suite, null
  // compression, then the given extensions.
  auto hello = [](const Bytes& extensions) {
    Bytes body = {3, 3};
    // Grows the body to 34 bytes: the version stays 3, 3 and the 32 random bytes are zero.
    body.resize(2 + 32, 0);
    body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0});
    // Written even when there are no extensions, so that hello ends with a length of zero and not
    // without one.
    body.push_back(static_cast<uint8_t>(extensions.size() >> 8));
    body.push_back(static_cast<uint8_t>(extensions.size()));
    body.insert(body.end(), extensions.begin(), extensions.end());
    // Message type 1, then a 24-bit length whose top byte stays 0. With the 16 bytes of `outer`
    // the body is 34 + 7 + 2 + 16 = 59 bytes, so the header is 1, 0, 0, 59.
    Bytes m = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
  };
  // The extension's type, its length of 12 and its data, whose first byte, 0, marks the outer
  // form; `inner` has a 1 there and nothing more.
  const Bytes outer = {0xfe, 0x0d, 0, 12, 0, 0, 1, 0, 1, 9, 0, 1, 0xee, 0, 1, 0xaa};
  const Bytes inner = {0xfe, 0x0d, 0, 1, 1};
  const Bytes other = {0, 23, 0, 0};
  struct Case {
    const char* name;
    Bytes message;
    bool engine;
  } cases[] = {
      {"outer extension", hello(outer), true},
      {"outer after another extension", hello([&] {
         // Shows that the search does not stop at the first extension.
         Bytes b = other;
         b.insert(b.end(), outer.begin(), outer.end());
         return b;
       }()),
       true},
      {"inner extension only", hello(inner), false},
      {"no extension", hello({}), false},
      {"malformed outer extension", hello({0xfe, 0x0d, 0, 2, 0, 0}), false},
      {"hello cut short", [&] {
         // One byte less than the lengths declare: the header still says 59, but only 58 bytes
         // follow. The outer extension itself begins correctly, so only the length check can turn
         // this hello away.
         Bytes m = hello(outer);
         m.pop_back();
         return m;
       }(),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(tls::OffersOuterECH(c.message), c.engine) << c.name;
}

}  // namespace
}  // namespace quorlane::echinboundtest
