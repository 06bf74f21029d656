// What the tunnel benchmarks prepare alike: temporary files named after
// the program and its process, v2ray started on a configuration written to
// one, and a certificate for "bench.test" (and 127.0.0.1) with its key.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/peers.h"
#include "core/transport/tls/certificate_gen.h"

namespace bench {

// Writes `text` to /tmp/PROGRAM-PID-NAME; returns the path.
inline std::string WriteTempFile(const std::string& program, const std::string& name, const std::string& text) {
  std::string path = "/tmp/" + program + "-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path) << text;
  return path;
}

// v2ray on `config`, once every port of `ports` listens; -1 if it did not start.
inline pid_t StartV2RayOn(const std::string& program, const nlohmann::json& config, const std::string& name,
                          const std::vector<uint16_t>& ports) {
  std::string path = WriteTempFile(program, name, config.dump());
  pid_t pid = Spawn({"v2ray", "-config", path});
  for (uint16_t port : ports)
    if (pid > 0 && !WaitListening(port)) {
      Stop(pid);
      pid = -1;
    }
  unlink(path.c_str());
  return pid;
}

struct BenchCertificate {
  std::string certificate;  // PEM
  std::string cert_path, key_path;
  void Remove() const {
    unlink(cert_path.c_str());
    unlink(key_path.c_str());
  }
};

// Issued for a day, written to temporary files; none (and a message) on failure.
inline std::optional<BenchCertificate> IssueBenchCertificate(const std::string& program) {
  quorlane::tls::IssueRequest request;
  request.common_name = "bench.test";
  request.dns_names = {"bench.test"};
  request.ip_addresses = {"127.0.0.1"};
  request.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  request.not_after = std::chrono::system_clock::now() + std::chrono::hours(24);
  auto pem = quorlane::tls::IssueCertificate(request);
  if (!pem) {
    std::fprintf(stderr, "certificate: %s\n", pem.error().Text().c_str());
    return std::nullopt;
  }
  return BenchCertificate{pem->certificate, WriteTempFile(program, "cert.pem", pem->certificate),
                          WriteTempFile(program, "key.pem", pem->key)};
}

}  // namespace bench
