// Real DNS peers on loopback for the encrypted DNS tests: unbound serving
// DNS over TLS, dnsdist's DNS-over-HTTPS listener (HTTP/2) and nginx in
// front of dnsdist's plain DNS-over-HTTP listener (HTTP/2, and HTTP/1.1
// without "h2", closing every connection after one response).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::dns::encryptedtest {

using proxytest::FreePort;
using proxytest::WaitListening;
using tlstest::Peer;
using tlstest::Pki;
using tlstest::TempDir;

inline bool Have(const char* program) { return tlstest::HaveProgram(program); }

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

// Starts unbound for every test; dnsdist and nginx only when a test asks
// for them.
class EncryptedPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"unbound", "dnsdist", "nginx"})
      if (!Have(program)) GTEST_SKIP() << program << " is installed by scripts/setup.sh";
    unbound_ = std::make_unique<Unbound>(pki_, 300);
    ASSERT_TRUE(unbound_->ready()) << "unbound did not start";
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

  Pki pki_;
  std::unique_ptr<Unbound> unbound_;
  std::unique_ptr<Dnsdist> dnsdist_;
  std::unique_ptr<Nginx> nginx_;
};

}  // namespace quorlane::dns::encryptedtest
