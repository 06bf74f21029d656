// The engine's TLS 1.3 server: against the engine's own client in memory
// (each browser hello, each key type, HelloRetryRequest, the ClientHello
// hook, data and KeyUpdate both ways) and against Debian's openssl
// s_client on 127.0.0.1 (each suite, each group, a HelloRetryRequest,
// ALPN), records that came with the client's Finished, plus the refusals
// a client can provoke.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <thread>

#include "core/common/tls/client.h"
#include "core/common/tls/fingerprints.h"
#include "core/common/tls/key_share.h"
#include "core/common/tls/server.h"
#include "tests/core/common/tls/engine/peer_server.h"

namespace quorlane::tlsengine {
namespace {

using testing::LoadCredential;
using testing::Pki;
using testing::Pump;

// Moves bytes between the two engines until both are done or one fails.
Error Exchange(Client& c, Server& s, int rounds = 16) {
  // One round carries the client's waiting bytes to the server and the server's answer back.
  // Running out of rounds also returns no error, so callers check handshake_done() themselves.
  for (int i = 0; i < rounds; ++i) {
    if (ByteSpan out = c.Output(); !out.empty()) {
      // Output() is a view of the engine's own bytes. The copy keeps them readable after Consume()
      // has given them up.
      const Bytes copy(out.begin(), out.end());
      c.Consume(out.size());
      // Returning at once leaves the alert of the failed server in its Output(), where the refusal
      // tests pick it up.
      if (Error e = s.Feed(copy)) return e;
    }
    if (ByteSpan out = s.Output(); !out.empty()) {
      const Bytes copy(out.begin(), out.end());
      s.Consume(out.size());
      if (Error e = c.Feed(copy)) return e;
    }
    if (c.Output().empty() && s.Output().empty()) break;
  }
  return {};
}

// Drains the plaintext already opened, 4096 bytes at a time. An error ends the loop just as an
// empty read does, so the caller gets the bytes read until then.
std::string ReadAll(auto& engine) {
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    auto n = engine.Read(MutableByteSpan(buf, sizeof buf));
    if (!n.ok() || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return got;
}

// The result borrows from `s`. For a literal such as Text("after") the temporary string lives
// until the end of the full expression, long enough for the Write() it is passed to but not for a
// stored span.
ByteSpan Text(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct EngineCase {
  const char* name;
  // The config keeps the address of what this returns, so the profile must outlive the client.
  const HelloProfile& (*profile)();
  const char* key;
  std::vector<uint16_t> server_groups;  // empty: the server's default
  // From here on the fields are expected results: both ends must report the same group and the
  // same retry, and the server this signature scheme.
  uint16_t group;
  bool retried;
  uint16_t scheme;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of EngineCase.
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

class ServerWithEngineClient : public ::testing::TestWithParam<EngineCase> {};

TEST_P(ServerWithEngineClient, HandshakesAndCarriesData) {
  const EngineCase& c = GetParam();
  Pki pki(c.key);
  ASSERT_TRUE(pki.ok);
  ServerConfig sc;
  sc.credential = LoadCredential(pki);
  sc.alpn = {"h2", "http/1.1"};
  sc.groups = c.server_groups;
  std::string hook_name;
  // Runs inside Exchange(), when the server has read the hello. It writes to a local of the test,
  // and the empty Error lets the handshake go on.
  sc.on_client_hello = [&](const ClientHelloView& hello, ServerCredential&) {
    hook_name = hello.server_name;
    return Error();
  };
  Server server(std::move(sc));
  ClientConfig cc;
  cc.profile = &c.profile();
  cc.server_name = "localhost";
  cc.alpn = {"http/1.1"};
  // The certificate is self-signed, so the same file serves as the server's leaf and as the
  // client's root.
  cc.verify = testing::VerifyAgainst(pki.cert);
  Client client(std::move(cc));
  // An Error tests true when something failed, so ASSERT_FALSE means success here and below.
  ASSERT_FALSE(client.Start());
  Error e = Exchange(client, server);
  ASSERT_FALSE(e) << e.Text();
  ASSERT_TRUE(client.handshake_done()) << client.error().Text();
  ASSERT_TRUE(server.handshake_done()) << server.error().Text();
  EXPECT_EQ(hook_name, "localhost");
  EXPECT_EQ(server.info().server_name, "localhost");
  EXPECT_EQ(server.info().group, c.group);
  EXPECT_EQ(client.info().group, c.group);
  EXPECT_EQ(server.info().hello_retried, c.retried);
  EXPECT_EQ(client.info().hello_retried, c.retried);
  EXPECT_EQ(server.info().signature_scheme, c.scheme);
  // The server lists h2 first, but the client's list holds http/1.1 alone, so that is the one
  // protocol they share.
  EXPECT_EQ(client.info().alpn, "http/1.1");
  EXPECT_EQ(server.info().alpn, "http/1.1");

  // Data both ways, across a KeyUpdate of the client's sending key, which
  // the server answers with its own.
  const std::string big(100000, 'x');
  // A record holds at most 16384 bytes of plaintext, so 100000 bytes need at least seven records.
  ASSERT_FALSE(client.Write(Text(big)));
  // Must sit between the two writes: "after" is then sealed with the new key, and the server can
  // read it only if it changes keys at exactly this point in the stream.
  ASSERT_FALSE(client.UpdateKeys());
  ASSERT_FALSE(client.Write(Text("after")));
  ASSERT_FALSE(Exchange(client, server));
  EXPECT_EQ(ReadAll(server), big + "after");
  // The last exchange has already brought the server's own KeyUpdate to the client, so this reply
  // tests the reading key the client changed to.
  ASSERT_FALSE(server.Write(Text("reply")));
  ASSERT_FALSE(Exchange(client, server));
  EXPECT_EQ(ReadAll(client), "reply");
  client.Close();
  ASSERT_FALSE(Exchange(client, server));
  EXPECT_TRUE(server.peer_closed());
}

// The name lambda must yield unique names of letters, digits and underscores, since gtest builds
// the test names from them.
INSTANTIATE_TEST_SUITE_P(
    Engine, ServerWithEngineClient,
    ::testing::Values(EngineCase{"ChromeHybridEcdsa", Chrome133, "ec", {}, kGroupX25519MLKEM768, false, 0x0403},
                      EngineCase{"FirefoxX25519Ecdsa", Firefox120, "ec", {kGroupX25519, kGroupSecp256r1}, kGroupX25519, false, 0x0403},
                      EngineCase{"SafariRsaPss", Safari16, "rsa", {}, kGroupX25519, false, 0x0804},
                      // Chrome sends shares of the hybrid and X25519 only.
                      EngineCase{"ChromeRetriedToP256", Chrome133, "ec", {kGroupSecp256r1}, kGroupSecp256r1, true, 0x0403}),
    [](const auto& info) { return std::string(info.param.name); });

// The client's Finished, its first records and then unsealed bytes (a
// flow that left TLS behind the last record) arrive in one read: each
// record is read where it was opened, none overwrites the one before, and
// what follows the last record is handed over untouched.
TEST(ServerReads, RecordsThatCameWithTheFinished) {
  Pki pki("ec");
  ASSERT_TRUE(pki.ok);
  ServerConfig sc;
  sc.credential = LoadCredential(pki);
  Server server(std::move(sc));
  ClientConfig cc;
  cc.profile = &Chrome133();
  cc.server_name = "localhost";
  cc.verify = testing::VerifyAgainst(pki.cert);
  Client client(std::move(cc));
  ASSERT_FALSE(client.Start());
  // Takes everything an engine has queued as one block, so the test decides which bytes arrive
  // together.
  auto move = [](auto& from) {
    const Bytes out(from.Output().begin(), from.Output().end());
    from.Consume(out.size());
    return out;
  };
  ASSERT_FALSE(server.Feed(move(client)));
  ASSERT_FALSE(client.Feed(move(server)));
  ASSERT_TRUE(client.handshake_done()) << client.error().Text();
  // The client is done as soon as it has read the server's flight, so it can write while its
  // Finished still waits in Output(). That puts Finished, "first" and "second" into one flight.
  ASSERT_FALSE(client.Write(Text("first")));
  ASSERT_FALSE(client.Write(Text("second")));
  Bytes flight = move(client);
  const std::string unsealed = "unsealed bytes";
  flight.insert(flight.end(), unsealed.begin(), unsealed.end());
  // Feed() must succeed although the tail is no record: its first byte, 'u', is not a TLS content
  // type and would be refused if it were parsed as a header.
  Error e = server.Feed(flight);
  ASSERT_FALSE(e) << e.Text();
  ASSERT_TRUE(server.handshake_done());

  uint8_t buf[64];
  auto read = [&](size_t n) {
    auto got = server.Read(MutableByteSpan(buf, n));
    return got.ok() ? std::string(reinterpret_cast<char*>(buf), *got) : "error: " + got.error().Text();
  };
  // Three of the five bytes of "first" are taken, so PendingData() is 2. It counts the rest of the
  // opened record and leaves out "second".
  EXPECT_EQ(read(3), "fir");
  EXPECT_EQ(server.PendingData(), 2u);
  // The buffer has room for 64 bytes but gets "st": a read stops at the end of a record.
  EXPECT_EQ(read(sizeof buf), "st");
  EXPECT_EQ(read(sizeof buf), "second");
  EXPECT_EQ(server.PendingData(), 0u);
  // The tail is handed over once. It is copied into a string before the second call, which must
  // come back empty.
  const ByteSpan rest = server.TakeUnread();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest.data()), rest.size()), unsealed);
  EXPECT_TRUE(server.TakeUnread().empty());
}

// What a client can do wrong, and what each side then reports.
struct RefusalCase {
  const char* name;
  const HelloProfile& (*profile)();
  std::vector<uint16_t> server_suites;
  bool hook_refuses;
  bool corrupt_finished;
  const char* server_error;
  // When empty, the client's side is not checked.
  const char* client_error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ServerRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ServerRefuses, WithAnAlert) {
  const RefusalCase& c = GetParam();
  Pki pki("ec");
  ASSERT_TRUE(pki.ok);
  ServerConfig sc;
  sc.credential = LoadCredential(pki);
  sc.cipher_suites = c.server_suites;
  if (c.hook_refuses) {
    sc.on_client_hello = [](const ClientHelloView&, ServerCredential&) { return Error::New("not for us"); };
  }
  Server server(std::move(sc));
  ClientConfig cc;
  cc.profile = &c.profile();
  cc.server_name = "localhost";
  cc.verify = testing::VerifyAgainst(pki.cert);
  Client client(std::move(cc));
  ASSERT_FALSE(client.Start());
  // Exchange() would deliver the genuine Finished, so this case carries the flights by hand.
  if (c.corrupt_finished) {
    // Run to the client's Finished, then flip a byte of its record.
    ASSERT_FALSE(server.Feed(Bytes(client.Output().begin(), client.Output().end())));
    client.Consume(client.Output().size());
    ASSERT_FALSE(client.Feed(Bytes(server.Output().begin(), server.Output().end())));
    server.Consume(server.Output().size());
    Bytes fin(client.Output().begin(), client.Output().end());
    // The last byte of a TLS 1.3 record belongs to its authentication tag, so the record fails to
    // open, before the Finished inside is looked at.
    fin.back() ^= 1;
    (void)server.Feed(fin);
  } else {
    (void)Exchange(client, server);
  }
  EXPECT_FALSE(server.handshake_done());
  EXPECT_EQ(server.error().Text(), c.server_error);
  // Exchange() stopped when the server failed, so the server's alert is still undelivered. Feeding
  // it shows which error the client makes of it.
  if (*c.client_error) {
    (void)client.Feed(Bytes(server.Output().begin(), server.Output().end()));
    EXPECT_EQ(client.error().Text(), c.client_error);
  }
}

// The cases fail at successive steps: protocol version, cipher suite, hook, and the client's
// Finished.
INSTANTIATE_TEST_SUITE_P(
    Engine, ServerRefuses,
    ::testing::Values(
        RefusalCase{"Tls12Only", Browser360, {}, false, false, "tls: client does not offer TLS 1.3",
                    "tls: remote error: protocol_version"},
        RefusalCase{"NoSuiteInCommon", Safari16, {0x1305}, false, false, "tls: no cipher suite in common",
                    "tls: remote error: handshake_failure"},
        RefusalCase{"HookRefuses", Chrome133, {}, true, false, "not for us", "tls: remote error: handshake_failure"},
        RefusalCase{"BadFinished", Firefox120, {}, false, true, "tls: cannot open record: bad_record_mac", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerHook, ChoosesTheCertificate) {
  Pki first("ec"), second("rsa");
  ASSERT_TRUE(first.ok && second.ok);
  ServerConfig sc;
  sc.credential = LoadCredential(first);
  const ServerCredential other = LoadCredential(second);
  sc.on_client_hello = [&](const ClientHelloView&, ServerCredential& cred) {
    cred = other;
    return Error();
  };
  Server server(std::move(sc));
  ClientConfig cc;
  cc.profile = &Chrome133();
  cc.server_name = "localhost";
  // The client trusts the second certificate alone, so the handshake would fail if the server
  // still presented the first.
  cc.verify = testing::VerifyAgainst(second.cert);
  Client client(std::move(cc));
  ASSERT_FALSE(client.Start());
  ASSERT_FALSE(Exchange(client, server));
  ASSERT_TRUE(client.handshake_done()) << client.error().Text();
  EXPECT_EQ(client.info().peer_certificates.front(), other.chain.front());
}

// openssl s_client against the server, over loopback.
struct SClientCase {
  const char* name;
  const char* key;
  // Pasted unquoted into a shell command, so it has to be plain s_client options.
  std::string args;
  const char* suite_name;
  uint16_t group;
  bool retried;
};

void PrintTo(const SClientCase& c, std::ostream* os) { *os << c.name; }

class ServerWithSClient : public ::testing::TestWithParam<SClientCase> {};

TEST_P(ServerWithSClient, HandshakesAndEchoes) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  const SClientCase& c = GetParam();
  Pki pki(c.key);
  ASSERT_TRUE(pki.ok);
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the kernel picks a free one and getsockname() tells which.
  // Listening before s_client starts means its connection cannot come too early.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  ServerConfig sc;
  sc.credential = LoadCredential(pki);
  sc.alpn = {"h2", "http/1.1"};
  Server server(std::move(sc));
  Error served;
  std::string got;
  // The thread reports through `served` and `got`, which the test reads only after join(), so they
  // need no lock.
  std::thread serve([&] {
    pollfd p{lfd, POLLIN, 0};
    // Without this limit join() would hang if s_client never connected.
    if (::poll(&p, 1, 10000) <= 0) {
      served = Error::New("no connection");
      return;
    }
    const int fd = ::accept(lfd, nullptr, nullptr);
    // The condition does work too: whenever Pump() asks, it moves new plaintext into `got`, so a
    // line split over several records is still put together.
    served = Pump(fd, server, [&] {
      got += ReadAll(server);
      return got.find('\n') != std::string::npos;
    });
    if (!served) {
      (void)server.Write(Text("pong " + server.info().alpn + "\n"));
      // Here Pump() only flushes: it sends the reply, finds the output empty and returns without
      // waiting for input.
      served = Pump(fd, server, [&] { return server.Output().empty(); });
    }
    ::shutdown(fd, SHUT_WR);
    // Gives s_client up to 3 s to react to the half-close before the socket goes away.
    pollfd q{fd, POLLIN, 0};
    (void)::poll(&q, 1, 3000);
    ::close(fd);
  });
  // The sleep holds s_client's input open, because it quits at end of input and could miss the
  // reply. The timeout bounds the whole run.
  const std::string cmd = "(printf 'ping\\n'; sleep 2) | timeout 10 openssl s_client -connect 127.0.0.1:" +
                          std::to_string(port) + " -servername localhost -CAfile " + pki.cert +
                          " -verify_return_error -tls1_3 -alpn http/1.1 " + c.args + " 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  // Has to come before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread not yet joined ends the program.
  serve.join();
  ::close(lfd);
  ASSERT_FALSE(served) << served.Text() << "\n" << out;
  EXPECT_EQ(got, "ping\n");
  EXPECT_NE(out.find("pong http/1.1"), std::string::npos) << out;
  EXPECT_NE(out.find(c.suite_name), std::string::npos) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_EQ(server.info().group, c.group);
  EXPECT_EQ(server.info().hello_retried, c.retried);
}

// The first three cases offer one suite and one group, so the server has no choice. The last names
// no suite, and the server must settle on AES-128-GCM.
INSTANTIATE_TEST_SUITE_P(
    SClient, ServerWithSClient,
    ::testing::Values(
        SClientCase{"Aes128X25519", "ec", "-ciphersuites TLS_AES_128_GCM_SHA256 -groups X25519", "TLS_AES_128_GCM_SHA256", kGroupX25519, false},
        SClientCase{"Aes256P256Rsa", "rsa", "-ciphersuites TLS_AES_256_GCM_SHA384 -groups P-256", "TLS_AES_256_GCM_SHA384", kGroupSecp256r1, false},
        SClientCase{"ChaChaP384Ed25519", "ed25519", "-ciphersuites TLS_CHACHA20_POLY1305_SHA256 -groups P-384",
                    "TLS_CHACHA20_POLY1305_SHA256", kGroupSecp384r1, false},
        // Its only share is of a group the server does not do.
        SClientCase{"RetriedFromFfdhe", "ec", "-groups ffdhe2048:X25519", "TLS_AES_128_GCM_SHA256", kGroupX25519, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorlane::tlsengine
