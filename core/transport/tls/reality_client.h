// The REALITY client: a fingerprinted TLS 1.3 client whose session ID
// carries a block sealed with a key agreed with the server's X25519 public
// key. A server that opens it answers with a throw-away Ed25519
// certificate whose signature is an HMAC under that key, and the
// connection carries the proxy protocol; a genuine certificate means the
// server relayed us to the site it borrows, so one browser-like request
// goes out on that connection and the handshake reports failure.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/tls/reality_auth.h"
#include "core/transport/tls/utls_client.h"

namespace quorlane::tls {

class RealityClientConfig final : public TLSClientConfig {
 public:
  // `fallback_policy` checks a certificate that is no proof: the system's
  // roots and the server name.
  RealityClientConfig(Context ctx, std::shared_ptr<UTLSClientConfig> utls, tlsengine::reality::Key public_key,
                      tlsengine::reality::ShortId short_id, PeerPolicy fallback_policy);

  // A connection whose handshake is the whole REALITY exchange.
  Result<TLSConnPtr> Client(network::ConnPtr conn) override;
  std::shared_ptr<TLSClientConfig> Clone() const override;
  std::vector<std::string> NextProtos() const override { return utls_->NextProtos(); }
  Result<SSL_CTX*> STDConfig() const override;
  std::string ServerName() const override { return utls_->ServerName(); }
  void SetNextProtos(std::vector<std::string> protos) override { utls_->SetNextProtos(std::move(protos)); }
  void SetServerName(std::string name) override { utls_->SetServerName(std::move(name)); }

 private:
  Context ctx_;
  std::shared_ptr<UTLSClientConfig> utls_;
  // The fingerprint's hello without the hybrid post-quantum group, whose
  // share a REALITY server does not read.
  std::shared_ptr<const tlsengine::HelloProfile> profile_;
  tlsengine::reality::Key public_key_;
  tlsengine::reality::ShortId short_id_;
  PeerPolicy fallback_policy_;
};

// Builds the REALITY client from a "tls" object whose "reality" is set.
Result<TLSClientConfigPtr> NewRealityClient(const Context& ctx, const adapter::LoggerPtr& logger,
                                            const std::string& server_address,
                                            const option::OutboundTLSOptions& options);

// The browser-like request sent on a connection that met a genuine
// certificate: GET / with the fingerprint's client as User-Agent and a
// padding cookie, over HTTP/2; the response is read and dropped, and the
// connection closed.
network::Task<void> RealityClientFallback(TLSConnPtr conn, std::string server_name, std::string user_agent);

}  // namespace quorlane::tls
