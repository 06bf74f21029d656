// Debian's nginx on a loopback port as the site a REALITY server borrows:
// TLS 1.3 with the test PKI's leaf for foo.test, HTTP/2, one short page,
// and an access log of request, User-Agent, Cookie and protocol.
#pragma once

#include <memory>
#include <string>

#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::tlstest {

inline constexpr const char* kBorrowedPage = "the borrowed site\n";

struct BorrowedSite {
  std::unique_ptr<Peer> nginx;
  uint16_t port = 0;
  std::string access_log;
};

// Empty (no process) when nginx is not installed or does not listen.
inline BorrowedSite StartBorrowedSite(const TempDir& dir, const Pki& pki) {
  BorrowedSite site;
  if (!HaveProgram("nginx")) return site;
  const std::string d = dir.path();
  const uint16_t port = proxytest::FreePort();
  site.access_log = d + "/access.log";
  dir.Write("nginx.conf",
            "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                " log_format probe '$request|$http_user_agent|$http_cookie|$server_protocol';\n"
                " access_log " + site.access_log + " probe;\n client_body_temp_path " + d +
                "/body;\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                " ssl http2;\n  ssl_protocols TLSv1.3;\n  ssl_certificate " + pki.leaf.cert_path +
                ";\n  ssl_certificate_key " + pki.leaf.key_path +
                ";\n  location / { return 200 \"the borrowed site\\n\"; }\n }\n}\n");
  site.nginx = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
  if (proxytest::WaitListening(port)) site.port = port;
  return site;
}

}  // namespace quorlane::tlstest
