// The naive inbound end to end on loopback: a padding client (Python; its
// HTTP/2 side is Debian's h2 package) tunnels 10 MB to an echo server over
// HTTP/1.1 with TLS and HTTP/2 with TLS or prior knowledge; refusals of
// every kind in each version; curl's CONNECT through an HTTPS proxy; and
// the checks made when the inbound is created.
#include "core/protocol/naive/inbound.h"
#include "core/protocol/naive/wire/padding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/support/source_dir.h"

namespace quorlane {
namespace {

constexpr size_t kTenMegabytes = 10 * 1000 * 1000;

// "Padding" answers: sixteen symbols, then "~" up to 30 to 61 characters.
bool PaddingHasItsForm(const std::string& value) {
  // Static, so the pattern is compiled once and not on each call. Its lengths add up to 16 + 14 =
  // 30 at the least and 16 + 45 = 61 at the most.
  static const std::regex form(R"(^[!#$()+<>?@\[\]^`{}]{16}~{14,45}$)");
  return std::regex_match(value, form);
}

// Start must run before Client: it records in tls_ whether the port speaks TLS, and Client reads
// that together with port_ to build matching arguments. A test that changes the TLS setting
// therefore goes through Start again.
class NaiveInboundTest : public proxytest::InboundFixture {
 protected:
  void Start(bool tls, std::string network = "tcp") {
    option::NaiveInboundOptions options;
    ListenOn(options);
    options.users = {{"alice", "one"}, {"bob", "two"}};
    options.network.value = std::move(network);
    if (tls) {
      option::InboundTLSOptions t;
      t.enabled = true;
      t.certificate_path = pki_.leaf.cert_path;
      t.key_path = pki_.leaf.key_path;
      options.tls = t;
    }
    tls_ = tls;
    StartInbound(naive::NewInbound(Context::Background(), router_, logger_, "naive-in", options));
  }
  // Runs the padding client with `args` and returns what it printed.
  nlohmann::json Client(bool h2, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(testutil::SourceDir()) +
                                                 "/tests/core/protocol/naive/naive_client.py",
                                  "--port", std::to_string(port_)};
    // The CA is passed only for a TLS port. With --h2 and no CA, the client speaks HTTP/2 in
    // cleartext, by prior knowledge.
    if (tls_) argv.insert(argv.end(), {"--ca", pki_.ca.cert_path});
    if (h2) argv.push_back("--h2");
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = clashapi::testing::RunPeer(argv, std::chrono::seconds(90));
    EXPECT_EQ(out.exit_code, 0) << out.out;
    // The false turns exceptions off, so output that is not JSON gives a discarded value and a
    // failed expectation instead of a throw.
    auto parsed = nlohmann::json::parse(out.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out.out;
    // The empty object keeps the callers working after a failure: value() returns its default and
    // contains() returns false, whereas value() on a discarded value would throw.
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
  }
  std::string Target(const proxytest::EchoServer& echo) { return "127.0.0.1:" + std::to_string(echo.port()); }

  tlstest::Pki pki_;
  bool tls_ = false;
};

TEST_F(NaiveInboundTest, PaddedTunnelsCarryTenMegabytesIntact) {
  proxytest::EchoServer echo;
  struct Case {
    const char* name;
    bool tls, h2;
  } cases[] = {
      {"HTTP/1.1 over TLS", true, false},
      {"HTTP/2 over TLS", true, true},
      {"HTTP/2 with prior knowledge", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.tls);
    auto got = Client(c.h2, {"--target", Target(echo), "--auth", "alice:one", "--bytes",
                             std::to_string(kTenMegabytes)});
    // The default of 0 matches no expected status, so an answer without the field fails here.
    EXPECT_EQ(got.value("status", 0), 200) << got.dump();
    EXPECT_TRUE(PaddingHasItsForm(got.value("padding", ""))) << got.dump();
    EXPECT_TRUE(got.value("echoed", false)) << got.dump();
    // Both directions went plain after their eighth frame.
    EXPECT_EQ(got.value("frames_read", 0), naive::kPaddedFrames) << got.dump();
    EXPECT_EQ(got.value("frames_written", 0), naive::kPaddedFrames) << got.dump();
    auto routed = router_->Routed();
    // This has to be an ASSERT, as back() on an empty vector is undefined. The router keeps the
    // entries of earlier cases, so the last one is this case's.
    ASSERT_FALSE(routed.empty());
    EXPECT_EQ(routed.back().Identity().inbound, "naive-in");
    EXPECT_EQ(routed.back().Identity().inbound_type, "naive");
    EXPECT_EQ(routed.back().Identity().user, "alice");
    EXPECT_EQ(routed.back().destination, echo.addr());
    // find() == 0 asks for a prefix; the port is left open because the system chooses it.
    EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[alice] inbound connection to 127.0.0.1:") == 0; }));
    (void)inbound_->Close();
    // The inbound is dropped before the next round starts another with a different TLS setting.
    inbound_.reset();
  }
}

// An admitted request may name the client's own source; a refused one is
// never routed, whatever it claims.
TEST_F(NaiveInboundTest, ForwardedForCountsOnlyForAdmittedRequests) {
  proxytest::EchoServer echo;
  Start(true);
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    // One inbound serves both rounds and the routed list keeps growing, so each round compares
    // with its own starting size.
    size_t before = router_->Routed().size();
    Client(h2, {"--target", Target(echo), "--auth", "alice:bad", "--forwarded", "10.9.9.9"});
    EXPECT_EQ(router_->Routed().size(), before);
    auto got = Client(h2, {"--target", Target(echo), "--auth", "bob:two", "--forwarded", "not-ip,[10.1.2.3]",
                           "--bytes", "1000"});
    EXPECT_TRUE(got.value("echoed", false)) << got.dump();
    auto routed = router_->Routed();
    ASSERT_EQ(routed.size(), before + 1);
    EXPECT_EQ(routed.back().Identity().source.AddrString(), "10.1.2.3");
    EXPECT_EQ(routed.back().Identity().user, "bob");
  }
}

TEST_F(NaiveInboundTest, RefusalsGiveAStatusOverHTTP2AndNothingOverHTTP1) {
  proxytest::EchoServer echo;
  Start(true);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int h2_status;
    std::string reason;
  } cases[] = {
      {"GET", {"--method", "GET", "--auth", "alice:one"}, 400, "not CONNECT request"},
      {"no padding", {"--no-padding", "--auth", "alice:one"}, 400, "missing naive padding"},
      {"no credentials", {}, 407, "authorization failed"},
      {"wrong password", {"--auth", "alice:two"}, 407, "authorization failed"},
      {"unknown user", {"--auth", "carol:one"}, 407, "authorization failed"},
  };
  for (const auto& c : cases) {
    for (bool h2 : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (h2 ? " over HTTP/2" : " over HTTP/1.1"));
      // A copy, because the same case runs once per HTTP version and the target must not pile up
      // in c.args.
      auto args = c.args;
      args.insert(args.end(), {"--target", Target(echo)});
      auto got = Client(h2, args);
      if (h2) {
        EXPECT_EQ(got.value("status", 0), c.h2_status) << got.dump();
        // Padding belongs to admitted answers only, so a refusal must not carry it.
        EXPECT_FALSE(got.contains("padding")) << got.dump();
      } else {
        EXPECT_FALSE(got.contains("status")) << got.dump();
        // Either ending counts: TCP may send a reset instead of an orderly close when a socket is
        // closed with data still unread.
        EXPECT_TRUE(got.value("closed_without_response", false) || got.contains("reset")) << got.dump();
      }
      // The client sees no reason in either version, so the log is where the cause is checked: the
      // line starts with the peer's address and has the reason after a colon.
      EXPECT_TRUE(Logged([&](const auto& l) {
        return l.text.find("process connection from 127.0.0.1:") == 0 &&
               l.text.find(": " + c.reason) != std::string::npos;
      })) << c.reason;
    }
  }
  EXPECT_TRUE(router_->Routed().empty());
}

// curl as an HTTPS proxy client: the admission and the padded answer are
// the same as for a naive client (the tunnel itself is padded, which curl
// does not speak), and without "Padding" curl's CONNECT is cut.
TEST_F(NaiveInboundTest, CurlConnectsThroughTheHTTPSProxy) {
  proxytest::EchoServer echo(true);
  Start(true);
  // "-v" with "--stderr -" puts the response headers into the captured output. The two-second
  // limit is there because curl cannot read the padded frames and might otherwise wait on; for the
  // same reason the admitted run's exit code is not checked.
  std::vector<std::string> base{"-v", "--stderr", "-", "--max-time", "2", "-x", "https://" + Proxy(),
                                "--proxy-cacert", pki_.ca.cert_path, "--proxy-user", "alice:one", "--proxytunnel",
                                "http://" + Target(echo) + "/"};
  auto with = base;
  with.insert(with.end(), {"--proxy-header", "Padding: curl"});
  auto admitted = Curl(with);
  EXPECT_NE(admitted.out.find("< HTTP/1.1 200 OK"), std::string::npos) << admitted.out;
  std::smatch m;
  // The match must succeed before m[1] is used. \S+ takes the whole value, as none of the padding
  // symbols is a space.
  ASSERT_TRUE(std::regex_search(admitted.out, m, std::regex("< Padding: (\\S+)"))) << admitted.out;
  EXPECT_TRUE(PaddingHasItsForm(m[1])) << m[1];
  auto refused = Curl(base);
  EXPECT_EQ(refused.out.find("< HTTP/1.1"), std::string::npos) << refused.out;
  EXPECT_NE(refused.exit_code, 0);
}

TEST_F(NaiveInboundTest, CreationChecks) {
  struct Case {
    const char* name;
    std::string network;
    // tls says whether the options hold a TLS block at all, tls_enabled whether that block is
    // switched on. A block that is present but disabled counts as no TLS, so UDP is refused and
    // TCP is accepted.
    bool tls, tls_enabled, users;
    std::string error;  // empty: created
  } cases[] = {
      {"udp without TLS", "udp", false, false, true, "TLS is required for QUIC server"},
      {"both networks without TLS", "", false, false, true, "TLS is required for QUIC server"},
      {"udp with TLS disabled", "udp", true, false, true, "TLS is required for QUIC server"},
      {"no users", "tcp", false, false, false, "missing users"},
      {"plain tcp", "tcp", false, false, true, ""},
      {"tcp with TLS disabled", "tcp", true, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::NaiveInboundOptions options;
    ListenOn(options);
    options.network.value = c.network;
    if (c.users) options.users = {{"alice", "one"}};
    if (c.tls) {
      option::InboundTLSOptions t;
      t.enabled = c.tls_enabled;
      t.certificate_path = pki_.leaf.cert_path;
      t.key_path = pki_.leaf.key_path;
      options.tls = t;
    }
    // NewInbound is called directly because the Result itself is under test; nothing is started
    // here.
    auto inbound = naive::NewInbound(Context::Background(), router_, logger_, "in", options);
    if (c.error.empty()) {
      ASSERT_TRUE(inbound.ok()) << inbound.error().Text();
      (void)(*inbound)->Close();
    } else {
      ASSERT_FALSE(inbound.ok());
      EXPECT_EQ(inbound.error().Text(), c.error);
    }
  }
}

// With TLS disabled the port serves plain HTTP/1.1 and cleartext HTTP/2.
TEST_F(NaiveInboundTest, PlainPortServesBothVersions) {
  proxytest::EchoServer echo;
  Start(false);
  // Both versions go to the same running inbound, which has to tell them apart by what the client
  // sends, as there is no TLS handshake to negotiate a version.
  for (bool h2 : {false, true}) {
    auto got = Client(h2, {"--target", Target(echo), "--auth", "alice:one", "--bytes", "100000"});
    EXPECT_TRUE(got.value("echoed", false)) << got.dump();
  }
}

}  // namespace
}  // namespace quorlane
