// What the remote rule-set tests share: Debian's nginx serving a directory
// over HTTP, HTTPS with HTTP/1.1 only or HTTPS with HTTP/2, its access log
// read back with the protocol of every answer, and a context with a direct
// outbound that counts its dials and a cache file.
#pragma once

#include <openssl/x509_vfy.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/common/network/tcp_conn.h"
#include "core/common/service/registry.h"
#include "core/experimental/cachefile/cache_file.h"
#include "core/log/factory.h"
#include "core/route/rule/rule_set_remote.h"
#include "tests/core/adapter/test_doubles.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/support/registry_context.h"
#include "tests/support/wait_until.h"

namespace quorlane::rule::remotetest {

using tlstest::Peer;
using tlstest::Pki;
using tlstest::TempDir;

class DirectOutbound final : public adapter::Outbound {
 public:
  std::string Type() const override { return "direct"; }
  std::string Tag() const override { return "direct"; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string, network::Socksaddr to) override {
    ++dials;
    auto conn = co_await network::DialTcp(std::move(ctx), to);
    if (!conn) co_return conn.error();
    co_return network::ConnPtr(*conn);
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("unused");
  }
  std::atomic<int> dials{0};
};

class TestRoots final : public adapter::RootPoolSource {
 public:
  explicit TestRoots(const std::string& pem) : store_(X509_STORE_new(), X509_STORE_free) {
    for (auto& cert : tls::ParseCertificates(pem)) X509_STORE_add_cert(store_.get(), cert.get());
  }
  std::shared_ptr<X509_STORE> Pool() const override { return store_; }

 private:
  std::shared_ptr<X509_STORE> store_;
};

enum class Transport { kHTTP, kHTTPS, kHTTP2 };

inline const char* TransportName(Transport t) {
  switch (t) {
    case Transport::kHTTP:
      return "HTTP";
    case Transport::kHTTPS:
      return "HTTPS";
    case Transport::kHTTP2:
      return "HTTP2";
  }
  return "";
}

// The protocol nginx logs for an answer over the transport.
inline const char* ServedProtocol(Transport t) { return t == Transport::kHTTP2 ? "HTTP/2.0" : "HTTP/1.1"; }

// nginx serving `dir`/www; with `upstream`, paths below /up/ are passed to
// that loopback port.
class Nginx {
 public:
  Nginx(const TempDir& dir, Transport transport, const Pki* pki, uint16_t upstream = 0)
      : port_(proxytest::FreePort()) {
    const std::string& d = dir.path();
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    if (transport != Transport::kHTTP)
      listen += std::string(transport == Transport::kHTTP2 ? " ssl http2" : " ssl") + ";\n  ssl_certificate " +
                pki->leaf.cert_path + ";\n  ssl_certificate_key " + pki->leaf.key_path;
    std::string locations;
    // Unbuffered, so that what the upstream sends reaches the client as it comes.
    if (upstream)
      locations = "  location /up/ { proxy_buffering off; proxy_pass http://127.0.0.1:" + std::to_string(upstream) +
                  "; }\n";
    dir.Write("nginx.conf", "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d +
                                "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\n" +
                                "http {\n log_format served '$server_protocol $status $request_uri';\n access_log " +
                                d + "/access.log served;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " +
                                d + "/proxy;\n server {\n  listen " + listen + ";\n  root " + d + "/www;\n" +
                                locations + " }\n}\n");
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    ready_ = proxytest::WaitListening(port_);
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  void Stop() { peer_.reset(); }

 private:
  uint16_t port_;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

// One line of the access log.
struct Served {
  std::string protocol;
  int status = 0;
  std::string uri;
};

inline std::vector<Served> ReadAccessLog(const std::string& path) {
  std::ifstream in(path);
  std::vector<Served> out;
  for (Served s; in >> s.protocol >> s.status >> s.uri;) out.push_back(s);
  return out;
}

// How many answers of `status` the log holds, and whether all were sent
// over `protocol`.
inline int Answers(const std::string& path, int status, const char* protocol = nullptr) {
  int n = 0;
  for (const auto& s : ReadAccessLog(path)) {
    if (s.status != status) continue;
    if (protocol && s.protocol != protocol) return -1;
    ++n;
  }
  return n;
}

// Answers() once the log holds `n` answers of `status` (or the wait runs
// out): nginx writes a request's line after its response has gone, so a
// client can hold the answer before the line is there.
inline int LoggedAnswers(const std::string& path, int n, int status, const char* protocol = nullptr) {
  int got = 0;
  testutil::WaitUntil([&] {
    got = Answers(path, status, protocol);
    return got < 0 || got >= n;
  });
  return got;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
}

struct RemoteSetup {
  testutil::RegistryContext ctx;
  std::shared_ptr<adapter::Lifecycle> cache;
  std::shared_ptr<DirectOutbound> direct = std::make_shared<DirectOutbound>();

  RemoteSetup(const std::string& cache_path, const Pki* pki) {
    auto outbounds = std::make_shared<adapter::testing::FakeOutboundManager>();
    outbounds->Add(direct);
    outbounds->SetDefault("direct");
    service::Register<adapter::OutboundManager>(ctx, outbounds);
    if (pki) service::Register<adapter::RootPoolSource>(ctx, std::make_shared<TestRoots>(pki->ca.pem.certificate));
    option::CacheFileOptions options;
    options.enabled = true;
    options.path = cache_path;
    cache = *cachefile::NewService(ctx, options);
    EXPECT_FALSE(cache->Start(adapter::StartStage::kInitialize));
  }
  ~RemoteSetup() { (void)cache->Close(); }

  std::shared_ptr<adapter::CacheFile> Cache() const { return std::dynamic_pointer_cast<adapter::CacheFile>(cache); }

  std::shared_ptr<RemoteRuleSet> Set(const std::string& url, std::chrono::nanoseconds interval = {},
                                     const std::string& tag = "r") {
    option::RuleSet options;
    options.type = option::kRuleSetTypeRemote;
    options.tag = tag;
    options.format = option::kRuleSetFormatBinary;
    options.remote_options.url = url;
    options.remote_options.update_interval = interval;
    return std::make_shared<RemoteRuleSet>(ctx, log::NewNOPFactory()->NewLogger("router"), options);
  }
};

}  // namespace quorlane::rule::remotetest
