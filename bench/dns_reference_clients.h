// Reference load for the encrypted DNS peers, where dnsperf (2.11) stalls
// at one query in flight over TCP: a small DNS-over-TLS client of the
// bench's own that keeps `in_flight` framed queries outstanding on one
// connection, and Debian's h2load posting DNS-over-HTTPS queries with as
// many HTTP/2 streams open.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bench/dns_peers.h"

namespace dnsbench {

// Answers per second over DNS over TLS to 127.0.0.1:`port`; 0 on failure.
inline double DotRate(uint16_t port, const std::vector<uint8_t>& query, int in_flight, int seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  double rate = 0;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && SSL_set_fd(ssl, fd) == 1 &&
      SSL_connect(ssl) == 1) {
    std::string framed{char(query.size() >> 8), char(query.size() & 0xff)};
    framed.append(query.begin(), query.end());
    std::string out;
    for (int i = 0; i < in_flight; ++i) out += framed;
    std::vector<uint8_t> in;
    std::vector<uint8_t> chunk(65536);
    long answered = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (!out.empty()) {
        if (SSL_write(ssl, out.data(), int(out.size())) <= 0) break;
        out.clear();
      }
      const int n = SSL_read(ssl, chunk.data(), int(chunk.size()));
      if (n <= 0) break;
      in.insert(in.end(), chunk.begin(), chunk.begin() + n);
      size_t at = 0;
      // Each whole answer read sends the next query.
      while (in.size() - at >= 2 && in.size() - at >= 2 + size_t(in[at] << 8 | in[at + 1])) {
        at += 2 + size_t(in[at] << 8 | in[at + 1]);
        ++answered;
        out += framed;
      }
      in.erase(in.begin(), in.begin() + long(at));
    }
    rate = double(answered) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return rate;
}

// Answers per second from h2load posting `query` to
// https://127.0.0.1:`port`/dns-query on one connection with `in_flight`
// streams open; 0 on failure.
inline double DohRate(uint16_t port, const std::vector<uint8_t>& query, const std::string& body_file, int in_flight,
                      int seconds) {
  std::ofstream(body_file, std::ios::binary).write(reinterpret_cast<const char*>(query.data()), long(query.size()));
  const std::string cmd = "h2load -c 1 -t 1 -m " + std::to_string(in_flight) + " -D " + std::to_string(seconds) +
                          " -d " + body_file + " -H 'content-type: application/dns-message'" +
                          " -H 'accept: application/dns-message' https://127.0.0.1:" + std::to_string(port) +
                          "/dns-query 2>&1";
  const std::string out = Output(cmd);
  std::smatch done, took;
  // Only answered requests count: "status codes: N 2xx".
  if (std::regex_search(out, done, std::regex("status codes: ([0-9]+) 2xx")) &&
      std::regex_search(out, took, std::regex("finished in ([0-9.]+)s")) && std::stod(took[1]) > 0)
    return std::stod(done[1]) / std::stod(took[1]);
  std::fprintf(stderr, "%s", out.c_str());
  return 0;
}

}  // namespace dnsbench
