// The "tls" and "https" DNS servers against real peers on loopback
// (tests/core/dns/encrypted_peers.h).
#include <gtest/gtest.h>

#include <thread>

#include "core/common/service/registry.h"
#include "core/dns/transport/https.h"
#include "core/dns/transport_manager.h"
#include "core/include/registry.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/dns/dns_test_util.h"
#include "tests/core/dns/encrypted_peers.h"
#include "tests/support/registry_context.h"
#include "tests/support/wait_until.h"

namespace quorlane::dns {
namespace {

using namespace encryptedtest;

// Holds one manager with one server at a time. Calling Server again closes the previous manager,
// so a transport from an earlier call should not be asked afterwards. The logger lives for the
// whole test, so Logged counts lines from every manager the test has made.
class EncryptedDNSTest : public EncryptedPeersTest {
 protected:
  // gtest runs this even when SetUp skipped the test, and then no manager has been made yet.
  void TearDown() override {
    if (manager_) (void)manager_->Close();
    testutil::ClearRegistry(ctx_);
  }

  // A started manager holding one server "d" of `type` on `port`, trusting
  // the test CA unless `trusted` is false.
  template <typename O>
  adapter::DNSTransportPtr Server(const char* type, uint16_t port, bool trusted = true,
                                  std::function<void(O&)> edit = nullptr) {
    // Tests call this in loops, so the previous manager is closed and its registry emptied before
    // ctx_ and manager_ are replaced. Each round can then use the tag "d" again.
    if (manager_) (void)manager_->Close();
    testutil::ClearRegistry(ctx_);
    ctx_ = service::ContextWithRegistry(Context());
    manager_ = std::make_shared<TransportManager>(logger_, include::DNSTransportRegistry(), nullptr, "");
    service::Register<adapter::DNSTransportManager>(ctx_, manager_);
    auto options = option::MakeOptions<O>();
    auto* o = options->template As<O>();
    o->server = "127.0.0.1";
    o->server_port = port;
    option::OutboundTLSOptions tls;
    // The server is dialled by IP address, so the name expected in its certificate has to be given
    // separately.
    tls.server_name = "foo.test";
    if (trusted) tls.certificate = {pki_.ca.pem.certificate};
    o->tls = tls;
    // Runs after the defaults are set, so an edit can override any of them, or drop the TLS
    // options altogether.
    if (edit) edit(*o);
    Error err = manager_->Create(ctx_, logger_, "d", type, options);
    EXPECT_FALSE(err) << err.Text();
    for (auto stage : adapter::kAllStages) EXPECT_FALSE(manager_->Start(stage));
    return manager_->Transport("d");
  }
  // The query carries ID 0x7777, so an answer with ID 1 or 2 shows the connection's own counter
  // rather than the asker's ID. The timeout ends a query whose peer stays silent after 5 seconds.
  // The test waits for the result here, which keeps the captured references valid.
  Result<Message> Ask(adapter::DNSTransport& server, const char* name) {
    Message q = NewQuery(name, kTypeA);
    SetID(q, 0x7777);
    return nettest::Await(io_, [&]() -> network::Task<Result<Message>> {
      auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(5));
      auto out = co_await server.Exchange(ctx, q);
      cancel();
      co_return out;
    });
  }
  // Folds each outcome into one string, so a failed comparison prints the error text itself. Zero
  // addresses and several addresses give the same text.
  static std::string Address(const Result<Message>& answer) {
    if (!answer) return "error: " + answer.error().Text();
    auto addresses = MessageToAddresses(*answer);
    return addresses.size() == 1 ? addresses[0].to_string() : "no single address";
  }
  int Logged(const std::string& prefix) {
    int n = 0;
    // rfind with position 0 can match only at the start of the line, so a prefix appearing later
    // in a message is not counted.
    for (const auto& line : logger_->Lines()) n += line.text.rfind(prefix, 0) == 0;
    return n;
  }

  // Declared before the other members, so it is destroyed after the manager, the context and the
  // logger.
  nettest::IoThread io_;
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  Context ctx_;
  std::shared_ptr<TransportManager> manager_;
};

TEST_F(EncryptedDNSTest, TLSServerCountsIDsPerConnectionAndRetriesAStaleOne) {
  auto server = Server<option::RemoteTLSDNSServerOptions>("tls", unbound_->tls());
  ASSERT_TRUE(server);
  // IDs count from 1 on each connection. The second answer carrying ID 2 therefore shows that the
  // first connection was used again.
  for (uint16_t id : {1, 2}) {  // one connection, its own IDs
    auto answer = Ask(*server, "only.core.test.");
    ASSERT_EQ(Address(answer), "127.0.0.1");
    EXPECT_EQ(Get16(answer->data()), id);
  }
  EXPECT_EQ(Logged("discarded pooled connection: "), 0);
  // unbound closes the idle connection; the next query finds it stale,
  // drops it and asks again on a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  auto answer = Ask(*server, "other.core.test.");
  ASSERT_EQ(Address(answer), "127.0.0.2");
  // The counter is back at 1, not at 3, so this answer came over a new connection.
  EXPECT_EQ(Get16(answer->data()), 1);
  EXPECT_EQ(Logged("discarded pooled connection: "), 1);
}

TEST_F(EncryptedDNSTest, TLSServerWithoutATLSObjectStillUsesTLS) {
  // The reset removes the test CA and the name "foo.test" together, leaving the server only its
  // address and port.
  auto server = Server<option::RemoteTLSDNSServerOptions>("tls", unbound_->tls(), true, [](auto& o) { o.tls.reset(); });
  auto answer = Ask(*server, "only.core.test.");
  ASSERT_FALSE(answer.ok());
  // TLS with the "server" text as the name: the handshake runs and the
  // certificate is refused, which plain TCP would never report.
  EXPECT_NE(answer.error().Text().find("dial TLS connection: "), std::string::npos) << answer.error().Text();
}

TEST_F(EncryptedDNSTest, HTTPSOverHTTP2AgainstDnsdistAndNginx) {
  struct Peer {
    const char* name;
    uint16_t port;
  };
  // Both peers are started while this list is built, before the first round. nginx comes last, so
  // "d" still names the nginx server when the loop ends, which the idle check below relies on.
  for (Peer peer : {Peer{"dnsdist", dnsdist().doh()}, Peer{"nginx", nginx().h2()}}) {
    auto server = Server<option::RemoteHTTPSDNSServerOptions>("https", peer.port);
    ASSERT_TRUE(server) << peer.name;
    // Queries in flight at once share the connection as streams.
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    // Each thread copies i because the loop goes on changing it. The server and the counter are
    // shared by reference and outlive the threads, which are joined before either is read again.
    for (int i = 0; i < 20; ++i)
      threads.emplace_back([&, i] {
        answered += Address(Ask(*server, i % 2 ? "only.core.test." : "other.core.test.")) != "no single address";
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 20) << peer.name;
    EXPECT_EQ(Address(Ask(*server, "only.core.test.")), "127.0.0.1") << peer.name;
    EXPECT_FALSE(static_cast<HTTPSTransport&>(*server).FellBack()) << peer.name;
  }
  // nginx drops the idle HTTP/2 connection after 300 ms; the next query
  // is answered on a new one.
  auto server = manager_->Transport("d");
  // Three times nginx's 300 ms keepalive, so the connection is closed by the time of the next
  // query.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(Address(Ask(*server, "other.core.test.")), "127.0.0.2");
  // nginx logs after the response.
  EXPECT_TRUE(testutil::WaitUntil([&] { return nginx().Requests("HTTP/2.0") >= 22; }));
  // 20 parallel queries, one after them and one after the pause make 22. The wait above stops at
  // 22 or more, so this exact check also catches a query that was sent twice. Queries to dnsdist's
  // own listener do not appear in this log.
  EXPECT_EQ(nginx().Requests("HTTP/2.0"), 22);
}

TEST_F(EncryptedDNSTest, HTTPSFallsBackToHTTP1ForGoodWhenTheServerOffersNoH2) {
  auto server = Server<option::RemoteHTTPSDNSServerOptions>("https", nginx().h1());
  auto& https = static_cast<HTTPSTransport&>(*server);
  EXPECT_EQ(Address(Ask(*server, "only.core.test.")), "127.0.0.1");
  EXPECT_TRUE(https.FellBack());
  // nginx closes every connection after its response.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Address(Ask(*server, "other.core.test.")), "127.0.0.2");
  // A reset must not bring HTTP/2 back: the flag stays set and the next query is again logged as
  // HTTP/1.1.
  server->Reset();
  EXPECT_TRUE(https.FellBack());
  EXPECT_EQ(Address(Ask(*server, "only.core.test.")), "127.0.0.1");
  // nginx logs after the response.
  EXPECT_TRUE(testutil::WaitUntil([&] { return nginx().Requests("HTTP/1.1") >= 5; }));
  // One first query, three in the loop and one after the reset make 5.
  EXPECT_EQ(nginx().Requests("HTTP/1.1"), 5);
}

TEST_F(EncryptedDNSTest, FailuresCarryTheirCause) {
  // One failing setup and a piece of the error text it must give. The path is applied to "https"
  // servers only.
  struct Case {
    const char* name;
    const char* type;
    uint16_t port;
    bool trusted;
    std::string path;
    std::string error;
  };
  const std::string untrusted = "verify certificate: unable to get local issuer certificate";
  const Case cases[] = {
      {"tls untrusted", "tls", unbound_->tls(), false, "", "dial TLS connection: "},
      {"https untrusted", "https", dnsdist().doh(), false, "", untrusted},
      {"h2 not found", "https", nginx().h2(), true, "/nope", "unexpected status: 404 Not Found"},
      {"h1 not found", "https", nginx().h1(), true, "/nope", "unexpected status: 404 Not Found"},
  };
  for (const Case& c : cases) {
    adapter::DNSTransportPtr server;
    // Server needs the options type at compile time, while the table holds the server type as
    // text, so each type has its own branch.
    if (std::string(c.type) == "tls") {
      server = Server<option::RemoteTLSDNSServerOptions>(c.type, c.port, c.trusted);
    } else {
      server =
          Server<option::RemoteHTTPSDNSServerOptions>(c.type, c.port, c.trusted, [&](auto& o) { o.path = c.path; });
    }
    auto answer = Ask(*server, "only.core.test.");
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_NE(answer.error().Text().find(c.error), std::string::npos) << c.name << ": " << answer.error().Text();
    // For the "tls" row the table names only the dial step, so this also requires the
    // certificate's cause in the same text.
    if (!c.trusted) {
      EXPECT_NE(answer.error().Text().find(untrusted), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorlane::dns
