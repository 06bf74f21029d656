// The fingerprinted TLS client configuration: the options of the standard
// client, but the ClientHello copies a browser chosen by "fingerprint" and
// the handshake runs on the core's own TLS engine.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/common/tls/fingerprints.h"
#include "core/transport/tls/client.h"

namespace quorlane::tls {

class UTLSClientConfig final : public ECHCapableConfig {
 public:
  UTLSClientConfig(Context ctx, tlsengine::FingerprintId id, std::string server_name,
                   std::shared_ptr<const PeerPolicy> policy, std::vector<std::string> alpn,
                   STDClientConfig::Fragment fragment);

  Result<TLSConnPtr> Client(network::ConnPtr conn) override;
  std::shared_ptr<TLSClientConfig> Clone() const override;
  std::vector<uint8_t> ECHConfigList() const override;
  std::vector<std::string> NextProtos() const override;
  // Fingerprinted configurations have no OpenSSL context to lend.
  Result<SSL_CTX*> STDConfig() const override;
  std::string ServerName() const override;
  void SetECHConfigList(std::vector<uint8_t> list) override;
  // A lone "h2" becomes "h2", "http/1.1", the pair browsers offer.
  void SetNextProtos(std::vector<std::string> protos) override;
  void SetServerName(std::string name) override;
  bool SetSessionIDGenerator(SessionIDGenerator generator) override;

  // "min_version", "max_version" and "cipher_suites": they narrow what the
  // fingerprint's hello offers (0 or empty: as the browser sends it).
  struct Limits {
    uint16_t min_version = 0;
    uint16_t max_version = 0;
    std::vector<uint16_t> cipher_suites;
  };
  void SetLimits(Limits limits) { limits_ = std::move(limits); }

  const tlsengine::FingerprintId& Fingerprint() const { return id_; }

 private:
  Context ctx_;
  tlsengine::FingerprintId id_;
  STDClientConfig::Fragment fragment_;
  mutable std::mutex mu_;
  std::string server_name_;  // sent; empty with "disable_sni"
  std::shared_ptr<const PeerPolicy> policy_;
  std::vector<std::string> alpn_;
  std::vector<uint8_t> ech_config_list_;
  SessionIDGenerator session_id_generator_;
  Limits limits_;  // set while the configuration is built
};

// The shared verifier over a DER chain the engine received (leaf first).
Error VerifyDER(const PeerPolicy& policy, const std::vector<tlsengine::Bytes>& chain);

// Builds the fingerprinted client from a "tls" object whose "utls" is set.
Result<TLSClientConfigPtr> NewUTLSClient(const Context& ctx, const adapter::LoggerPtr& logger,
                                         const std::string& server_address, const option::OutboundTLSOptions& options);

}  // namespace quorlane::tls
