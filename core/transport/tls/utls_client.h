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
  using Limits = HelloLimits;
  void SetLimits(Limits limits) { limits_ = std::move(limits); }
  // The certificate offered to servers that ask (DER chain, leaf first).
  void SetClientCertificate(std::vector<tlsengine::Bytes> chain, std::shared_ptr<EVP_PKEY> key) {
    client_chain_ = std::move(chain);
    client_key_ = std::move(key);
  }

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
  std::vector<tlsengine::Bytes> client_chain_;
  std::shared_ptr<EVP_PKEY> client_key_;
};

// The shared verifier over a DER chain the engine received (leaf first).
Error VerifyDER(const PeerPolicy& policy, const std::vector<tlsengine::Bytes>& chain);
// What a connection on the core's engine needs besides its hello profile.
struct EngineClientSettings {
  std::string server_name;  // sent, unless it is an address
  std::vector<std::string> alpn;
  std::shared_ptr<const PeerPolicy> policy;
  // Not empty: the hello is encrypted to this ECHConfigList, and a server
  // that refuses it is checked for the configuration's public name.
  std::vector<uint8_t> ech_config_list;
  HelloLimits limits;
  // The certificate offered to a server that asks; empty: none.
  std::vector<tlsengine::Bytes> client_chain;
  std::shared_ptr<EVP_PKEY> client_key;
  // Edits the built ClientHello (a session ID generator's); empty: none.
  std::function<Error(tlsengine::HelloState&, tlsengine::MutableByteSpan)> seal_hello;
};
// A client connection over `conn` on the engine, checked by the shared verifier.
Result<TLSConnPtr> NewEngineConn(network::ConnPtr conn, std::shared_ptr<const tlsengine::HelloProfile> profile,
                                 EngineClientSettings settings);

// Builds the fingerprinted client from a "tls" object whose "utls" is set.
Result<TLSClientConfigPtr> NewUTLSClient(const Context& ctx, const adapter::LoggerPtr& logger,
                                         const std::string& server_address, const option::OutboundTLSOptions& options);

}  // namespace quorlane::tls
