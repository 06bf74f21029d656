// Fixtures for the QUIC layer's tests: loopback UDP endpoints on one I/O
// thread, the test PKI's leaf as server certificate and a client that
// trusts its CA.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>

#include "core/transport/quic/endpoint.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/support/free_port.h"

namespace quorlane::quictest {

namespace asio = boost::asio;

inline network::PacketConnPtr LoopbackUdp(nettest::IoThread& io, uint16_t port = 0) {
  asio::ip::udp::socket s(io.io());
  s.open(asio::ip::udp::v4());
  s.bind({asio::ip::make_address("127.0.0.1"), port});
  return network::UdpPacketConn::Make(std::move(s));
}

inline std::shared_ptr<const tls::PeerPolicy> TrustCA(const tlstest::Pki& pki, std::string name,
                                                       std::vector<std::vector<uint8_t>> pins = {}) {
  auto policy = std::make_shared<tls::PeerPolicy>();
  policy->roots = tls::NewStore();
  tls::AddCertificates(policy->roots.get(), pki.ca.pem.certificate);
  policy->name = std::move(name);
  policy->pins = std::move(pins);
  return policy;
}

inline quic::ServerTLS ServerWith(const tlstest::Issued& cert, std::vector<std::string> alpn, bool early = false) {
  quic::ServerTLS tls;
  tls.credentials = *quic::ServerCredentials::Load(cert.cert_path, cert.key_path);
  tls.alpn = std::move(alpn);
  tls.early_data = early;
  return tls;
}

inline quic::ClientTLS ClientFor(const tlstest::Pki& pki, std::vector<std::string> alpn, std::string name = "foo.test") {
  quic::ClientTLS tls;
  tls.server_name = name;
  tls.alpn = std::move(alpn);
  tls.policy = TrustCA(pki, name);
  return tls;
}

inline Context Within(std::chrono::seconds s) { return Context::Background().WithTimeout(s).first; }

// Reads until the end of the stream (bounded by the stream's deadline).
inline network::Task<Result<std::string>> ReadAll(network::Conn& conn, size_t limit = 64 << 20) {
  std::string out;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return out;
      co_return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (out.size() > limit) co_return Error::New("too much");
  }
}

// An echo server: every stream's bytes come back, then its end.
inline network::Task<void> EchoStreams(quic::ConnectionPtr conn) {
  for (;;) {
    auto s = co_await conn->AcceptStream(Context::Background());
    if (!s) co_return;
    network::SpawnConnectionTask(conn->GetExecutor(), [](quic::StreamPtr s) -> network::Task<void> {
      std::vector<std::byte> buf(16384);
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n) break;
        if (co_await s->Write(std::span(buf).first(*n))) break;
      }
      (void)s->Close();
    }(*s));
  }
}

// EchoStreams on every connection `endpoint` accepts, until it closes.
inline network::Task<void> EchoConnections(quic::EndpointPtr endpoint) {
  for (;;) {
    auto c = co_await endpoint->Accept(Context::Background());
    if (!c) co_return;
    network::SpawnConnectionTask(endpoint->GetExecutor(), EchoStreams(*c));
  }
}

inline uint16_t FreeUdpPort() { return testutil::FreePort(); }

}  // namespace quorlane::quictest
