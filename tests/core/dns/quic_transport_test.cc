// The "quic" DNS server against a small DNS-over-QUIC server of the test's
// own (there is no Debian peer), with the retry rule of its error table,
// and the "h3" server against Debian's gtlsserver serving canned answers.
#include <gtest/gtest.h>

#include "core/common/service/registry.h"
#include "core/dns/transport/h3.h"
#include "core/dns/transport/quic.h"
#include "core/dns/transport/stream.h"
#include "core/dns/transport_manager.h"
#include "core/include/registry.h"
#include "tests/core/adapter/test_components.h"
#include "core/dns/router.h"
#include "tests/core/dns/dns_test_util.h"
#include "tests/core/dns/hijack_peer.h"
#include "tests/core/experimental/clashapi/spawn.h"
#include "tests/core/transport/quic/quic_test_util.h"
#include "tests/support/registry_context.h"

namespace quorlane::dns {
namespace {

using network::Task;

// A server socket that can stop handing over datagrams: while held, the
// first one read waits (the rest stay queued in the socket). Holding a
// server's first answer keeps a client in its 0-RTT window for as long as
// the test likes, as a distant server would. Used on the I/O thread.
class HeldPacketConn final : public network::PacketConn {
 public:
  explicit HeldPacketConn(network::PacketConnPtr inner) : inner_(std::move(inner)) {}
  void Hold() { held_ = true; }
  void Release() {
    held_ = false;
    released_.Notify();
  }
  // Whether a datagram is being held.
  bool Holding() const { return waiting_; }

  Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override {
    auto from = co_await inner_->ReadPacket(buffer);
    waiting_ = held_;
    while (held_) co_await released_.Wait();
    waiting_ = false;
    co_return from;
  }
  Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& to) override {
    return inner_->WritePacket(buffer, to);
  }
  Error Close() override {
    Release();
    return inner_->Close();
  }
  network::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetReadDeadline(network::TimePoint at) override { return inner_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return inner_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  network::PacketConnPtr inner_;
  bool held_ = false, waiting_ = false;
  quic::Notifier released_;
};

// Closes a test server's socket at once, so that a server started again
// on its port can bind it.
void ClosePort(nettest::IoThread& io, const network::PacketConnPtr& pc) {
  io.Run([pc]() -> Task<void> {
    (void)pc->Close();
    co_return;
  });
}

// A DNS-over-QUIC server: each stream carries one length-prefixed query
// (whose ID must be 0) and gets one answer; `mode` makes it misbehave. It
// takes 0-RTT from clients it gave a ticket (sealed with `ticket_key`, or
// the process's own) and notes which queries came as early data.
class DoQServer {
 public:
  enum class Mode { kAnswer, kCloseFirstQueryOfEachConnection, kCloseEveryQuery, kResetStream };
  DoQServer(nettest::IoThread& io, const tlstest::Pki& pki, Mode mode, uint16_t port = 0,
            const gnutls_datum_t* ticket_key = nullptr)
      : io_(io), mode_(mode) {
    pc_ = std::make_shared<HeldPacketConn>(quictest::LoopbackUdp(io, port));
    auto tls = quictest::ServerWith(pki.leaf, {"doq"}, true);
    tls.ticket_key = ticket_key;
    endpoint_ = quic::Endpoint::Make(pc_, {}, tls);
    tasks_.Spawn(io.executor(), Serve());
  }
  ~DoQServer() {
    (void)endpoint_->Close();
    tasks_.StopAll();
    (void)tasks_.Wait(std::chrono::seconds(5));
    ClosePort(io_, pc_);
  }
  uint16_t port() const { return pc_->LocalAddr().Port(); }
  HeldPacketConn& socket() { return *pc_; }
  int connections() const { return connections_; }
  int nonzero_ids() const { return nonzero_ids_; }
  // For each query read, in order: whether it arrived as 0-RTT early data.
  const std::vector<bool>& early_queries() const { return early_queries_; }

 private:
  Task<void> Serve() {
    for (;;) {
      auto conn = co_await endpoint_->Accept(Context::Background());
      if (!conn) co_return;
      ++connections_;
      network::SpawnConnectionTask(io_.executor(), Streams(*conn));
    }
  }
  Task<void> Streams(quic::ConnectionPtr conn) {
    bool first = true;
    for (;;) {
      auto s = co_await conn->AcceptStream(Context::Background());
      if (!s) co_return;
      auto query = co_await ReadMessage(**s);
      if (!query) continue;
      if (Get16(query->data()) != 0) ++nonzero_ids_;
      early_queries_.push_back((*s)->ArrivedEarly());
      if (mode_ == Mode::kCloseEveryQuery || (mode_ == Mode::kCloseFirstQueryOfEachConnection && first && connections_ == 1)) {
        conn->CloseWithError(0, "");  // DOQ_NO_ERROR
        co_return;
      }
      first = false;
      if (mode_ == Mode::kResetStream) {
        (*s)->CancelWrite(5);
        continue;
      }
      Message answer = dnstest::Answer(*query, 0, {"example.test. 60 IN A 192.0.2.7"});
      (void)co_await WriteMessage(**s, 0, answer);
      (void)(*s)->CloseWrite();
    }
  }

  nettest::IoThread& io_;
  Mode mode_;
  std::shared_ptr<HeldPacketConn> pc_;
  quic::EndpointPtr endpoint_;
  network::TaskGroup tasks_;
  int connections_ = 0;
  int nonzero_ids_ = 0;
  std::vector<bool> early_queries_;
};

// A DNS-over-HTTP/3 server on our QUIC layer, taking 0-RTT as DoQServer
// does: every POST gets an answer, and each request stream notes whether
// it arrived as early data.
class H3Server {
 public:
  H3Server(nettest::IoThread& io, const tlstest::Pki& pki, uint16_t port = 0,
           const gnutls_datum_t* ticket_key = nullptr)
      : io_(io) {
    pc_ = std::make_shared<HeldPacketConn>(quictest::LoopbackUdp(io, port));
    auto tls = quictest::ServerWith(pki.leaf, {"h3"}, true);
    tls.ticket_key = ticket_key;
    endpoint_ = quic::Endpoint::Make(pc_, {}, tls);
    tasks_.Spawn(io.executor(), Serve());
  }
  ~H3Server() {
    (void)endpoint_->Close();
    tasks_.StopAll();
    (void)tasks_.Wait(std::chrono::seconds(5));
    for (auto& s : sessions_) s->Close();
    ClosePort(io_, pc_);
  }
  uint16_t port() const { return pc_->LocalAddr().Port(); }
  HeldPacketConn& socket() { return *pc_; }
  const std::vector<bool>& early_queries() const { return early_queries_; }

 private:
  Task<void> Serve() {
    quic::http3::ServerHooks hooks;
    hooks.handler = [](quic::http3::Request request) -> Task<quic::http3::Response> {
      Message query(reinterpret_cast<const uint8_t*>(request.body.data()),
                    reinterpret_cast<const uint8_t*>(request.body.data()) + request.body.size());
      Message answer = dnstest::Answer(query, 0, {"example.test. 60 IN A 192.0.2.8"});
      quic::http3::Response response;
      response.status = 200;
      response.headers = {{"content-type", "application/dns-message"}};
      response.body.assign(answer.begin(), answer.end());
      co_return response;
    };
    hooks.taker = [this](quic::StreamPtr stream, std::span<const std::byte>) {
      early_queries_.push_back(stream->ArrivedEarly());
      return false;  // HTTP/3 answers it
    };
    for (;;) {
      auto conn = co_await endpoint_->Accept(Context::Background());
      if (!conn) co_return;
      auto session = quic::http3::Session::Server(*conn, hooks, 1 << 16);
      if (session) sessions_.push_back(*session);
    }
  }

  nettest::IoThread& io_;
  std::shared_ptr<HeldPacketConn> pc_;
  quic::EndpointPtr endpoint_;
  network::TaskGroup tasks_;
  std::vector<quic::http3::SessionPtr> sessions_;
  std::vector<bool> early_queries_;
};

class QUICDNSTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (manager_) (void)manager_->Close();
    testutil::ClearRegistry(ctx_);
  }
  template <typename O>
  adapter::DNSTransportPtr Server(const char* type, uint16_t port, std::function<void(O&)> edit = nullptr) {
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
    tls.server_name = "foo.test";
    tls.certificate = {pki_.ca.pem.certificate};
    o->tls = tls;
    if (edit) edit(*o);
    Error err = manager_->Create(ctx_, logger_, "d", type, options);
    EXPECT_FALSE(err) << err.Text();
    for (auto stage : adapter::kAllStages) EXPECT_FALSE(manager_->Start(stage));
    return manager_->Transport("d");
  }
  Result<Message> Ask(adapter::DNSTransport& server, const char* name = "example.test.") {
    Message q = NewQuery(name, kTypeA);
    SetID(q, 0x7777);
    return nettest::Await(io_, [&]() -> Task<Result<Message>> {
      auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(5));
      auto out = co_await server.Exchange(ctx, q);
      cancel();
      co_return out;
    });
  }
  // `start` makes the server on a port (0: a new one) with a ticket key
  // (null: the process's).
  template <typename O, typename Start>
  void ExpectEarlyDataAndItsRefusal(const char* type, const std::string& address, Start start) {
    SCOPED_TRACE(type);
    uint16_t port = quictest::FreeUdpPort();
    auto peer = start(port, nullptr);
    auto server = Server<O>(type, port);
    ASSERT_TRUE(server);
    EXPECT_EQ(Address(Ask(*server)), address);
    server->Reset();
    EXPECT_EQ(Address(AskWithTheAnswerHeld(*server, peer->socket())), address);
    EXPECT_EQ(peer->early_queries(), (std::vector<bool>{false, true}));

    server->Reset();
    peer.reset();
    gnutls_datum_t other_key{};
    ASSERT_EQ(gnutls_session_ticket_key_generate(&other_key), 0);
    peer = start(port, &other_key);
    // Unanswered, the refused query would fail as "0-RTT rejected"; the
    // server never reads it (it cannot open early data without the key).
    EXPECT_EQ(Address(Ask(*server)), address);
    EXPECT_EQ(peer->early_queries().size(), 1u);
    server->Reset();
    peer.reset();
    gnutls_free(other_key.data);
  }
  // Asks while `socket` holds the first datagram it reads (the new
  // connection's first), so the server answers only once the client has
  // done all it can without an answer.
  Result<Message> AskWithTheAnswerHeld(adapter::DNSTransport& server, HeldPacketConn& socket) {
    io_.Run([&]() -> Task<void> {
      socket.Hold();
      co_return;
    });
    Message q = NewQuery("example.test.", kTypeA);
    std::optional<Result<Message>> answer;
    auto asked = boost::asio::co_spawn(
        io_.io(),
        [&]() -> Task<void> {
          auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(5));
          answer.emplace(co_await server.Exchange(ctx, q));
          cancel();
        },
        boost::asio::use_future);
    // Bounded: each round lets every posted step run once more.
    auto holding = [&] { return nettest::Await(io_, [&]() -> Task<Result<bool>> { co_return socket.Holding(); }); };
    for (int i = 0; i < 1000 && !*holding(); ++i) io_.Drain();
    for (int i = 0; i < 20; ++i) io_.Drain();  // the client's steps after its first datagram
    io_.Run([&]() -> Task<void> {
      socket.Release();
      co_return;
    });
    asked.get();
    return std::move(*answer);
  }
  static std::string Address(const Result<Message>& answer) {
    if (!answer) return "error: " + answer.error().Text();
    auto addresses = MessageToAddresses(*answer);
    return addresses.size() == 1 ? addresses[0].to_string() : "no single address";
  }

  nettest::IoThread io_;
  tlstest::Pki pki_;
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  Context ctx_;
  std::shared_ptr<TransportManager> manager_;
};

TEST_F(QUICDNSTest, QueriesShareOneConnectionWithIDZero) {
  DoQServer doq(io_, pki_, DoQServer::Mode::kAnswer);
  auto server = Server<option::RemoteTLSDNSServerOptions>("quic", doq.port());
  ASSERT_TRUE(server);
  std::vector<Result<Message>> answers;
  for (int i = 0; i < 20; ++i) answers.push_back(Ask(*server));
  for (const auto& a : answers) EXPECT_EQ(Address(a), "192.0.2.7");
  EXPECT_EQ(doq.connections(), 1);
  EXPECT_EQ(doq.nonzero_ids(), 0);
}

// A connection that ends normally under a query is retried once on a new
// one; other failures return at once; a second normal end is returned.
TEST_F(QUICDNSTest, RetriesOnlyTheRetryableFailures) {
  struct Case {
    const char* what;
    DoQServer::Mode mode;
    std::string result;  // an address, or the start of the error
    int connections;
  } cases[] = {
      {"closed under the first query", DoQServer::Mode::kCloseFirstQueryOfEachConnection, "192.0.2.7", 2},
      {"closed every time", DoQServer::Mode::kCloseEveryQuery, "error: read response", 2},
      {"stream reset", DoQServer::Mode::kResetStream, "error: read response: stream error 0x5 (remote)", 1},
  };
  for (const auto& c : cases) {
    DoQServer doq(io_, pki_, c.mode);
    auto server = Server<option::RemoteTLSDNSServerOptions>("quic", doq.port());
    ASSERT_TRUE(server);
    std::string got = Address(Ask(*server));
    EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.what << ": " << got;
    EXPECT_EQ(doq.connections(), c.connections) << c.what;
  }
}

// A connection made again after the first one ends resumes, and its
// query goes out as 0-RTT early data. A server that cannot resume (it was
// restarted with another ticket key) refuses the early data: the query is
// then asked again on a new connection and answered.
TEST_F(QUICDNSTest, AConnectionMadeAgainSendsItsQueryAsEarlyData) {
  ExpectEarlyDataAndItsRefusal<option::RemoteTLSDNSServerOptions>("quic", "192.0.2.7", [&](uint16_t port, const gnutls_datum_t* key) {
    return std::make_unique<DoQServer>(io_, pki_, DoQServer::Mode::kAnswer, port, key);
  });
  ExpectEarlyDataAndItsRefusal<option::RemoteHTTPSDNSServerOptions>(
      "h3", "192.0.2.8", [&](uint16_t port, const gnutls_datum_t* key) { return std::make_unique<H3Server>(io_, pki_, port, key); });
}

TEST_F(QUICDNSTest, DefaultsToDoQOnPort853AndKeepsAConfiguredALPN) {
  Context ctx = service::ContextWithRegistry(Context());
  option::RemoteTLSDNSServerOptions plain;
  plain.server = "192.0.2.1";
  auto a = NewQUIC(ctx, nullptr, "q", plain);
  ASSERT_TRUE(a) << a.error().Text();
  auto& qa = static_cast<QUICTransport&>(**a);
  EXPECT_EQ(qa.tls_config()->NextProtos(), std::vector<std::string>{"doq"});
  EXPECT_EQ(qa.server().Port(), 853);
  option::RemoteTLSDNSServerOptions alpn = plain;
  alpn.tls = option::OutboundTLSOptions{};
  alpn.tls->alpn = {"custom"};
  auto b = NewQUIC(ctx, nullptr, "q", alpn);
  ASSERT_TRUE(b);
  EXPECT_EQ(static_cast<QUICTransport&>(**b).tls_config()->NextProtos(), std::vector<std::string>{"custom"});
  // The "h3" server's URL and address follow the options as for "https".
  option::RemoteHTTPSDNSServerOptions h3;
  h3.server = "192.0.2.1";
  h3.server_port = 8443;
  h3.headers["Host"] = std::vector<std::string>{"dns.example"};
  auto c = NewHTTP3(ctx, nullptr, "h", h3);
  ASSERT_TRUE(c) << c.error().Text();
  auto& hc = static_cast<HTTP3Transport&>(**c);
  EXPECT_EQ(hc.destination().authority, "dns.example:8443");
  EXPECT_EQ(hc.destination().target, "/dns-query");
  EXPECT_TRUE(hc.destination().headers.empty());
  EXPECT_EQ(hc.server().String(), "192.0.2.1:8443");
}

// gtlsserver answers a POST with the file its path names: a canned answer,
// a body over a DNS message's limit, and a missing one.
TEST_F(QUICDNSTest, HTTP3ServerAgainstGtlsserver) {
  if (!tlstest::HaveProgram("gtlsserver")) GTEST_SKIP() << "ngtcp2-server is installed by scripts/setup.sh";
  Message canned = dnstest::Answer(NewQuery("example.test.", kTypeA), 0, {"example.test. 60 IN A 192.0.2.9"});
  tlstest::TempDir root;
  std::filesystem::create_directories(root.path() + "/htdocs");
  root.Write("htdocs/dns-query", std::string(canned.begin(), canned.end()));
  std::string over(70000, '\0');
  std::copy(canned.begin(), canned.end(), over.begin());
  root.Write("htdocs/over", over);
  uint16_t port = quictest::FreeUdpPort();
  tlstest::Peer peer({"gtlsserver", "-q", "-d", root.path() + "/htdocs", "127.0.0.1", std::to_string(port),
                      pki_.leaf.key_path, pki_.leaf.cert_path});
  auto server = Server<option::RemoteHTTPSDNSServerOptions>("h3", port);
  ASSERT_TRUE(server);
  Result<Message> first = Error::New("not asked");
  for (int i = 0; i < 25 && !first; ++i) {
    first = Ask(*server);
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(Address(first), "192.0.2.9") << peer.output();
  struct Case {
    const char* path;
    std::string error;
  } cases[] = {{"/over", "HTTP/3 body larger than 65535 bytes"}, {"/none", "unexpected status: 404 Not Found"}};
  for (const auto& c : cases) {
    auto other = Server<option::RemoteHTTPSDNSServerOptions>("h3", port, [&](auto& o) { o.path = c.path; });
    auto got = Ask(*other);
    ASSERT_FALSE(got) << c.path;
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << c.path << ": " << got.error().Text();
  }
}

// dig asks a hijacked DNS port; the router answers through a DNS-over-QUIC
// upstream and through a DNS-over-HTTP/3 one (gtlsserver's canned answer).
TEST_F(QUICDNSTest, DigThroughTheHijackPathToQUICAndHTTP3Upstreams) {
  if (clashapi::testing::RunPeer({"sh", "-c", "command -v dig && command -v gtlsserver"}).exit_code != 0)
    GTEST_SKIP() << "dig and gtlsserver are installed by scripts/setup.sh";
  DoQServer doq(io_, pki_, DoQServer::Mode::kAnswer);
  Message canned = dnstest::Answer(NewQuery("example.test.", kTypeA), 0, {"example.test. 60 IN A 192.0.2.9"});
  tlstest::TempDir root;
  std::filesystem::create_directories(root.path() + "/htdocs");
  root.Write("htdocs/dns-query", std::string(canned.begin(), canned.end()));
  uint16_t h3_port = quictest::FreeUdpPort();
  tlstest::Peer h3_peer({"gtlsserver", "-q", "-d", root.path() + "/htdocs", "127.0.0.1", std::to_string(h3_port),
                         pki_.leaf.key_path, pki_.leaf.cert_path});
  struct Case {
    const char* type;
    uint16_t port;
    std::string address;
  } cases[] = {{"quic", doq.port(), "192.0.2.7"}, {"h3", h3_port, "192.0.2.9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    adapter::DNSTransportPtr server;
    if (std::string(c.type) == "quic")
      server = Server<option::RemoteTLSDNSServerOptions>(c.type, c.port);
    else
      server = Server<option::RemoteHTTPSDNSServerOptions>(c.type, c.port);
    ASSERT_TRUE(server);
    auto router = std::make_shared<Router>(ctx_, logger_, option::DNSOptions{});
    ASSERT_FALSE(router->Start(adapter::StartStage::kStart));
    dnstest::HijackPeer peer(io_, router);
    // gtlsserver may still be starting: a few bounded tries.
    clashapi::testing::Output dig;
    for (int i = 0; i < 10; ++i) {
      dig = clashapi::testing::RunPeer({"dig", "@127.0.0.1", "-p", std::to_string(peer.udp_port()), "+short",
                                        "+time=2", "+tries=1", "example.test", "A"},
                                       std::chrono::seconds(10));
      if (dig.exit_code == 0 && !dig.out.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(dig.exit_code, 0);
    EXPECT_EQ(dig.out, c.address + "\n");
    (void)router->Close();
  }
}

}  // namespace
}  // namespace quorlane::dns
