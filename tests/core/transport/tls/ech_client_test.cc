// The client's Encrypted Client Hello settings: the "ech" object's texts
// and their errors, and the HTTPS-record fetch through the DNS router with
// its TTL (a scripted router, and dnsmasq serving the record for real).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/common/service/registry.h"
#include "core/common/tls/ech_config.h"
#include "core/common/tls/pem.h"
#include "core/transport/tls/client.h"
#include "core/transport/tls/ech.h"
#include "core/transport/tls/ech_client.h"
#include "core/transport/tls/utls_client.h"
#include "tests/core/common/tls/ech_keys.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::echclienttest {
namespace {

using adapter::DNSMessage;
using network::Task;
using tlsengine::Bytes;

// A one-configuration ECHConfigList for `public_name`.
Bytes MakeList(const std::string& public_name = "public.test") {
  // Tests that need two different lists call this twice and rely on each call making a new key.
  return tlstest::MakeEchKey(1, tlsengine::hpke::kKemX25519Sha256, public_name).list;
}

// Leaves both "config" and "config_path" unset, which on its own means that the list is fetched
// from DNS. Tests for a fixed list fill in one of them.
option::OutboundTLSOptions EchOptions() {
  option::OutboundTLSOptions o;
  o.enabled = true;
  o.server_name = "secret.test";
  o.ech = option::OutboundECHOptions{};
  o.ech->enabled = true;
  return o;
}

// Splits at newlines and drops them. A final newline adds no empty line: for "a\nb\n" the
// positions go 0, 2, 4 and the loop stops at the size, giving "a" and "b". A last line without a
// newline is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Builds a client from each form of the "ech" object, once with the standard engine and once with
// the fingerprinted one, and expects either the exact list or the given error. After the table
// come the form that needs DNS and the clash with a client certificate.
TEST(ECHClientOptions, TextsAndTheirErrors) {
  const Bytes list = MakeList();
  const std::string pem = tlsengine::EncodePem("ECH CONFIGS", list);
  struct Case {
    const char* name;
    std::function<void(option::OutboundECHOptions&)> edit;
    // Compared as a prefix, so a system's reason may follow the path in the unreadable file case.
    std::string error;  // empty: builds
  } cases[] = {
      {"one string", [&](auto& e) { e.config = {pem}; }, ""},
      {"one string per line", [&](auto& e) { e.config = Lines(pem); }, ""},
      {"a file", [&](auto&) {}, ""},
      {"two blocks", [&](auto& e) { e.config = {pem + pem}; }, "invalid ECH configs pem"},
      {"text after the block", [&](auto& e) { e.config = {pem + "trailing"}; }, "invalid ECH configs pem"},
      {"a key block", [&](auto& e) { e.config = {tlsengine::EncodePem("ECH KEYS", list)}; }, "invalid ECH configs pem"},
      {"no block", [&](auto& e) { e.config = {"ECH CONFIGS"}; }, "invalid ECH configs pem"},
      {"unreadable file", [&](auto& e) { e.config_path = "/nonexistent/ech.pem"; }, "read ECH config: open /nonexistent/ech.pem"},
      {"legacy pq key", [&](auto& e) { e.pq_signature_schemes_enabled = true; }, tls::kLegacyECHOptions},
      {"legacy record sizing key",
       [&](auto& e) {
         // With a valid list beside it, the legacy key alone must cause the error.
         e.config = {pem};
         e.dynamic_record_sizing_disabled = true;
       },
       tls::kLegacyECHOptions},
  };
  // The directory has to outlive the loop, because the file in it is read each time the "a file"
  // case builds a client.
  tlstest::TempDir dir;
  const std::string path = dir.Write("ech.pem", pem);
  for (bool fingerprinted : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fingerprinted ? " (utls)" : ""));
      auto o = EchOptions();
      o.insecure = true;
      if (fingerprinted) o.utls = option::OutboundUTLSOptions{true, "chrome"};
      // The path is known only after the table is built, so this case is picked out by name and
      // its own edit does nothing.
      if (std::string(c.name) == "a file") o.ech->config_path = path;
      c.edit(*o.ech);
      auto config = tls::NewClientWithOptions({Context::Background(), nullptr, "", o});
      if (!c.error.empty()) {
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(config.error().Text().substr(0, c.error.size()), c.error);
        continue;
      }
      ASSERT_TRUE(config.ok()) << config.error().Text();
      // A fixed list is set on the configuration itself; nothing is fetched.
      EXPECT_EQ(dynamic_cast<tls::ECHClientConfig*>(config->get()), nullptr);
      // Both engines offer the list through this interface, so the check needs no branch for
      // `fingerprinted`.
      auto* capable = dynamic_cast<tls::ECHCapableConfig*>(config->get());
      ASSERT_NE(capable, nullptr);
      EXPECT_EQ(capable->ECHConfigList(), list);
    }
  }
  // Neither "config" nor "config_path": the list comes from DNS.
  auto dynamic = tls::NewClientWithOptions({Context::Background(), nullptr, "", EchOptions()});
  ASSERT_TRUE(dynamic.ok());
  // The opposite of the check in the loop: with no fixed list the configuration must be the kind
  // that has Prepare.
  EXPECT_NE(dynamic_cast<tls::ECHClientConfig*>(dynamic->get()), nullptr);
  // A client certificate cannot be presented by the engine that sends ECH.
  tlstest::Pki pki;
  // Uses the DNS form of the options, yet the refusal comes when the client is built, before any
  // query.
  auto with_cert = EchOptions();
  with_cert.client_certificate = {pki.leaf.pem.certificate};
  with_cert.client_key = {pki.leaf.pem.key};
  auto refused = tls::NewClientWithOptions({Context::Background(), nullptr, "", with_cert});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "client certificate is not supported with ECH");
}

// An HTTPS answer to `query`: an "alpn" parameter, then "ech" when given.
DNSMessage HTTPSAnswer(const DNSMessage& query, uint32_t ttl, std::optional<Bytes> ech, int rcode = 0) {
  // Starting from the query keeps its ID and question. The answer is appended straight after them,
  // which works only while the query ends with its question; the first fetch test checks that its
  // last four bytes are the type and class.
  DNSMessage r(query.begin(), query.end());
  // 0x80 marks a response and 0x01 repeats the "recursion desired" bit.
  r[2] = 0x81;
  // 0x80 is "recursion available" and the low four bits are the response code, so code 3
  // (NXDOMAIN) gives 0x83.
  r[3] = static_cast<uint8_t>(0x80 | rcode);
  r[7] = rcode == 0 ? 1 : 0;  // one answer
  if (rcode != 0) return r;
  Bytes rdata = {0, 1, 0};  // priority 1, target "."
  // Key 1 ("alpn"), length 3, then the one-byte length 2 and "h2". Parameters must stand in rising
  // key order, so "ech", key 5, comes after it.
  rdata.insert(rdata.end(), {0, 1, 0, 3, 2, 'h', '2'});
  if (ech) {
    rdata.insert(rdata.end(), {0, 5, static_cast<uint8_t>(ech->size() >> 8), static_cast<uint8_t>(ech->size())});
    rdata.insert(rdata.end(), ech->begin(), ech->end());
  }
  // 0xc0 12 is a compression pointer to offset 12, where the question's name begins right behind
  // the 12-byte header. Type 65 (HTTPS) and class 1 (IN) follow.
  r.insert(r.end(), {0xc0, 12, 0, 65, 0, 1});
  // Big-endian, high byte first: a TTL of 300 becomes 0, 0, 1, 44.
  for (int shift : {24, 16, 8, 0}) r.push_back(static_cast<uint8_t>(ttl >> shift));
  r.insert(r.end(), {static_cast<uint8_t>(rdata.size() >> 8), static_cast<uint8_t>(rdata.size())});
  r.insert(r.end(), rdata.begin(), rdata.end());
  return r;
}

// The question name of a query in presentation form with its final dot.
std::string QueryName(const DNSMessage& q) {
  std::string name;
  // The name begins after the 12-byte header as labels, each a length byte and that many
  // characters, up to a zero byte. For "secret.test" the position goes from 12 to 19 to 24, where
  // the zero stands, and the result is "secret.test.".
  size_t at = 12;
  while (at < q.size() && q[at] != 0) {
    name.append(reinterpret_cast<const char*>(&q[at + 1]), q[at]);
    name += '.';
    at += 1 + q[at];
  }
  // The root has no labels, so the loop adds nothing and the final dot has to be supplied here.
  return name.empty() ? "." : name;
}

// Answers from a function the test sets and keeps every query. `answer` must be set before the
// first Exchange, since calling an empty std::function throws.
class ScriptedDNSRouter final : public adapter::DNSRouter {
 public:
  std::function<Result<DNSMessage>(const DNSMessage&)> answer;
  std::vector<DNSMessage> queries;
  Task<Result<DNSMessage>> Exchange(Context, DNSMessage query, adapter::DNSQueryOptions options) override {
    EXPECT_EQ(options.transport, nullptr) << "the DNS rules pick the server";
    // Kept before the answer is made, so queries that end in an error count as well.
    queries.push_back(query);
    co_return answer(query);
  }
  void ClearCache() override {}
};

// A client whose list comes from DNS, together with the scripted router it asks. Tests set
// `router->answer`, call Prepare as a handshake would, then look at the queries and the resulting
// list.
struct Fetching {
  std::shared_ptr<ScriptedDNSRouter> router = std::make_shared<ScriptedDNSRouter>();
  Context ctx = service::ContextWithRegistry(Context::Background());
  tls::TLSClientConfigPtr config;
  explicit Fetching(option::OutboundTLSOptions o = EchOptions()) {
    // The router goes into the same context the configuration is built from, and before it is
    // built, so that the configuration can find it.
    service::Register<adapter::DNSRouter>(ctx, router);
    o.insecure = true;
    config = *tls::NewClientWithOptions({ctx, nullptr, "", o});
  }
  // The reference cast throws std::bad_cast if the options gave a fixed list, so a wrong setup
  // cannot pass unnoticed.
  tls::ECHClientConfig& ech() { return dynamic_cast<tls::ECHClientConfig&>(*config); }
  // Runs on the I/O thread and waits for the result. `which` lets a test prepare a clone instead;
  // a true Error means that the fetch failed.
  Error Prepare(nettest::IoThread& io, tls::ECHClientConfig* which = nullptr) {
    tls::ECHClientConfig& c = which ? *which : ech();
    return *io.Run([&]() -> Task<std::optional<Error>> { co_return co_await c.Prepare(Context::Background()); });
  }
};

// Follows the list through its life by counting queries: a fetch, reuse within the TTL, a clone's
// own fetch, expiry, an answer without a list and a changed record. Every Prepare here must
// succeed.
TEST(ECHClientFetch, QueriesTheHTTPSRecordAndKeepsItForItsTTL) {
  nettest::IoThread io;
  const Bytes list = MakeList(), other = MakeList();
  {
    Fetching f;
    f.router->answer = [&](const DNSMessage& q) { return HTTPSAnswer(q, 300, list); };
    ASSERT_FALSE(f.Prepare(io));
    ASSERT_EQ(f.router->queries.size(), 1u);
    const DNSMessage& q = f.router->queries[0];
    EXPECT_EQ(QueryName(q), "secret.test.");
    EXPECT_EQ(q[2] & 0x01, 1) << "recursion desired";
    // The question ends the message: type 65 (HTTPS), then class 1 (IN).
    EXPECT_EQ(std::vector<uint8_t>(q.end() - 4, q.end()), (std::vector<uint8_t>{0, 65, 0, 1}));
    EXPECT_EQ(f.ech().ECHConfigList(), list);
    // Within the TTL no query goes out.
    ASSERT_FALSE(f.Prepare(io));
    EXPECT_EQ(f.router->queries.size(), 1u);
    // A clone keeps the list but fetches once before its first handshake.
    auto clone = std::dynamic_pointer_cast<tls::ECHClientConfig>(f.ech().Clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->ECHConfigList(), list);
    ASSERT_FALSE(f.Prepare(io, clone.get()));
    // The clone's Prepare is the second query, although the original's 300 seconds are far from
    // over: the clone takes the list but not its remaining lifetime.
    EXPECT_EQ(f.router->queries.size(), 2u);
  }
  {
    // A TTL of 1 s: asked again once it has passed; of 0: every time.
    Fetching f;
    // The answer function holds this by reference, so changing it later changes the TTL of the
    // answers that follow.
    uint32_t ttl = 1;
    f.router->answer = [&](const DNSMessage& q) { return HTTPSAnswer(q, ttl, list); };
    ASSERT_FALSE(f.Prepare(io));
    ASSERT_FALSE(f.Prepare(io));
    EXPECT_EQ(f.router->queries.size(), 1u);
    // 1.1 seconds is just past the 1-second TTL, so the next Prepare must ask again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Takes effect with the second query. That list expires at once, so the Prepare after it makes
    // the third.
    ttl = 0;
    ASSERT_FALSE(f.Prepare(io));
    EXPECT_EQ(f.router->queries.size(), 2u);
    ASSERT_FALSE(f.Prepare(io));
    EXPECT_EQ(f.router->queries.size(), 3u);
    // An answer without "ech" keeps the earlier list, and the next
    // handshake asks again.
    f.router->answer = [&](const DNSMessage& q) { return HTTPSAnswer(q, 300, std::nullopt); };
    ASSERT_FALSE(f.Prepare(io));
    EXPECT_EQ(f.ech().ECHConfigList(), list);
    ASSERT_FALSE(f.Prepare(io));
    // Three queries before, and one for each of the two Prepare calls: an answer without "ech"
    // starts no new lifetime, even though its own TTL is 300.
    EXPECT_EQ(f.router->queries.size(), 5u);
    // The list changes with the record.
    f.router->answer = [&](const DNSMessage& q) { return HTTPSAnswer(q, 300, other); };
    ASSERT_FALSE(f.Prepare(io));
    EXPECT_EQ(f.ech().ECHConfigList(), other);
  }
}

// Each case gets a fresh client, so no earlier list can hide the failure. The errors show the
// stage that failed: the exchange or its message, the missing parameter, or the decoding of the
// list. A second table checks which name is asked for.
TEST(ECHClientFetch, FailuresAndTheNameAskedFor) {
  nettest::IoThread io;
  struct Case {
    const char* name;
    std::function<Result<DNSMessage>(const DNSMessage&)> answer;
    std::string error;
  } cases[] = {
      {"no ech parameter", [](const DNSMessage& q) { return HTTPSAnswer(q, 300, std::nullopt); },
       "no ECH config found in DNS records"},
      {"response code", [](const DNSMessage& q) { return HTTPSAnswer(q, 300, std::nullopt, 3); },
       "fetch ECH config list: NXDOMAIN"},
      {"exchange failed", [](const DNSMessage&) { return Result<DNSMessage>(Error::New("boom")); },
       "fetch ECH config list: boom"},
      {"list that does not parse", [](const DNSMessage& q) { return HTTPSAnswer(q, 300, Bytes{0, 9, 1}); },
       "decode ECH config: tls: malformed ECHConfigList"},
      {"truncated answer",
       [](const DNSMessage& q) {
         DNSMessage r = HTTPSAnswer(q, 300, MakeList());
         // The record still declares its full data length, but ten bytes of that data are gone.
         r.resize(r.size() - 10);
         return r;
       },
       "fetch ECH config list: malformed DNS response"},
  };
  for (const auto& c : cases) {
    Fetching f;
    f.router->answer = c.answer;
    Error e = f.Prepare(io);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Text(), c.error) << c.name;
    // Here no earlier list exists to fall back on, so a missing "ech" is an error, unlike in the
    // test above where a list was already held.
    EXPECT_TRUE(f.ech().ECHConfigList().empty());
  }
  // "query_server_name" replaces the name; with "disable_sni" and none, the
  // configuration has no name and the root is asked for.
  auto named = EchOptions();
  named.ech->query_server_name = "other.test";
  auto hidden = EchOptions();
  hidden.disable_sni = true;
  const struct {
    option::OutboundTLSOptions options;
    const char* asked;
  } names[] = {{named, "other.test."}, {hidden, "."}};
  for (const auto& n : names) {
    Fetching f(n.options);
    f.router->answer = [](const DNSMessage& q) { return HTTPSAnswer(q, 300, MakeList()); };
    ASSERT_FALSE(f.Prepare(io));
    ASSERT_EQ(f.router->queries.size(), 1u);
    EXPECT_EQ(QueryName(f.router->queries[0]), n.asked);
  }
}

// A router stand-in that sends every query to one DNS server over UDP.
class ForwardingDNSRouter final : public adapter::DNSRouter {
 public:
  explicit ForwardingDNSRouter(uint16_t port) : port_(port) {}
  int queries = 0;
  Task<Result<DNSMessage>> Exchange(Context, DNSMessage query, adapter::DNSQueryOptions) override {
    // Counts attempts, answered or not, so the test compares it only with a value taken after the
    // first success.
    ++queries;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    DNSMessage out(4096);
    // Stays -1 when poll times out, so a timeout and a failed receive take the same way out below.
    ssize_t n = -1;
    // The socket is not connected, so a port nobody listens on yet is not reported as an error;
    // the wait of up to 3 seconds ends it. The whole call blocks the I/O thread, which has nothing
    // else to do in this test.
    if (::poll(&p, 1, 3000) == 1) n = ::recv(fd, out.data(), out.size(), 0);
    ::close(fd);
    if (n <= 0) co_return Error::New("no answer");
    out.resize(static_cast<size_t>(n));
    co_return out;
  }
  void ClearCache() override {}

 private:
  uint16_t port_;
};

TEST(ECHClientFetch, DnsmasqServesTheRecord) {
  if (!tlstest::HaveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq not installed";
  nettest::IoThread io;
  const Bytes list = MakeList();
  // The HTTPS record's data in hex: priority 1, target ".", "ech".
  std::string hex = "000100";
  // Key 5 ("ech") and the list's 16-bit length, high byte first, as in HTTPSAnswer but without
  // "alpn".
  const Bytes param = {0, 5, static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
  for (uint8_t b : param) hex += fmt::format("{:02x}", b);
  for (uint8_t b : list) hex += fmt::format("{:02x}", b);
  // 300 must be served from the kept list, 0 must cause a new query. Each round has its own port,
  // dnsmasq process and client.
  for (uint32_t ttl : {300u, 0u}) {
    SCOPED_TRACE(ttl);
    const uint16_t port = proxytest::FreePort();
    tlstest::Peer dnsmasq({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                           "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(port),
                           "--local-ttl=" + std::to_string(ttl), "--dns-rr=secret.test,65," + hex, "--log-facility=-"});
    auto router = std::make_shared<ForwardingDNSRouter>(port);
    Context ctx = service::ContextWithRegistry(Context::Background());
    service::Register<adapter::DNSRouter>(ctx, router);
    auto o = EchOptions();
    o.insecure = true;
    auto config = tls::NewClientWithOptions({ctx, nullptr, "", o});
    ASSERT_TRUE(config.ok());
    auto& ech = dynamic_cast<tls::ECHClientConfig&>(**config);
    auto prepare = [&] {
      return *io.Run([&]() -> Task<std::optional<Error>> { co_return co_await ech.Prepare(Context::Background()); });
    };
    // dnsmasq may take a moment to listen.
    Error first;
    // A failed Prepare leaves nothing behind that stops the next one, so it can simply be repeated
    // until dnsmasq answers.
    for (int i = 0; i < 50; ++i) {
      first = prepare();
      if (!first) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(first) << first.Text();
    EXPECT_EQ(ech.ECHConfigList(), list);
    // Retries while dnsmasq was starting may have raised the count, so the check below is relative
    // to this value: unchanged for a TTL of 300, one more for 0.
    const int asked = router->queries;
    ASSERT_FALSE(prepare());
    EXPECT_EQ(router->queries, ttl == 0 ? asked + 1 : asked);
  }
}

}  // namespace
}  // namespace quorlane::echclienttest
