// The REALITY server: an inbound's TLS that answers as the site it
// borrows. Every connection is relayed to that handshake server until the
// client's ClientHello is in; nothing the handshake server sends reaches the
// client before the hello is decided. A hello whose session ID opens under
// the key agreed with our X25519 private key (with an accepted server
// name, short ID and time stamp) gets our own TLS 1.3 server and a
// throw-away Ed25519 certificate whose signature proves the key; every
// other connection stays relayed, unchanged, to its end.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/network/dialer.h"
#include "core/common/tls/reality_auth.h"
#include "core/common/tls/server.h"
#include "core/transport/tls/server.h"
#include "core/transport/tls/time_source.h"

namespace quorlane::tls {

class RealityServerConfig final : public TLSServerConfig {
 public:
  struct Settings {
    network::DialerPtr dialer;  // reaches the handshake server
    network::Socksaddr destination;
    tlsengine::reality::ServerKeys keys;
    TimeFunc now;
    std::string server_name;
    std::vector<std::string> alpn;
    std::vector<uint16_t> cipher_suites;  // TLS 1.3 suites in order; empty: the engine's
    // The throw-away certificate: an Ed25519 key and a certificate of it
    // whose last 64 bytes (its signature) each connection replaces.
    tlsengine::PrivateKey certificate_key;
    std::vector<uint8_t> certificate_template;
    std::array<uint8_t, 32> certificate_public{};
  };

  RealityServerConfig(adapter::LoggerPtr logger, Settings settings);

  // Not used by servers; refused.
  Result<TLSConnPtr> Client(network::ConnPtr conn) override;
  std::shared_ptr<TLSServerConfig> Clone() const override;
  Error Close() override { return {}; }
  std::vector<std::string> NextProtos() const override;
  Result<SSL_CTX*> STDConfig() const override;
  // A connection whose handshake is the whole REALITY exchange.
  Result<TLSConnPtr> Server(network::ConnPtr conn) override;
  std::string ServerName() const override;
  void SetNextProtos(std::vector<std::string> protos) override;
  // The accepted names stay those built from the options.
  void SetServerName(std::string name) override;
  Error Start() override { return {}; }

 private:
  std::shared_ptr<const Settings> Current() const;

  adapter::LoggerPtr logger_;
  mutable std::mutex mu_;
  std::shared_ptr<const Settings> settings_;
};

// Builds the REALITY server from a "tls" object whose "reality" is set.
Result<TLSServerConfigPtr> NewRealityServer(const Context& ctx, const adapter::LoggerPtr& logger,
                                            const option::InboundTLSOptions& options);

// A fresh Ed25519 key and a certificate of it for the settings.
Error MakeRealityCertificate(RealityServerConfig::Settings& settings);

}  // namespace quorlane::tls
