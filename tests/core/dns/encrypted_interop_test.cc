// The "tls" and "https" DNS servers against real peers on loopback: unbound
// serving DNS over TLS, dnsdist's DNS-over-HTTPS listener (HTTP/2) and
// nginx in front of dnsdist's plain DNS-over-HTTP listener (HTTP/2, and
// HTTP/1.1 without "h2", closing every connection after one response).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/service/registry.h"
#include "core/dns/transport/https.h"
#include "core/dns/transport_manager.h"
#include "core/include/hooks.h"
#include "core/include/registry.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/dns/dns_test_util.h"
#include "tests/core/experimental/started_core.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/support/wait_until.h"
#include "tests/support/source_dir.h"

namespace quorlane::dns {
namespace {

using proxytest::FreePort;
using proxytest::WaitListening;
using tlstest::Peer;
using tlstest::Pki;
using tlstest::TempDir;

bool Have(const char* program) { return tlstest::HaveProgram(program); }

// unbound answering two names itself, over UDP and over TLS. Idle TLS
// connections are closed after `idle_ms`.
class Unbound {
 public:
  Unbound(const Pki& pki, int idle_ms) {
    udp_ = FreePort();
    tls_ = FreePort();
    const std::string d = dir_.path();
    const std::string conf = dir_.Write(
        "unbound.conf", "server:\n  interface: 127.0.0.1@" + std::to_string(udp_) + "\n  interface: 127.0.0.1@" +
                            std::to_string(tls_) + "\n  port: " + std::to_string(udp_) +
                            "\n  tls-port: " + std::to_string(tls_) + "\n  tls-service-key: \"" + pki.leaf.key_path +
                            "\"\n  tls-service-pem: \"" + pki.leaf.cert_path +
                            "\"\n  tcp-idle-timeout: " + std::to_string(idle_ms) +
                            "\n  edns-tcp-keepalive: no\n  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n"
                            "  directory: \"" +
                            d +
                            "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
                            "  verbosity: 0\n  module-config: \"iterator\"\n  access-control: 127.0.0.0/8 allow\n"
                            "  local-zone: \"core.test.\" static\n"
                            "  local-data: \"only.core.test. 300 IN A 127.0.0.1\"\n"
                            "  local-data: \"other.core.test. 300 IN A 127.0.0.2\"\n"
                            "remote-control:\n  control-enable: no\n");
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/unbound", "-d", "-c", conf});
    ready_ = WaitListening(tls_);
  }
  bool ready() const { return ready_; }
  uint16_t udp() const { return udp_; }
  uint16_t tls() const { return tls_; }

 private:
  TempDir dir_;
  uint16_t udp_ = 0, tls_ = 0;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

// dnsdist in front of a UDP server: DNS over HTTPS on `doh()` and plain
// DNS over HTTP (for nginx) on `plain()`.
class Dnsdist {
 public:
  Dnsdist(const Pki& pki, uint16_t backend) {
    doh_ = FreePort();
    plain_ = FreePort();
    const std::string conf = dir_.Write(
        "dnsdist.conf", "newServer({address='127.0.0.1:" + std::to_string(backend) +
                            "', checkName='only.core.test.'})\nsetSecurityPollSuffix('')\nsetLocal('127.0.0.1:" +
                            std::to_string(FreePort()) + "')\naddDOHLocal('127.0.0.1:" + std::to_string(doh_) + "', '" +
                            pki.leaf.cert_path + "', '" + pki.leaf.key_path +
                            "', '/dns-query')\naddDOHLocal('127.0.0.1:" + std::to_string(plain_) +
                            "', nil, nil, '/dns-query')\n");
    peer_ = std::make_unique<Peer>(
        std::vector<std::string>{"/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C", conf});
    ready_ = WaitListening(doh_) && WaitListening(plain_);
  }
  bool ready() const { return ready_; }
  uint16_t doh() const { return doh_; }
  uint16_t plain() const { return plain_; }

 private:
  TempDir dir_;
  uint16_t doh_ = 0, plain_ = 0;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

// nginx passing "/dns-query" to dnsdist's plain listener: on `h2()` with
// HTTP/2 and idle connections closed after 300 ms, on `h1()` without
// "h2" and with every connection closed after its response.
class Nginx {
 public:
  Nginx(const Pki& pki, uint16_t upstream) {
    h1_ = FreePort();
    h2_ = FreePort();
    const std::string d = dir_.path();
    auto server = [&](uint16_t port, const std::string& extra) {
      return " server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl" + extra + ";\n  ssl_certificate " +
             pki.leaf.cert_path + ";\n  ssl_certificate_key " + pki.leaf.key_path +
             ";\n  location = /dns-query { proxy_pass http://127.0.0.1:" + std::to_string(upstream) +
             "; proxy_http_version 1.1; proxy_set_header Connection \"\"; }\n";
    };
    dir_.Write("nginx.conf", "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d +
                                 "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\n" +
                                 "http {\n access_log " + d + "/access.log;\n client_body_temp_path " + d +
                                 "/body;\n proxy_temp_path " + d + "/proxy;\n" + server(h2_, " http2") +
                                 "  keepalive_timeout 300ms;\n }\n" + server(h1_, "") +
                                 "  keepalive_timeout 0;\n }\n}\n");
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    ready_ = WaitListening(h1_) && WaitListening(h2_);
  }
  bool ready() const { return ready_; }
  uint16_t h1() const { return h1_; }
  uint16_t h2() const { return h2_; }
  // Lines of the access log naming `protocol` ("HTTP/1.1", "HTTP/2.0").
  int Requests(const std::string& protocol) const {
    std::ifstream log(dir_.path() + "/access.log");
    int n = 0;
    for (std::string line; std::getline(log, line);)
      n += line.find("\" " + protocol) == std::string::npos && line.find(protocol + "\"") != std::string::npos;
    return n;
  }

 private:
  TempDir dir_;
  uint16_t h1_ = 0, h2_ = 0;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

class EncryptedDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"unbound", "dnsdist", "nginx"})
      if (!Have(program)) GTEST_SKIP() << program << " is installed by scripts/setup.sh";
    unbound_ = std::make_unique<Unbound>(pki_, 300);
    ASSERT_TRUE(unbound_->ready()) << "unbound did not start";
  }
  void TearDown() override {
    if (manager_) manager_->Close();
  }
  Dnsdist& dnsdist() {
    if (!dnsdist_) dnsdist_ = std::make_unique<Dnsdist>(pki_, unbound_->udp());
    EXPECT_TRUE(dnsdist_->ready()) << "dnsdist did not start";
    return *dnsdist_;
  }
  Nginx& nginx() {
    if (!nginx_) nginx_ = std::make_unique<Nginx>(pki_, dnsdist().plain());
    EXPECT_TRUE(nginx_->ready()) << "nginx did not start";
    return *nginx_;
  }

  // A started manager holding one server "d" of `type` on `port`, trusting
  // the test CA unless `trusted` is false.
  template <typename O>
  adapter::DNSTransportPtr Server(const char* type, uint16_t port, bool trusted = true,
                                  std::function<void(O&)> edit = nullptr) {
    if (manager_) manager_->Close();
    ctx_ = service::ContextWithRegistry(Context());
    manager_ = std::make_shared<TransportManager>(logger_, include::DNSTransportRegistry(), nullptr, "");
    service::Register<adapter::DNSTransportManager>(ctx_, manager_);
    auto options = option::MakeOptions<O>();
    auto* o = options->template As<O>();
    o->server = "127.0.0.1";
    o->server_port = port;
    option::OutboundTLSOptions tls;
    tls.server_name = "foo.test";
    if (trusted) tls.certificate = {pki_.ca.pem.certificate};
    o->tls = tls;
    if (edit) edit(*o);
    Error err = manager_->Create(ctx_, logger_, "d", type, options);
    EXPECT_FALSE(err) << err.Text();
    for (auto stage : adapter::kAllStages) EXPECT_FALSE(manager_->Start(stage));
    return manager_->Transport("d");
  }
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
  static std::string Address(const Result<Message>& answer) {
    if (!answer) return "error: " + answer.error().Text();
    auto addresses = MessageToAddresses(*answer);
    return addresses.size() == 1 ? addresses[0].to_string() : "no single address";
  }
  int Logged(const std::string& prefix) {
    int n = 0;
    for (const auto& line : logger_->Lines()) n += line.text.rfind(prefix, 0) == 0;
    return n;
  }

  Pki pki_;
  nettest::IoThread io_;
  std::unique_ptr<Unbound> unbound_;
  std::unique_ptr<Dnsdist> dnsdist_;
  std::unique_ptr<Nginx> nginx_;
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  Context ctx_;
  std::shared_ptr<TransportManager> manager_;
};

TEST_F(EncryptedDNSTest, TLSServerCountsIDsPerConnectionAndRetriesAStaleOne) {
  auto server = Server<option::RemoteTLSDNSServerOptions>("tls", unbound_->tls());
  ASSERT_TRUE(server);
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
  EXPECT_EQ(Get16(answer->data()), 1);
  EXPECT_EQ(Logged("discarded pooled connection: "), 1);
}

TEST_F(EncryptedDNSTest, TLSServerWithoutATLSObjectStillUsesTLS) {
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
  for (Peer peer : {Peer{"dnsdist", dnsdist().doh()}, Peer{"nginx", nginx().h2()}}) {
    auto server = Server<option::RemoteHTTPSDNSServerOptions>("https", peer.port);
    ASSERT_TRUE(server) << peer.name;
    // Queries in flight at once share the connection as streams.
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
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
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(Address(Ask(*server, "other.core.test.")), "127.0.0.2");
  // nginx logs after the response.
  EXPECT_TRUE(testutil::WaitUntil([&] { return nginx().Requests("HTTP/2.0") >= 22; }));
  EXPECT_EQ(nginx().Requests("HTTP/2.0"), 22);
}

TEST_F(EncryptedDNSTest, HTTPSFallsBackToHTTP1ForGoodWhenTheServerOffersNoH2) {
  auto server = Server<option::RemoteHTTPSDNSServerOptions>("https", nginx().h1());
  auto& https = static_cast<HTTPSTransport&>(*server);
  EXPECT_EQ(Address(Ask(*server, "only.core.test.")), "127.0.0.1");
  EXPECT_TRUE(https.FellBack());
  // nginx closes every connection after its response.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Address(Ask(*server, "other.core.test.")), "127.0.0.2");
  server->Reset();
  EXPECT_TRUE(https.FellBack());
  EXPECT_EQ(Address(Ask(*server, "only.core.test.")), "127.0.0.1");
  // nginx logs after the response.
  EXPECT_TRUE(testutil::WaitUntil([&] { return nginx().Requests("HTTP/1.1") >= 5; }));
  EXPECT_EQ(nginx().Requests("HTTP/1.1"), 5);
}

TEST_F(EncryptedDNSTest, FailuresCarryTheirCause) {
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
    if (std::string(c.type) == "tls") {
      server = Server<option::RemoteTLSDNSServerOptions>(c.type, c.port, c.trusted);
    } else {
      server =
          Server<option::RemoteHTTPSDNSServerOptions>(c.type, c.port, c.trusted, [&](auto& o) { o.path = c.path; });
    }
    auto answer = Ask(*server, "only.core.test.");
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_NE(answer.error().Text().find(c.error), std::string::npos) << c.name << ": " << answer.error().Text();
    if (!c.trusted) {
      EXPECT_NE(answer.error().Text().find(untrusted), std::string::npos) << c.name;
    }
  }
}

// The proxy template's DNS and route sections as shipped, with its servers
// pointed at the loopback peers and a SOCKS gateway (microsocks) in place
// of the gateway's own protocol: dig through a direct inbound whose DNS is
// hijacked is answered by the final server, over HTTPS through the gateway.
TEST_F(EncryptedDNSTest, TheProxyTemplatesDNSAnswersDigOverHTTPS) {
  for (const char* program : {"microsocks", "dig"})
    if (!Have(program)) GTEST_SKIP() << program << " is installed by scripts/setup.sh";
  auto gateway = proxytest::StartMicrosocks();
  ASSERT_TRUE(gateway) << "microsocks did not start";
  std::ifstream in(std::string(testutil::SourceDir()) + "/templates/proxy.json");
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(in);
  TempDir dir;
  doc["log"] = {{"level", "debug"}, {"output", dir.path() + "/core.log"}};
  for (auto& server : doc["dns"]["servers"]) {
    server["server"] = "127.0.0.1";
    if (server["tag"] == "dns_proxy") {
      server["server_port"] = dnsdist().doh();
      server["tls"] = {{"server_name", "foo.test"}, {"certificate", pki_.ca.pem.certificate}};
    } else {
      server["server_port"] = FreePort();  // nothing answers there
    }
  }
  // The rule sets are downloaded files; the rules naming them are dropped.
  auto drop_rule_sets = [](nlohmann::ordered_json& rules) {
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (auto& rule : rules)
      if (!rule.contains("rule_set")) kept.push_back(rule);
    rules = kept;
  };
  drop_rule_sets(doc["dns"]["rules"]);
  drop_rule_sets(doc["route"]["rules"]);
  doc["route"].erase("rule_set");
  doc["experimental"]["cache_file"]["path"] = dir.path() + "/cache.db";
  for (auto& outbound : doc["outbounds"])
    if (outbound["tag"] == "proxy")
      outbound = {{"type", "socks"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", gateway.port}};
  const uint16_t dns_port = FreePort();
  doc["inbounds"].push_back(
      {{"type", "direct"}, {"tag", "dns-in"}, {"listen", "127.0.0.1"}, {"listen_port", dns_port}});
  include::RegisterCoreHooks();  // the sniffers
  experimental_testing::StartedCore core;
  Error err = core.Start(doc.dump());
  ASSERT_FALSE(err) << err.Text();
  for (const char* transport : {"+notcp", "+tcp"}) {
    auto dig = clashapi::testing::RunPeer({"dig", "@127.0.0.1", "-p", std::to_string(dns_port), "+short", "+time=5",
                                           "+tries=1", transport, "only.core.test", "A"},
                                          std::chrono::seconds(15));
    EXPECT_EQ(dig.exit_code, 0) << transport;
    EXPECT_EQ(dig.out, "127.0.0.1\n") << transport;
  }
  EXPECT_FALSE(core.Close());
  std::ifstream log(dir.path() + "/core.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("outbound/socks[proxy]"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorlane::dns
