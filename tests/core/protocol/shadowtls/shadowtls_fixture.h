// The ShadowTLS test bench: Debian's nginx on loopback as the handshake
// server, a Shadowsocks inbound as the inner protocol behind our ShadowTLS
// inbound, and an echo server as the destination.
#pragma once

#include <gtest/gtest.h>

#include "core/protocol/shadowsocks/inbound.h"
#include "core/protocol/shadowsocks/wire/conn.h"
#include "core/protocol/shadowsocks/wire/method.h"
#include "core/protocol/shadowtls/inbound.h"
#include "core/protocol/shadowtls/outbound.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"

namespace quorlane {
namespace shadowtlstest {

using proxytest::RunResult;

// Streams whose record names a detour go to that inbound; the rest to the
// loopback router.
class DetourRouter final : public adapter::Router {
 public:
  // `next` gets the streams without a detour and all packet connections.
  explicit DetourRouter(std::shared_ptr<adapter::Router> next) : next_(std::move(next)) {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  std::vector<adapter::RulePtr> Rules() const override { return {}; }
  void ResetNetwork() override {}
  network::Task<Error> RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override {
    {
      // The record is made before the identity is edited, so Handed() shows the inbound and detour
      // as the ShadowTLS inbound set them. The inner scope frees the mutex before the co_await
      // below; a lock held there would last as long as the stream.
      std::lock_guard lock(mu_);
      handed_.push_back(metadata);
    }
    if (!metadata.Identity().inbound_detour.empty() && sink) {
      // The order matters, since each line reads what a later one overwrites. "shadowtls-in" with
      // detour "ss-in" becomes last_inbound "shadowtls-in", inbound "ss-in" and no detour.
      metadata.EditIdentity().last_inbound = metadata.Identity().inbound;
      metadata.EditIdentity().inbound = metadata.Identity().inbound_detour;
      metadata.EditIdentity().inbound_detour.clear();
      // The sink is awaited, so this task ends only when the inner inbound is done with the
      // stream.
      co_return co_await sink->NewStream(std::move(ctx), std::move(conn), std::move(metadata));
    }
    co_return co_await next_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
  }
  network::Task<Error> RoutePacket(Context ctx, network::PacketConnPtr conn,
                                   adapter::InboundContext metadata) override {
    return next_->RoutePacket(std::move(ctx), std::move(conn), std::move(metadata));
  }
  // Returns a copy made under the lock, so a test can read it while streams are still arriving.
  std::vector<adapter::InboundContext> Handed() {
    std::lock_guard lock(mu_);
    return handed_;
  }
  // Borrowed from `ss_`, which owns the object. StartOurs sets it before the ShadowTLS inbound
  // starts; while it is null, streams with a detour go to `next_` as well.
  adapter::StreamSink* sink = nullptr;

 private:
  std::shared_ptr<adapter::Router> next_;
  std::mutex mu_;
  std::vector<adapter::InboundContext> handed_;
};

class ShadowTLSTest : public proxytest::InboundFixture {
 protected:
  // nginx with TLS on a free loopback port, speaking `protocols`.
  uint16_t StartNginx(const std::string& protocols) {
    uint16_t port = proxytest::FreePort();
    const std::string d = dir_.path();
    // Every path nginx writes to lies in the temporary directory, so it needs no rights to the
    // system's own. Without a master process or daemon mode it stays a single foreground process,
    // the very one that Child holds.
    dir_.Write("nginx.conf", "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d +
                                 "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\n" +
                                 "http {\n access_log off;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " +
                                 d + "/proxy;\n fastcgi_temp_path " + d + "/fastcgi;\n uwsgi_temp_path " + d +
                                 "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n server {\n  listen 127.0.0.1:" +
                                 std::to_string(port) + " ssl;\n  ssl_certificate " + pki_.leaf.cert_path +
                                 ";\n  ssl_certificate_key " + pki_.leaf.key_path + ";\n  ssl_protocols " + protocols +
                                 ";\n  location / { return 200 \"nginx page\\n\"; }\n }\n}\n");
    nginx_.port = port;
    nginx_.child = std::make_unique<clashapi::testing::Child>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    // Waiting here keeps the first handshake from dialling a port that nginx has not opened yet.
    EXPECT_TRUE(proxytest::WaitListening(port)) << "nginx did not start";
    return port;
  }
  // Assigning an empty Peer destroys the Child and clears the port.
  void StopNginx() { nginx_ = {}; }
  // Ends one case of a table: both inbounds and nginx.
  void StopAll() {
    (void)inbound_->Close();
    // The outer inbound goes first, because its streams reach `ss_` through the router's raw
    // pointer.
    inbound_.reset();
    (void)ss_->Close();
    ss_.reset();
    StopNginx();
  }
  // The Shadowsocks inbound behind the ShadowTLS one, and the ShadowTLS
  // inbound in front of it.
  void StartOurs(option::ShadowTLSInboundOptions options) {
    option::ShadowsocksInboundOptions ss;
    ss.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
    ss.listen_port = proxytest::FreePort();
    ss.method = "aes-128-gcm";
    ss.password = "inner";
    // The inner inbound gets `router_`, not the detour router, so Handed() lists only what the
    // ShadowTLS inbound passed on, and Routed() what came out of Shadowsocks.
    auto inner = shadowsocks::NewInbound(Context::Background(), router_, logger_, "ss-in", ss);
    ASSERT_TRUE(inner.ok()) << inner.error().Text();
    ss_ = *inner;
    // Start returns an Error, which is false when all went well.
    ASSERT_FALSE(ss_->Start(adapter::StartStage::kStart));
    // The cast gives null if the inbound cannot take streams, and the next line stops the test
    // then.
    detour_router_->sink = dynamic_cast<adapter::StreamSink*>(ss_.get());
    ASSERT_TRUE(detour_router_->sink);
    ListenOn(options);
    // DetourRouter only looks at whether the detour is empty. The name is the inner inbound's tag
    // so that tests can read it back.
    options.detour = "ss-in";
    StartInbound(shadowtls::NewInbound(Context::Background(), detour_router_, logger_, "shadowtls-in", options));
  }
  void TearDown() override {
    // The base fixture is torn down first and the inner inbound after it. `ss_` is null if the
    // test never called StartOurs or has already called StopAll.
    InboundFixture::TearDown();
    if (ss_) (void)ss_->Close();
  }
  option::ShadowTLSInboundOptions Inbound(int version, uint16_t handshake_port) {
    option::ShadowTLSInboundOptions o;
    o.version = version;
    o.password = "hunter2";
    o.handshake.server = "127.0.0.1";
    o.handshake.server_port = handshake_port;
    return o;
  }
  // Reads `port_` at the time of the call, so the inbound's port must be settled first. Returns
  // null on failure, which callers have to check before dereferencing.
  std::shared_ptr<adapter::Outbound> Outbound(int version, std::string password, std::string tls_version = "",
                                              std::optional<std::string> fingerprint = std::nullopt) {
    option::ShadowTLSOutboundOptions o;
    o.server = "127.0.0.1";
    o.server_port = port_;
    o.version = version;
    o.password = std::move(password);
    option::OutboundTLSOptions t;
    t.enabled = true;
    t.server_name = "foo.test";
    t.certificate = {pki_.ca.pem.certificate};
    // Both bounds take the same string, so naming a version pins the handshake to it.
    t.min_version = t.max_version = tls_version;
    if (fingerprint) t.utls = option::OutboundUTLSOptions{true, *fingerprint};
    o.tls = t;
    auto out = shadowtls::NewOutbound(Context::Background(), nullptr, logger_, "shadowtls-out", o);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }
  // Shadowsocks to the echo through `outbound`, `data` there and back.
  Result<std::string> Echo(adapter::Outbound& outbound, const std::string& data) {
    // RunResult hands back the coroutine's result, so the references captured here stay valid for
    // the whole run.
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto method = shadowsocks::Method::New("aes-128-gcm", "inner");
      if (!method) co_return method.error();
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      // The ShadowTLS connection ends at the configured server. The destination travels inside it,
      // in the address that the Shadowsocks client sends ahead of the data.
      auto ss = std::make_shared<shadowsocks::ClientConn>(*conn, *method, echo_.addr());
      auto out = co_await tlstest::Exchange(*ss, data, data.size());
      (void)ss->Close();
      co_return out;
    });
  }
  std::string CurlAt(uint16_t port) {
    // --resolve sends foo.test to loopback while curl still asks for that name and checks the
    // certificate against it.
    auto out = Curl({"--cacert", pki_.ca.cert_path, "--resolve", "foo.test:" + std::to_string(port) + ":127.0.0.1",
                     "https://foo.test:" + std::to_string(port) + "/"});
    return out.out;
  }

  tlstest::Pki pki_;
  // Declared before `nginx_` and so destroyed after it: nginx's directory outlives the process.
  tlstest::TempDir dir_;
  proxytest::Peer nginx_;
  proxytest::EchoServer echo_;
  std::shared_ptr<DetourRouter> detour_router_ = std::make_shared<DetourRouter>(router_);
  std::shared_ptr<adapter::Inbound> ss_;
};

}  // namespace shadowtlstest
}  // namespace quorlane
