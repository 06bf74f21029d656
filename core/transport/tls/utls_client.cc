/*
 * Builds TLS client connections whose ClientHello follows a chosen fingerprint profile, while
 * OpenSSL types carry the certificate checks. NewUTLSClient turns the options into a
 * UTLSClientConfig; its Client method copies the settings under the lock and hands them to
 * NewEngineConn, which fills the engine's config and points its verify callbacks at VerifyDER. The
 * peer policy is shared and not changed once it is in a config: a new server name swaps in a new
 * policy, and connections already made keep the one they took.
 */
#include "core/transport/tls/utls_client.h"

#include <openssl/x509.h>

#include <algorithm>

#include "core/adapter/http_start_context.h"
#include "core/transport/tls/ech_client.h"
#include "core/transport/tls/fragment.h"
#include "core/transport/tls/settings.h"
#include "core/transport/tls/utls_conn.h"

namespace quorlane::tls {

// Converts the engine's DER chain into the X509 objects VerifyPeer takes. The leaf must come
// first: it is passed on its own, and the others go in `rest`.
Error VerifyDER(const PeerPolicy& policy, const std::vector<tlsengine::Bytes>& chain) {
  if (chain.empty()) return Error::New("verify certificate: no certificate");
  std::vector<X509Ptr> parsed;
  parsed.reserve(chain.size());
  for (const auto& der : chain) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves `p` past what it parsed, so the comparison also rejects trailing bytes: a
    // 900-byte certificate in a 902-byte entry leaves `p` two short of the end.
    if (!cert || p != der.data() + der.size()) return Wrap("verify certificate", Error::New("malformed certificate"));
    parsed.push_back(std::move(cert));
  }
  STACK_OF(X509)* rest = sk_X509_new_null();
  if (!rest) return Error::New("verify certificate: out of memory");
  for (size_t i = 1; i < parsed.size(); ++i) sk_X509_push(rest, parsed[i].get());
  Error err = VerifyPeer(policy, parsed.front().get(), rest);
  sk_X509_free(rest);  // the certificates stay owned by `parsed`
  return err;
}

namespace {

// The engine's hello edit that hands the session ID to a generator.
std::function<Error(tlsengine::HelloState&, tlsengine::MutableByteSpan)> SealWithGenerator(
    SessionIDGenerator generator) {
  return [generator = std::move(generator)](tlsengine::HelloState&, tlsengine::MutableByteSpan message) -> Error {
    // Handshake header, version and random take 38 bytes, so the length byte is at 38 and the ID
    // fills 39 to 70. The message must therefore hold at least 71 bytes.
    constexpr size_t kSessionIdAt = 4 + 2 + 32;
    if (message.size() <= kSessionIdAt + 32 || message[kSessionIdAt] != 32)
      return Error::New("tls: the ClientHello has no 32-byte session ID");
    auto hello = std::as_writable_bytes(message);
    auto session_id = hello.subspan(kSessionIdAt + 1, 32);
    // `session_id` is a view into `hello`. Clearing it first means the generator sees a message
    // with a zero ID, and what it writes there lands directly in the hello.
    std::fill(session_id.begin(), session_id.end(), std::byte{0});
    return generator(hello, session_id);
  };
}

}  // namespace

UTLSClientConfig::UTLSClientConfig(Context ctx, tlsengine::FingerprintId id, std::string server_name,
                                   std::shared_ptr<const PeerPolicy> policy, std::vector<std::string> alpn,
                                   STDClientConfig::Fragment fragment)
    : ctx_(std::move(ctx)),
      id_(std::move(id)),
      fragment_(fragment),
      server_name_(std::move(server_name)),
      policy_(std::move(policy)),
      alpn_(std::move(alpn)) {}

// Takes `settings` by value and moves its parts into the engine's config. Limits of 0 or an empty
// suite list pass through unchanged and leave the profile's own offer in place.
Result<TLSConnPtr> NewEngineConn(network::ConnPtr conn, std::shared_ptr<const tlsengine::HelloProfile> profile,
                                 EngineClientSettings settings) {
  tlsengine::ClientConfig config;
  // Names only; an address is never sent as a server name.
  if (!IsIPAddress(settings.server_name)) config.server_name = std::move(settings.server_name);
  config.alpn = std::move(settings.alpn);
  config.seal_hello = std::move(settings.seal_hello);
  config.min_version = settings.limits.min_version;
  config.max_version = settings.limits.max_version;
  config.cipher_suites = std::move(settings.limits.cipher_suites);
  config.client_chain = std::move(settings.client_chain);
  config.client_key = std::move(settings.client_key);
  // The callbacks capture the shared pointer, so the policy lives as long as the connection's
  // config, even after the client config has moved to another one.
  auto policy = std::move(settings.policy);
  config.verify = [policy](const std::vector<tlsengine::Bytes>& chain) { return VerifyDER(*policy, chain); };
  if (!settings.ech_config_list.empty()) {
    config.ech_config_list = std::move(settings.ech_config_list);
    // A server that refused ECH proves only the public name, with the same
    // roots, pins and clock.
    config.verify_public_name = [policy](const std::vector<tlsengine::Bytes>& chain, const std::string& name) {
      // Other connections may share `*policy`, so the public name goes into a local copy.
      PeerPolicy outer = *policy;
      outer.name = name;
      return VerifyDER(outer, chain);
    };
  }
  return TLSConnPtr(std::make_shared<UTLSConn>(std::move(conn), std::move(profile), std::move(config)));
}

Result<TLSConnPtr> UTLSClientConfig::Client(network::ConnPtr conn) {
  // The wrapper goes beneath the TLS engine, so it sees the records the engine writes. Without
  // `records` the connection is used as given, whatever `packets` says.
  if (fragment_.records)
    conn = tlsfragment::NewConn(std::move(conn), ctx_, fragment_.packets, true, fragment_.fallback_delay);
  const tlsengine::HelloProfile& profile = tlsengine::ProfileFor(id_);
  EngineClientSettings settings;
  {
    // One lock covers all the copies, so a connection cannot pair the old server name with the new
    // policy. It is released before the connection is built.
    std::lock_guard lock(mu_);
    settings.server_name = server_name_;
    settings.alpn = alpn_;
    settings.policy = policy_;
    settings.ech_config_list = ech_config_list_;
    settings.limits = limits_;
    settings.client_chain = client_chain_;
    settings.client_key = client_key_;
    if (session_id_generator_) settings.seal_hello = SealWithGenerator(session_id_generator_);
  }
  // The profiles live for the process; the pointer owns nothing.
  std::shared_ptr<const tlsengine::HelloProfile> held(std::shared_ptr<void>(), &profile);
  return NewEngineConn(std::move(conn), std::move(held), std::move(settings));
}

// The constructor takes only part of the state, so the remaining fields are copied by hand; a new
// field must be added here or clones lose it. Sharing the policy pointer is enough, since setters
// replace the policy instead of editing it. The copy needs no lock, as nothing else can reach it
// yet.
std::shared_ptr<TLSClientConfig> UTLSClientConfig::Clone() const {
  std::lock_guard lock(mu_);
  auto copy = std::make_shared<UTLSClientConfig>(ctx_, id_, server_name_, policy_, alpn_, fragment_);
  copy->ech_config_list_ = ech_config_list_;
  copy->session_id_generator_ = session_id_generator_;
  copy->limits_ = limits_;
  copy->client_chain_ = client_chain_;
  copy->client_key_ = client_key_;
  return copy;
}

std::vector<uint8_t> UTLSClientConfig::ECHConfigList() const {
  std::lock_guard lock(mu_);
  return ech_config_list_;
}

std::vector<std::string> UTLSClientConfig::NextProtos() const {
  std::lock_guard lock(mu_);
  return alpn_;
}

Result<SSL_CTX*> UTLSClientConfig::STDConfig() const { return Error::New("unsupported usage for uTLS"); }

std::string UTLSClientConfig::ServerName() const {
  std::lock_guard lock(mu_);
  return server_name_;
}

// Affects connections made afterwards; an empty list turns ECH off for them.
void UTLSClientConfig::SetECHConfigList(std::vector<uint8_t> list) {
  std::lock_guard lock(mu_);
  ech_config_list_ = std::move(list);
}

void UTLSClientConfig::SetNextProtos(std::vector<std::string> protos) {
  // Only the exact list {"h2"} gains a fallback, becoming {"h2", "http/1.1"}; other lists are
  // stored as given.
  if (protos.size() == 1 && protos.front() == "h2") protos.emplace_back("http/1.1");
  std::lock_guard lock(mu_);
  alpn_ = std::move(protos);
}

// An empty generator removes the hook, because Client installs the hello edit only when one is
// set.
bool UTLSClientConfig::SetSessionIDGenerator(SessionIDGenerator generator) {
  std::lock_guard lock(mu_);
  session_id_generator_ = std::move(generator);
  return true;
}

void UTLSClientConfig::SetServerName(std::string name) {
  std::lock_guard lock(mu_);
  server_name_ = std::move(name);
  // The name verified follows the name sent.
  auto policy = std::make_shared<PeerPolicy>(*policy_);
  // The change is made on a fresh copy that then replaces the pointer, so connections holding the
  // old policy keep verifying the name they started with.
  policy->name = server_name_;
  policy_ = std::move(policy);
}

// Needs `options.utls` to be set, as its fingerprint is read without a test. Conflicting options
// are refused with an error, and the config is returned only after they have all been checked.
Result<TLSClientConfigPtr> NewUTLSClient(const Context& ctx, const adapter::LoggerPtr&,
                                         const std::string& server_address, const option::OutboundTLSOptions& options) {
  const bool reality = options.reality && options.reality->enabled;
  std::string server_name = options.server_name.empty() ? server_address : options.server_name;
  // With no server_name the address stands in for it, so this fires only when both are empty and
  // verification is on.
  if (server_name.empty() && !options.insecure) return Error::New("missing server_name or insecure=true");

  auto policy = std::make_shared<PeerPolicy>();
  policy->now = TimeFuncFromContext(ctx);
  policy->roots = adapter::RootPoolFromContext(ctx);
  policy->name = server_name;
  policy->verify_chain = !options.insecure;
  // The name sent and the name verified are kept apart: when disable_sni clears `sent_name`,
  // `policy->name` still holds the host to check.
  std::string sent_name = server_name;
  if (!options.insecure && options.disable_sni) {
    if (reality) return Error::New("disable_sni is unsupported in reality");
    sent_name.clear();
  }

  if (!options.certificate_public_key_sha256.empty()) {
    if (!options.certificate.empty() || !options.certificate_path.empty())
      return Error::New("certificate_public_key_sha256 is conflict with certificate or certificate_path");
    for (const auto& pin : options.certificate_public_key_sha256)
      policy->pins.emplace_back(pin.bytes.begin(), pin.bytes.end());
    if (!options.disable_sni) policy->verify_chain = false;
  }

  // Versions and suites are checked with the standard client's messages;
  // set, they narrow what the fingerprint's hello offers. Its groups stay
  // the browser's.
  UTLSClientConfig::Limits limits;
  {
    // The probe exists only to run the checks and is dropped at the end of this block. It must
    // accept the settings before HelloLimitsOf, which does not check its input.
    SSLCtxPtr probe = ShareCtx(SSL_CTX_new(TLS_client_method()));
    if (!probe) return Error::New("tls: " + TakeOpenSSLError());
    ProtocolSettings settings{
        options.min_version, options.max_version, {options.cipher_suites.begin(), options.cipher_suites.end()}, {}};
    if (Error err = ApplyProtocolSettings(probe.get(), settings)) return err;
    limits = HelloLimitsOf(options.min_version, options.max_version,
                           {options.cipher_suites.begin(), options.cipher_suites.end()});
  }

  QL_ASSIGN_OR_RETURN(std::string roots, TextOrFile(options.certificate, options.certificate_path, "read certificate"));
  if (!roots.empty()) {
    StorePtr pool = NewStore();
    // A text that yields no certificate is an error, so a bad setting does not fall back to the
    // context's roots. A good one replaces those roots instead of adding to them.
    if (AddCertificates(pool.get(), roots) == 0) return Error::New("failed to parse certificate:\n\n" + roots);
    policy->roots = std::move(pool);
  }

  QL_ASSIGN_OR_RETURN(
      std::string client_certificate,
      TextOrFile(options.client_certificate, options.client_certificate_path, "read client certificate"));
  QL_ASSIGN_OR_RETURN(std::string client_key,
                      TextOrFile(options.client_key, options.client_key_path, "read client key"));
  // True when exactly one of the two is present; with both empty the client simply has no
  // certificate.
  if (client_certificate.empty() != client_key.empty())
    return Error::New("client certificate and client key must be provided together");
  std::vector<tlsengine::Bytes> client_chain;
  std::shared_ptr<EVP_PKEY> client_pkey;
  if (!client_certificate.empty()) {
    auto pair = ParseKeyPair(client_certificate, client_key);
    if (!pair) return Wrap("parse client x509 key pair", pair.error());
    for (const auto& cert : pair->chain) {
      unsigned char* der = nullptr;
      // Given a null pointer, i2d_X509 allocates the buffer itself, so the bytes are copied out
      // and the buffer is released with OPENSSL_free.
      const int n = i2d_X509(cert.get(), &der);
      if (n <= 0) return Wrap("parse client x509 key pair", Error::New("certificate does not encode"));
      client_chain.emplace_back(der, der + n);
      OPENSSL_free(der);
    }
    // Ownership passes from the parsed pair to a shared pointer, so clones and connections can
    // hold the same key and the last one frees it.
    client_pkey = std::shared_ptr<EVP_PKEY>(pair->key.release(), EVP_PKEY_free);
  }

  QL_ASSIGN_OR_RETURN(tlsengine::FingerprintId id, tlsengine::LookupFingerprint(options.utls->fingerprint));
  STDClientConfig::Fragment fragment{options.fragment, options.record_fragment, options.fragment_fallback_delay.value};
  auto config =
      std::make_shared<UTLSClientConfig>(ctx, std::move(id), std::move(sent_name), std::move(policy),
                                         std::vector<std::string>(options.alpn.begin(), options.alpn.end()), fragment);
  // Limits and client certificate are set before the ECH branch, which moves `config` away.
  config->SetLimits(std::move(limits));
  config->SetClientCertificate(std::move(client_chain), std::move(client_pkey));
  if (options.ech && options.ech->enabled) {
    if (reality) return Error::New("Reality is conflict with ECH");
    return ParseECHClientConfig(ctx, std::move(config), options);
  }
  if ((options.kernel_rx || options.kernel_tx) && !reality) return Error::New("kTLS is only supported on Linux");
  return TLSClientConfigPtr(std::move(config));
}

}  // namespace quorlane::tls
