/*
 * Builds TLS client configurations from outbound options and turns plain connections into TLS
 * ones. NewClientWithOptions picks the client kind, and NewSTDClient checks the options and fills
 * an SSL_CTX and a peer policy that connections then share. STDClientConfig::Client makes a
 * connection on OpenSSL, or on the core's own engine once an ECH list is set. Names, ALPN and the
 * ECH list can change later under a mutex, while connections already made keep the policy they
 * were given. The free ClientHandshake puts a time limit around the whole exchange.
 */
#include "core/transport/tls/client.h"

#include <openssl/err.h>

#include "core/adapter/http_start_context.h"
#include "core/common/log/logger.h"
#include "core/common/tls/fingerprints.h"
#include "core/transport/tls/ech_client.h"
#include "core/transport/tls/fragment.h"
#include "core/transport/tls/reality_client.h"
#include "core/transport/tls/settings.h"
#include "core/transport/tls/utls_client.h"

namespace quorlane::tls {

namespace {

constexpr const char* kKernelTXWarning =
    "enabling kTLS TX in current scenarios will definitely reduce performance, please checkout "
    "https://corvane.invalid/docs/tls#kernel-tx";
constexpr const char* kKernelRXWarning =
    "enabling kTLS RX will definitely reduce performance, please checkout "
    "https://corvane.invalid/docs/tls#kernel-rx";

}  // namespace

void WarnKernelTLS(const adapter::LoggerPtr& logger, bool kernel_tx, bool kernel_rx, bool ktls_compatible) {
  if (!logger) return;
  // Compatible use silences the transmit warning alone; the receive warning is logged whenever
  // `kernel_rx` is set.
  if (kernel_tx && !ktls_compatible) logger->Warn(kKernelTXWarning);
  if (kernel_rx) logger->Warn(kKernelRXWarning);
}

STDClientConfig::STDClientConfig(Context ctx, SSLCtxPtr ssl_ctx, std::string server_name,
                                 std::shared_ptr<const PeerPolicy> policy, std::vector<std::string> alpn,
                                 Fragment fragment)
    : ctx_(std::move(ctx)),
      ssl_ctx_(std::move(ssl_ctx)),
      server_name_(std::move(server_name)),
      policy_(std::move(policy)),
      alpn_(std::move(alpn)),
      fragment_(fragment) {}

// The default for configurations with nothing to do before the handshake. Client takes the
// connection, so on an error it is not given back to the caller.
network::Task<Result<TLSConnPtr>> TLSClientConfig::ClientHandshake(Context ctx, network::ConnPtr conn) {
  auto client = Client(std::move(conn));
  if (!client) co_return client.error();
  if (Error err = co_await (*client)->HandshakeContext(ctx)) co_return err;
  co_return std::move(*client);
}

Result<TLSConnPtr> STDClientConfig::Client(network::ConnPtr conn) {
  // Wraps the connection before the path is chosen, so OpenSSL and engine hellos are both split.
  // Packet fragmentation without record fragmentation adds no wrapper here.
  if (fragment_.records)
    conn = tlsfragment::NewConn(std::move(conn), ctx_, fragment_.packets, true, fragment_.fallback_delay);
  {
    std::unique_lock lock(mu_);
    // The presence of a list decides the path on each call, so a list set later affects just the
    // connections made after it.
    if (!ech_config_list_.empty()) {
      EngineClientSettings settings;
      settings.server_name = server_name_;
      settings.alpn = alpn_;
      settings.policy = policy_;
      settings.ech_config_list = ech_config_list_;
      settings.limits = limits_;
      // The settings are full copies by now, so the engine connection is built without holding up
      // other users of the configuration.
      lock.unlock();
      // The profile lives for the process; the pointer owns nothing.
      const tlsengine::HelloProfile& profile = tlsengine::StandardProfile();
      return NewEngineConn(std::move(conn), std::shared_ptr<const tlsengine::HelloProfile>(std::shared_ptr<void>(), &profile),
                           std::move(settings));
    }
  }
  SSLPtr ssl = NewSSL(ssl_ctx_.get());
  if (!ssl) return Error::New("tls: " + TakeOpenSSLError());
  SSL_set_connect_state(ssl.get());
  std::shared_ptr<const PeerPolicy> policy;
  {
    std::lock_guard lock(mu_);
    // Takes the policy under the same lock as the name, so the name sent and the name verified
    // belong together even if SetServerName runs at the same time.
    policy = policy_;
    // Names only; an address is never sent as a server name.
    if (!server_name_.empty() && !IsIPAddress(server_name_)) SSL_set_tlsext_host_name(ssl.get(), server_name_.c_str());
    if (!alpn_.empty()) {
      // OpenSSL wants the protocols as one byte string with a length before each name: "h2"
      // becomes 2, 'h', '2'.
      auto wire = EncodeALPN(alpn_);
      SSL_set_alpn_protos(ssl.get(), wire.data(), static_cast<unsigned>(wire.size()));
    }
  }
  // The SSL_CTX goes along so that it outlives the configuration if the connection does.
  return TLSConnPtr(std::make_shared<OpenSSLConn>(std::move(conn), std::move(ssl), std::move(policy), ssl_ctx_));
}

// The clone shares the SSL_CTX and the policy object but has its own mutex and fields. Changing
// its name or ALPN leaves the source alone, because setters replace the policy and never edit it.
std::shared_ptr<TLSClientConfig> STDClientConfig::Clone() const {
  std::lock_guard lock(mu_);
  auto copy = std::make_shared<STDClientConfig>(ctx_, ssl_ctx_, server_name_, policy_, alpn_, fragment_);
  copy->ech_config_list_ = ech_config_list_;
  copy->limits_ = limits_;
  return copy;
}

std::vector<std::string> STDClientConfig::NextProtos() const {
  std::lock_guard lock(mu_);
  return alpn_;
}

std::string STDClientConfig::ServerName() const {
  std::lock_guard lock(mu_);
  return server_name_;
}

void STDClientConfig::SetNextProtos(std::vector<std::string> protos) {
  std::lock_guard lock(mu_);
  alpn_ = std::move(protos);
}

void STDClientConfig::SetServerName(std::string name) {
  std::lock_guard lock(mu_);
  server_name_ = std::move(name);
  // The name verified follows the name sent.
  auto policy = std::make_shared<PeerPolicy>(*policy_);
  policy->name = server_name_;
  policy_ = std::move(policy);
}

std::vector<uint8_t> STDClientConfig::ECHConfigList() const {
  std::lock_guard lock(mu_);
  return ech_config_list_;
}

void STDClientConfig::SetECHConfigList(std::vector<uint8_t> list) {
  std::lock_guard lock(mu_);
  ech_config_list_ = std::move(list);
}

// Reality is tested before uTLS, so it wins when both are enabled; the standard client is what
// remains.
Result<TLSClientConfigPtr> NewClientWithOptions(const TLSClientBuildOptions& options) {
  const auto& tls = options.options;
  if (!tls.enabled) return TLSClientConfigPtr{};
  WarnKernelTLS(options.logger, tls.kernel_tx, tls.kernel_rx, options.ktls_compatible);
  if (tls.reality && tls.reality->enabled)
    return NewRealityClient(options.ctx, options.logger, options.server_address, tls);
  if (tls.utls && tls.utls->enabled) return NewUTLSClient(options.ctx, options.logger, options.server_address, tls);
  return NewSTDClient(options.ctx, options.logger, options.server_address, tls);
}

Result<TLSClientConfigPtr> NewSTDClient(const Context& ctx, const adapter::LoggerPtr&,
                                        const std::string& server_address, const option::OutboundTLSOptions& options) {
  // The server address stands in for a missing name. With both empty there is nothing to verify
  // against, which is accepted just for an insecure client.
  std::string server_name = options.server_name.empty() ? server_address : options.server_name;
  if (server_name.empty() && !options.insecure) return Error::New("missing server_name or insecure=true");

  SSLCtxPtr ssl_ctx = ShareCtx(SSL_CTX_new(TLS_client_method()));
  if (!ssl_ctx) return Error::New("tls: " + TakeOpenSSLError());
  // The first option treats a peer that closes the socket without a TLS close message as a normal
  // end of stream and not an error; the second refuses renegotiation.
  SSL_CTX_set_options(ssl_ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Every check goes through the shared verifier; the library only asks.
  SSL_CTX_set_verify(ssl_ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Replaces OpenSSL's own chain check, so the policy attached to the connection decides the
  // outcome.
  SSL_CTX_set_cert_verify_callback(ssl_ctx.get(), VerifyCallback, nullptr);

  auto policy = std::make_shared<PeerPolicy>();
  policy->now = TimeFuncFromContext(ctx);
  // The default pool from the context; a certificate in the options replaces it further down.
  policy->roots = adapter::RootPoolFromContext(ctx);
  policy->name = server_name;
  // With "disable_sni" just the sent name is blank. The policy keeps the real name, so the
  // certificate can still be checked against it.
  std::string sent_name = options.disable_sni ? "" : server_name;
  policy->verify_chain = !options.insecure;

  if (!options.certificate_public_key_sha256.empty()) {
    if (!options.certificate.empty() || !options.certificate_path.empty())
      return Error::New("certificate_public_key_sha256 is conflict with certificate or certificate_path");
    for (const auto& pin : options.certificate_public_key_sha256)
      policy->pins.emplace_back(pin.bytes.begin(), pin.bytes.end());
    // The pin replaces the chain unless the name must still be checked
    // because it is not sent.
    if (!options.disable_sni) policy->verify_chain = false;
  }

  ProtocolSettings settings{options.min_version,
                            options.max_version,
                            {options.cipher_suites.begin(), options.cipher_suites.end()},
                            {options.curve_preferences.begin(), options.curve_preferences.end()}};
  // Everything that alters the SSL_CTX happens in this function, before the configuration and its
  // clones start to share it.
  if (Error err = ApplyProtocolSettings(ssl_ctx.get(), settings)) return err;

  QL_ASSIGN_OR_RETURN(std::string roots, TextOrFile(options.certificate, options.certificate_path, "read certificate"));
  if (!roots.empty()) {
    StorePtr pool = NewStore();
    if (AddCertificates(pool.get(), roots) == 0) return Error::New("failed to parse certificate:\n\n" + roots);
    // The given certificates become the only roots; they are not added to the pool from the
    // context.
    policy->roots = std::move(pool);
  }

  QL_ASSIGN_OR_RETURN(
      std::string client_certificate,
      TextOrFile(options.client_certificate, options.client_certificate_path, "read client certificate"));
  QL_ASSIGN_OR_RETURN(std::string client_key,
                      TextOrFile(options.client_key, options.client_key_path, "read client key"));
  // True when exactly one of the two is empty. Both empty simply means no client certificate.
  if (client_certificate.empty() != client_key.empty())
    return Error::New("client certificate and client key must be provided together");
  if (!client_certificate.empty()) {
    auto pair = ParseKeyPair(client_certificate, client_key);
    if (!pair) return Wrap("parse client x509 key pair", pair.error());
    if (Error err = UseKeyPair(ssl_ctx.get(), *pair)) return Wrap("parse client x509 key pair", err);
  }

  STDClientConfig::Fragment fragment{options.fragment, options.record_fragment, options.fragment_fallback_delay.value};
  auto config =
      std::make_shared<STDClientConfig>(ctx, std::move(ssl_ctx), std::move(sent_name), std::move(policy),
                                        std::vector<std::string>(options.alpn.begin(), options.alpn.end()), fragment);
  if (options.ech && options.ech->enabled) {
    // ECH hellos come from the core's engine, which presents no client
    // certificate.
    if (!client_certificate.empty()) return Error::New("client certificate is not supported with ECH");
    // The engine does not read the SSL_CTX, so the version and suite limits applied above must be
    // handed over separately.
    config->SetHelloLimits(HelloLimitsOf(options.min_version, options.max_version,
                                         {options.cipher_suites.begin(), options.cipher_suites.end()}));
    return ParseECHClientConfig(ctx, std::move(config), options);
  }
  if (options.kernel_rx || options.kernel_tx) return Error::New("kTLS is only supported on Linux");
  return TLSClientConfigPtr(std::move(config));
}

// `config` is held by reference across the suspension, so the caller must keep it alive until the
// task ends.
network::Task<Result<TLSConnPtr>> ClientHandshake(Context ctx, network::ConnPtr conn, TLSClientConfig& config) {
  // The limit also covers work a configuration does in its own ClientHandshake, such as an ECH
  // fetch. If the caller's context ends sooner, that earlier end applies.
  auto [limited, cancel] = ctx.WithTimeout(kHandshakeTimeout);
  auto result = co_await config.ClientHandshake(limited, std::move(conn));
  // Releases the timeout as soon as the result is in, so it does not linger for the rest of the 15
  // seconds.
  cancel();
  co_return result;
}

}  // namespace quorlane::tls
