// Trojan over the WebSocket, HTTPUpgrade, HTTP and gRPC transports: our
// ends against each other (plain and TLS, with early data), against
// Debian's v2ray in both directions and through nginx, 10 MB each way per
// case.
#include <gtest/gtest.h>

#include <fstream>

#include "core/protocol/socks/outbound.h"
#include "core/protocol/trojan/inbound.h"
#include "core/protocol/trojan/outbound.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/trojan/trojan_peers.h"
#include "tests/core/protocol/v2ray_transport_options.h"

namespace quorlane {
namespace {

using proxytest::Http;
using proxytest::RunResult;
using proxytest::Ws;

// Both tests that use this hand the same options to the inbound and the outbound, so path and host
// always agree; an empty `host` leaves the field empty.
option::V2RayTransportOptions Upgrade(std::string path, std::string host = "") {
  option::V2RayTransportOptions t;
  t.type = "httpupgrade";
  t.httpupgrade_options.path = std::move(path);
  t.httpupgrade_options.host = std::move(host);
  return t;
}

// The service name is also the first part of the request path: "svc" is reached at /svc/Tun in the
// curl checks below.
option::V2RayTransportOptions Grpc(std::string service) {
  option::V2RayTransportOptions t;
  t.type = "grpc";
  t.grpc_options.service_name = std::move(service);
  return t;
}

class TrojanTransportTest : public proxytest::InboundFixture {
 protected:
  // Starts our Trojan inbound as the fixture's `inbound_`, with the single user "ann". Callers
  // then find it at `port_`, which also goes into peer configs, so this has to run before any
  // config that names that port is built.
  void StartOurs(option::V2RayTransportOptions transport, bool tls) {
    option::TrojanInboundOptions options;
    ListenOn(options);
    options.users = {{"ann", "secret"}};
    options.transport = std::move(transport);
    if (tls) {
      option::InboundTLSOptions t;
      t.enabled = true;
      t.certificate_path = pki_.leaf.cert_path;
      t.key_path = pki_.leaf.key_path;
      options.tls = t;
    }
    StartInbound(trojan::NewInbound(Context::Background(), router_, logger_, "trojan-in", options));
  }
  // Makes the client end for whatever listens on `port`: our inbound, v2ray or nginx. A
  // value-returning function cannot use ASSERT, so a failure is recorded with EXPECT and null is
  // returned; callers must assert on the pointer before they dereference it.
  std::shared_ptr<adapter::Outbound> Outbound(uint16_t port, option::V2RayTransportOptions transport, bool tls) {
    option::TrojanOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port;
    options.password = "secret";
    options.transport = std::move(transport);
    if (tls) {
      option::OutboundTLSOptions t;
      t.enabled = true;
      t.server_name = "foo.test";
      // The client gets the CA's certificate while the servers present the leaf, and `server_name`
      // has to be a name that the leaf is good for.
      t.certificate = {pki_.ca.pem.certificate};
      options.tls = t;
    }
    auto out = trojan::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }
  // 10 MB to the echo and back through `outbound`, intact.
  void ExpectEcho(adapter::Outbound& outbound) {
    std::string data = nettest::Pattern(10 << 20, 11);
    // The lambda captures by reference. That holds because RunResult gives back the finished
    // result, so the coroutine is over before `data` or `outbound` can go out of scope.
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto out = co_await tlstest::Exchange(**conn, data, data.size());
      (void)(*conn)->Close();
      co_return out;
    });
    // An ASSERT here leaves only this helper, not the test, so a caller's loop still goes on to
    // its clean-up and its next case.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), data.size());
    // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so that a mismatch does not print
    // two strings of 10 MB; the size check above gives the readable hint.
    EXPECT_TRUE(*got == data);
  }
  // A plain SOCKS client without TLS or transport options. It is only the way into v2ray's local
  // SOCKS listener; the transport under test lies behind that.
  std::shared_ptr<adapter::Outbound> Socks(uint16_t port) {
    option::SOCKSOutboundOptions o;
    o.server = "127.0.0.1";
    o.server_port = port;
    auto client = socks::NewOutbound(Context::Background(), nullptr, logger_, "socks", o);
    EXPECT_TRUE(client.ok());
    return client.ok() ? *client : nullptr;
  }
  // The config is written into the directory of `pki_`, which outlives the peer that a test holds
  // as a local.
  proxytest::Peer StartV2Ray(const std::string& name, const std::string& config, uint16_t port) {
    return trojantest::StartPeer({"v2ray", "-config", pki_.dir.Write(name, config)}, port);
  }
  // Returns text that the callers splice into a JSON object right after a comma and right before
  // the closing brace, so it has to be a whole member with no comma at either end. `server` picks
  // v2ray's role: true when it listens for our outbound, false when it dials our inbound.
  std::string Stream(const std::string& network, const std::string& settings, bool tls, bool server) {
    return proxytest::V2RayStream(pki_, network, settings, tls, server);
  }

  tlstest::Pki pki_;
  proxytest::EchoServer echo_;
};

TEST_F(TrojanTransportTest, OurEnds) {
  struct Case {
    const char* name;
    option::V2RayTransportOptions transport;
    bool tls;
  };
  // Paths appear with and without the leading slash, and both ends must treat either form alike.
  // The 2048 is the early data limit: with a 10 MB echo only the start can travel with the
  // handshake, and the rest has to follow it in order, or the comparison in ExpectEcho fails.
  std::vector<Case> cases = {
      {"ws", Ws("/ws"), false},
      {"ws+tls", Ws("ws"), true},
      {"ws early path", Ws("/ws", 2048), true},
      {"ws early header", Ws("/ws", 2048, "Sec-WebSocket-Protocol"), false},
      {"httpupgrade", Upgrade("/up"), false},
      {"httpupgrade+tls host", Upgrade("up", "foo.test"), true},
      {"http plain", Http("h"), false},
      {"http h2+tls, two hosts", Http("/h2", {"foo.test", "bar.test"}), true},
      {"grpc h2c, / in the name", Grpc("a/b"), false},
      {"grpc+tls", Grpc("tunnel"), true},
  };
  for (auto& c : cases) {
    // The failures inside ExpectEcho all point at the same lines, so the trace is what tells which
    // case broke.
    SCOPED_TRACE(c.name);
    StartOurs(c.transport, c.tls);
    auto outbound = Outbound(port_, c.transport, c.tls);
    ASSERT_TRUE(outbound);
    ExpectEcho(*outbound);
    (void)inbound_->Close();
    // The inbound is closed and dropped before the next round, so each case talks to a server
    // built from its own options.
    inbound_.reset();
  }
  // The user's name comes from the inbound's own list, so this line shows that the password was
  // matched to "ann". The prefix stops before the port, which belongs to the echo server.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[ann] inbound connection to 127.0.0.1:"); }));
}

TEST_F(TrojanTransportTest, OurOutboundThroughV2Ray) {
  struct Case {
    const char* name;
    option::V2RayTransportOptions transport;
    // v2ray's own spelling of the same transport. It is kept in step with `transport` by hand: a
    // path or host changed in one must be changed in the other.
    std::string network, settings;
    bool tls;
  };
  std::vector<Case> cases = {
      {"ws", Ws("/ws"), "ws", R"({"path": "/ws"})", false},
      {"ws+tls", Ws("/ws"), "ws", R"({"path": "/ws"})", true},
      {"http (h2+tls)", Http("/h2", {"foo.test"}), "http", R"({"path": "/h2", "host": ["foo.test"]})", true},
  };
  // Debian's v2ray drops early data its server is sent in the header, so
  // our early-data client is raced against our own server only.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = proxytest::FreePort();
    // v2ray takes the Trojan request and its "freedom" outbound dials the address asked for, which
    // is the echo server. The client password has to equal the one set in Outbound().
    auto peer = StartV2Ray("v2ray-ws-server.json", R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "trojan",
        "settings": {"clients": [{"password": "secret"}]}, )" + Stream(c.network, c.settings, c.tls, true) + R"(}],
      "outbounds": [{"protocol": "freedom"}]})", port);
    ASSERT_TRUE(peer) << "v2ray did not start";
    // This is `port`, v2ray's listener, not the fixture's `port_`: our inbound is not started in
    // this test.
    auto outbound = Outbound(port, c.transport, c.tls);
    ASSERT_TRUE(outbound);
    ExpectEcho(*outbound);
  }
}

// The bytes go from our SOCKS client to v2ray's SOCKS listener on `port`, from its Trojan outbound
// to our inbound on `port_`, then to the echo server and back the same way.
TEST_F(TrojanTransportTest, V2RayThroughOurInbound) {
  struct Case {
    const char* name;
    option::V2RayTransportOptions transport;
    std::string network, settings;
    bool tls;
  };
  // The early data case sets the limit and the header name on both sides, since the server has to
  // look in the very header that the client fills. The HTTP case names no host on either side.
  std::vector<Case> cases = {
      {"ws", Ws("/ws"), "ws", R"({"path": "/ws"})", false},
      {"ws+tls", Ws("/ws"), "ws", R"({"path": "/ws"})", true},
      {"ws early header", Ws("/ws", 2048, "Sec-WebSocket-Protocol"), "ws",
       R"({"path": "/ws", "maxEarlyData": 2048, "earlyDataHeaderName": "Sec-WebSocket-Protocol"})", false},
      {"http (h2+tls)", Http("/h2"), "http", R"({"path": "/h2"})", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOurs(c.transport, c.tls);
    uint16_t port = proxytest::FreePort();
    // Two ports meet in this config: `port` is where v2ray listens for SOCKS, `port_` is our
    // inbound, which is already running and which v2ray dials.
    auto peer = StartV2Ray("v2ray-ws-client.json", R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "socks",
        "settings": {"ip": "127.0.0.1"}}],
      "outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
                               std::to_string(port_) + R"(, "password": "secret"}]}, )" +
                               Stream(c.network, c.settings, c.tls, false) + R"(}]})", port);
    ASSERT_TRUE(peer) << "v2ray did not start";
    auto socks = Socks(port);
    ASSERT_TRUE(socks);
    ExpectEcho(*socks);
    (void)inbound_->Close();
    inbound_.reset();
  }
}

// Both transports begin as an HTTP/1.1 request with an Upgrade header, so a single nginx location
// can relay either of them.
TEST_F(TrojanTransportTest, OurEndsThroughNginx) {
  for (bool ws : {true, false}) {
    SCOPED_TRACE(ws ? "ws" : "httpupgrade");
    auto transport = ws ? Ws("/tunnel") : Upgrade("/tunnel");
    StartOurs(transport, false);
    uint16_t port = proxytest::FreePort();
    // Declared before the nginx peer and so destroyed after it: the directory holds the config,
    // the pid file and the log of the running process.
    tlstest::TempDir dir;
    const std::string d = dir.path();
    // nginx does not pass on Upgrade and Connection by itself and speaks HTTP/1.0 to its upstream
    // unless told otherwise, so without these proxy settings the upgrade would never reach us.
    // With proxy_pass given no path, the request arrives as /tunnel unchanged. "daemon off" and
    // "master_process off" keep nginx one foreground process, the one that the Child holds.
    dir.Write("nginx.conf", "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d +
                                "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\n" +
                                "http {\n access_log off;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " +
                                d + "/proxy;\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                                ";\n  location /tunnel { proxy_pass http://127.0.0.1:" + std::to_string(port_) +
                                "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
                                " proxy_set_header Connection \"upgrade\"; proxy_buffering off; }\n }\n}\n");
    proxytest::Peer nginx;
    nginx.port = port;
    nginx.child = std::make_unique<clashapi::testing::Child>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    // nginx binds its port some time after the process starts; dialling at once could be refused.
    ASSERT_TRUE(proxytest::WaitListening(port)) << "nginx did not start";
    auto outbound = Outbound(port, transport, false);
    ASSERT_TRUE(outbound);
    ExpectEcho(*outbound);
    (void)inbound_->Close();
    inbound_.reset();
  }
}

// gRPC-lite through nginx's grpc_pass, which speaks HTTP/2 without TLS
// to us: nginx listening with h2c (prior knowledge) and with TLS.
TEST_F(TrojanTransportTest, GrpcThroughNginx) {
  // Started once, outside the loop: nginx speaks cleartext HTTP/2 to us in both rounds, and only
  // its own listening side changes.
  StartOurs(Grpc("svc"), false);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "h2c");
    uint16_t port = proxytest::FreePort();
    tlstest::TempDir dir;
    const std::string d = dir.path();
    std::string listen = "  listen 127.0.0.1:" + std::to_string(port) + (tls ? " ssl" : "") + " http2;\n";
    if (tls) listen += "  ssl_certificate " + pki_.leaf.cert_path + ";\n  ssl_certificate_key " + pki_.leaf.key_path + ";\n";
    // The whole upload is one gRPC request body of 10 MB, above nginx's default limit of 1 MB, so
    // client_max_body_size 0 lifts the limit. The location matches because the service name "svc"
    // opens the request path.
    dir.Write("nginx.conf", "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d +
                                "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\n" +
                                "http {\n access_log off;\n client_max_body_size 0;\n client_body_temp_path " + d + "/body;\n server {\n" +
                                listen + "  location /svc/ { grpc_pass grpc://127.0.0.1:" + std::to_string(port_) +
                                "; }\n }\n}\n");
    proxytest::Peer nginx;
    nginx.port = port;
    nginx.child = std::make_unique<clashapi::testing::Child>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    ASSERT_TRUE(proxytest::WaitListening(port)) << "nginx did not start";
    auto outbound = Outbound(port, Grpc("svc"), tls);
    ASSERT_TRUE(outbound);
    ExpectEcho(*outbound);
    // HasFailure covers the test so far, so after a failed h2c round the TLS round prints its log
    // as well. The log must be read here, before `dir` goes away with the iteration.
    if (HasFailure()) {
      std::ifstream log(d + "/error.log");
      ADD_FAILURE() << "nginx's log:\n" << std::string(std::istreambuf_iterator<char>(log), {});
    }
  }
}

// The server's checks, asked by curl over HTTP/2 with prior knowledge.
TEST_F(TrojanTransportTest, GrpcServerChecks) {
  StartOurs(Grpc("svc"), false);
  struct Case {
    std::vector<std::string> args;
    // An empty `log` means that the request is accepted and no log line is looked for.
    std::string status, log;
  };
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // The first three requests each break one condition and keep the others right, so the reason
  // logged is the one meant. The last shows that a "+proto" suffix is accepted; its stream would
  // stay open, so curl gives up after one second and still prints the 200 it has received.
  std::vector<Case> cases = {
      {{"-X", "GET", "-H", "content-type: application/grpc", base + "/svc/Tun"}, "404", "bad method: GET"},
      {{"-X", "POST", "-H", "content-type: application/grpc", base + "/other/Tun"}, "404", "bad path: /other/Tun"},
      {{"-X", "POST", "-H", "content-type: text/plain", base + "/svc/Tun"}, "404", "bad content type: text/plain"},
      {{"-X", "POST", "-H", "content-type: application/grpc+proto", "--max-time", "1", base + "/svc/Tun"}, "200", ""},
  };
  for (const auto& c : cases) {
    // The body is thrown away and -w prints the status, so curl's whole output is the code, such
    // as "404".
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--http2-prior-knowledge"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = clashapi::testing::RunPeer(argv, std::chrono::seconds(10));
    EXPECT_EQ(out.out, c.status) << c.args[1];
    if (!c.log.empty())
      EXPECT_TRUE(Logged([&](const auto& l) { return l.text.ends_with(": " + c.log); })) << c.log;
  }
}

// The HTTP transport's checks over HTTP/2 with prior knowledge, asked by
// curl: the authority against the host list, the path prefix, the method.
TEST_F(TrojanTransportTest, HttpServerChecksOverHTTP2) {
  // The method is set to PUT so that a plain GET counts as wrong.
  auto transport = Http("/h2", {"gw.test"});
  transport.http_options.method = "PUT";
  StartOurs(transport, false);
  struct Case {
    std::vector<std::string> args;
    std::string status, log;
  };
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // Again one fault per request: a wrong host gives 400, a wrong path or method 404. /h2/x passes
  // the path check and /h3 does not, since the configured path is a prefix. The last request is
  // accepted and is ended by --max-time.
  std::vector<Case> cases = {
      {{"-X", "PUT", "-H", "host: other.test", base + "/h2"}, "400", "bad host: other.test"},
      {{"-X", "PUT", "-H", "host: gw.test", base + "/h3"}, "404", "bad path: /h3"},
      {{"-X", "GET", "-H", "host: gw.test", base + "/h2/x"}, "404", "bad method: GET"},
      {{"-X", "PUT", "-H", "host: gw.test", "--max-time", "1", base + "/h2/x"}, "200", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--http2-prior-knowledge"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = clashapi::testing::RunPeer(argv, std::chrono::seconds(10));
    EXPECT_EQ(out.out, c.status) << c.args.back();
    if (!c.log.empty())
      EXPECT_TRUE(Logged([&](const auto& l) { return l.text.ends_with(": " + c.log); })) << c.log;
  }
}

// An HTTP/2 connection without streams is closed after "idle_timeout" (and
// only with one); a stream held open across the time-out keeps working.
TEST_F(TrojanTransportTest, HttpServerClosesIdleHTTP2Connections) {
  // The client's connection preface followed by an empty SETTINGS frame: three length bytes of 0,
  // type 4, no flags, stream 0. The explicit 9 is needed because the frame holds zero bytes, at
  // which a plain literal would be cut.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  for (bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "idle_timeout 300ms" : "no idle_timeout");
    auto transport = Http("/h2");
    if (idle) transport.http_options.idle_timeout.value = std::chrono::milliseconds(300);
    StartOurs(transport, false);
    // A raw socket is used because it can finish the HTTP/2 opening without ever starting a
    // stream.
    int fd = nettest::PosixConnect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(nettest::WriteAll(fd, preface));
    auto start = std::chrono::steady_clock::now();
    // As the checks below read it, 0 means that the server closed and -1 that nothing ended within
    // the wait. With a time-out the 3000 ms is just a ceiling; without one, 1000 ms is over three
    // times the 300 ms of the other round.
    int end = nettest::EndOf(fd, std::chrono::milliseconds(idle ? 3000 : 1000));
    if (idle) {
      EXPECT_EQ(end, 0);
      // The clock starts only after the preface is written, when the server's timer may already be
      // running, so 50 ms of slack are left below the 300.
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    } else {
      EXPECT_EQ(end, -1) << "closed without a time-out";
    }
    ::close(fd);
  }
  auto transport = Http("/h2");
  transport.http_options.idle_timeout.value = std::chrono::milliseconds(300);
  StartOurs(transport, true);
  // The client's transport carries no idle_timeout, so only the server's setting is at work here.
  auto outbound = Outbound(port_, Http("/h2"), true);
  ASSERT_TRUE(outbound);
  auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound->DialContext(Context::Background(), "tcp", echo_.addr());
    if (!conn) co_return conn.error();
    auto first = co_await tlstest::Exchange(**conn, "one", 3);
    if (!first) co_return first;
    // 900 ms is three times the idle_timeout, and nothing is sent meanwhile; only the open stream
    // can keep the connection alive.
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(900));
    co_await wait.async_wait(boost::asio::use_awaitable);
    auto second = co_await tlstest::Exchange(**conn, "two", 3);
    (void)(*conn)->Close();
    // Checked after the Close above, so the connection is closed whether or not the second
    // exchange worked.
    if (!second) co_return second;
    co_return *first + *second;
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "onetwo");
}

}  // namespace
}  // namespace quorlane
