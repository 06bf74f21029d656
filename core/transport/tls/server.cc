/*
 * Runs the standard TLS server on OpenSSL and lets its certificate, ALPN, client trust and ECH
 * keys change while it serves. Settings describe a configuration; BuildGeneration turns them into
 * an immutable Generation, and Publish puts that in force under the lock in Shared. A connection
 * starts with the current generation, and ClientHelloCallback moves it to a newer one published
 * before its hello came. File changes reach Publish through the watcher that Start creates and
 * CertificateUpdated. NewServerWithOptions chooses between this server and the REALITY one, and
 * NewSTDServer checks the options and loads the files.
 */
#include "core/transport/tls/server.h"

#include <openssl/err.h>

#include "core/common/log/logger.h"
#include "core/common/tls/key_share.h"
#include "core/common/tls/suite.h"
#include "core/transport/tls/certificate_gen.h"
#include "core/transport/tls/client.h"
#include "core/transport/tls/ech.h"
#include "core/transport/tls/ech_server_conn.h"
#include "core/transport/tls/reality_server.h"
#include "core/transport/tls/settings.h"

namespace quorlane::tls {

using option::ClientAuthType;

// The complete input of BuildGeneration; a change is made on a copy and published whole.
// NewSTDServer leaves pair null when it sets self_signed, since certificates are then made during
// the handshake.
struct STDServerConfig::Settings {
  ProtocolSettings protocol;
  std::string server_name;
  std::vector<std::string> alpn;
  ClientAuthType mode = ClientAuthType::kNo;
  StorePtr client_roots;                          // verifying modes
  std::vector<std::vector<uint8_t>> client_pins;  // relaxed modes with pins
  bool self_signed = false;
  std::shared_ptr<const KeyPair> pair;
  TimeFunc now;
  // The texts as last read and the files they come from.
  std::string certificate;
  std::string key;
  std::string certificate_path;
  std::string key_path;
  std::vector<std::string> client_certificate_paths;
  // Encrypted Client Hello keys (null: none) and the file they come from.
  std::shared_ptr<const tlsengine::EchServerKeySet> ech;
  std::string ech_key_path;
};

// Constant once published, so connections read it without a lock. Shared owns the current
// generation, so the pointer back is weak; a strong one would form a cycle and keep both alive.
struct STDServerConfig::Generation {
  SSLCtxPtr ctx;
  Settings settings;
  std::vector<uint8_t> alpn_wire;
  std::shared_ptr<const PeerPolicy> client_policy;  // null: any client certificate passes
  int verify_mode = SSL_VERIFY_NONE;
  // What the engine server answers a hello with ECH with; null without keys.
  std::shared_ptr<const tlsengine::ServerConfig> ech_engine;
  std::weak_ptr<Shared> shared;
};

// settings may run ahead of current: CertificateUpdated stores a newly read certificate or key
// text here even when no generation can be built from it yet.
struct STDServerConfig::Shared {
  mutable std::shared_mutex mu;
  std::shared_ptr<const Generation> current;
  Settings settings;
};

namespace {

int GenerationIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Gives null for a context that BuildGeneration did not tag, so callers test it. The pointer is
// borrowed: the context does not keep the generation alive.
const STDServerConfig::Generation* GenerationOf(SSL_CTX* ctx) {
  return static_cast<const STDServerConfig::Generation*>(SSL_CTX_get_ex_data(ctx, GenerationIndex()));
}

// SSL_VERIFY_PEER alone asks for a certificate but lets a client without one through; the second
// flag makes its absence fail the handshake. Whether a given certificate is good is left to the
// client policy, which is why kRequest and kVerifyIfGiven share a mode.
int VerifyMode(ClientAuthType mode) {
  switch (mode) {
    case ClientAuthType::kNo:
      return SSL_VERIFY_NONE;
    case ClientAuthType::kRequest:
    case ClientAuthType::kVerifyIfGiven:
      return SSL_VERIFY_PEER;
    case ClientAuthType::kRequireAny:
    case ClientAuthType::kRequireAndVerify:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  return SSL_VERIFY_NONE;
}

// A new handshake takes the generation in force when its ClientHello comes.
int ClientHelloCallback(SSL* ssl, int*, void*) {
  OpenSSLConn* conn = OpenSSLConn::FromSSL(ssl);
  const auto* generation = GenerationOf(SSL_get_SSL_CTX(ssl));
  if (!conn || !generation) return SSL_CLIENT_HELLO_SUCCESS;
  // An expired Shared means the configuration is gone; the connection then goes on with the
  // generation it was made from.
  auto shared = generation->shared.lock();
  if (!shared) return SSL_CLIENT_HELLO_SUCCESS;
  std::shared_ptr<const STDServerConfig::Generation> current;
  {
    std::shared_lock lock(shared->mu);
    current = shared->current;
  }
  if (current && current.get() != generation) {
    // Replacing the context brings in its certificate and ex data, so the ALPN callback, which
    // runs later, finds the new generation. The verify mode was copied into the SSL at creation
    // and needs its own update, and the policy is handed to the connection separately.
    SSL_set_SSL_CTX(ssl, current->ctx.get());
    SSL_set_verify(ssl, current->verify_mode, nullptr);
    conn->SetPolicy(current->client_policy, current);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned in_len,
               void*) {
  const auto* generation = GenerationOf(SSL_get_SSL_CTX(ssl));
  if (!generation || generation->alpn_wire.empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* selected = nullptr;
  // Our list comes first, so our order wins: with h2, http/1.1 here and http/1.1, h2 offered, h2
  // is chosen. No overlap gives NOACK, which continues the handshake without ALPN rather than
  // ending it.
  if (SSL_select_next_proto(&selected, out_len, generation->alpn_wire.data(),
                            static_cast<unsigned>(generation->alpn_wire.size()), in, in_len) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Returning 0 ends the handshake with an error, which is the outcome when no connection is
// attached to the SSL.
int SelfSignedCertificate(SSL* ssl, void*) {
  OpenSSLConn* conn = OpenSSLConn::FromSSL(ssl);
  return conn ? conn->ProvideCertificate() : 0;
}

// The same certificate and key for the engine server.
tlsengine::ServerCredential EngineCredential(const KeyPair& pair) {
  tlsengine::ServerCredential credential;
  for (const auto& cert : pair.chain) credential.chain.push_back(CertificateDER(cert.get()));
  // The adopted key gets a reference of its own, so the pair and the engine credential can be
  // destroyed in either order.
  EVP_PKEY_up_ref(pair.key.get());
  credential.key = tlsengine::AdoptKey(pair.key.get());
  return credential;
}

// The engine server of ECH hellos: the generation's certificate (or one
// made for each inner name), ALPN, TLS 1.3 suites, groups and keys.
std::shared_ptr<const tlsengine::ServerConfig> BuildECHEngine(const STDServerConfig::Settings& settings) {
  auto engine = std::make_shared<tlsengine::ServerConfig>();
  engine->ech = settings.ech;
  engine->alpn = settings.alpn;
  // Names outside the three TLS 1.3 suites are left out without an error, as they still apply to
  // the OpenSSL side. The configured order is kept.
  for (const auto& name : settings.protocol.cipher_suites) {
    for (uint16_t id : {tlsengine::kTlsAes128GcmSha256, tlsengine::kTlsAes256GcmSha384,
                        tlsengine::kTlsChaCha20Poly1305Sha256}) {
      if (name == tlsengine::FindSuite(id)->name) engine->cipher_suites.push_back(id);
    }
  }
  for (auto curve : settings.protocol.curves) {
    const auto group = static_cast<uint16_t>(curve);
    if (tlsengine::SupportedGroup(group)) engine->groups.push_back(group);
  }
  if (settings.pair) engine->credential = EngineCredential(*settings.pair);
  if (settings.self_signed) {
    engine->on_client_hello = [now = settings.now](const tlsengine::ClientHelloView& hello,
                                                   tlsengine::ServerCredential& credential) -> Error {
      auto pair = GenerateKeyPair(nullptr, nullptr, now, hello.server_name);
      if (!pair) return pair.error();
      credential = EngineCredential(*pair);
      return {};
    };
  }
  return engine;
}

// An OpenSSL server connection of `generation` over `conn`.
Result<TLSConnPtr> OpenSSLServer(const std::shared_ptr<const STDServerConfig::Generation>& generation,
                                 network::ConnPtr conn) {
  SSLPtr ssl = NewSSL(generation->ctx.get());
  if (!ssl) return Error::New("tls: " + TakeOpenSSLError());
  SSL_set_accept_state(ssl.get());
  auto tls = std::make_shared<OpenSSLConn>(std::move(conn), std::move(ssl), generation->client_policy, generation);
  if (generation->settings.self_signed) {
    tls->SetCertificateMaker([now = generation->settings.now](const std::string& name) {
      return GenerateKeyPair(nullptr, nullptr, now, name);
    });
  }
  return TLSConnPtr(std::move(tls));
}

// Builds from the settings without touching what is in force, so a failure at some step leaves the
// server as it was. The weak pointer is only stored, for ClientHelloCallback.
Result<std::shared_ptr<const STDServerConfig::Generation>> BuildGeneration(
    const STDServerConfig::Settings& settings, std::weak_ptr<STDServerConfig::Shared> shared) {
  auto generation = std::make_shared<STDServerConfig::Generation>();
  generation->settings = settings;
  generation->shared = std::move(shared);
  generation->alpn_wire = EncodeALPN(settings.alpn);
  SSLCtxPtr ctx = ShareCtx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error::New("tls: " + TakeOpenSSLError());
  // The first option treats a peer that drops the connection without close_notify as an ordinary
  // end of stream; the second refuses renegotiation in TLS 1.2 and earlier.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  static const unsigned char kSessionContext[] = "quorlane";
  // OpenSSL refuses to resume a session when client certificates are requested and no session
  // context is set. The - 1 leaves out the terminating zero.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  // One resumption ticket per TLS 1.3 handshake (the library's default is
  // two): a client resumes one connection at a time, and each ticket costs
  // the server a seal and a record.
  SSL_CTX_set_num_tickets(ctx.get(), 1);
  if (Error err = ApplyProtocolSettings(ctx.get(), settings.protocol)) return err;
  if (settings.pair) {
    if (Error err = UseKeyPair(ctx.get(), *settings.pair)) return err;
  }
  if (settings.self_signed) SSL_CTX_set_cert_cb(ctx.get(), SelfSignedCertificate, nullptr);

  generation->verify_mode = VerifyMode(settings.mode);
  SSL_CTX_set_verify(ctx.get(), generation->verify_mode, nullptr);
  // Replaces OpenSSL's built-in chain check, so the decision about a client certificate rests with
  // VerifyCallback; the verify mode above controls whether one is asked for and required.
  SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyCallback, nullptr);
  // Roots win over pins. The pin policy turns chain checking off, since there is no root to check
  // against; with neither, client_policy stays null.
  if (settings.client_roots) {
    auto policy = std::make_shared<PeerPolicy>();
    policy->roots = settings.client_roots;
    policy->client = true;
    policy->now = settings.now;
    generation->client_policy = std::move(policy);
  } else if (!settings.client_pins.empty()) {
    auto policy = std::make_shared<PeerPolicy>();
    policy->verify_chain = false;
    policy->pins = settings.client_pins;
    generation->client_policy = std::move(policy);
  }
  SSL_CTX_set_client_hello_cb(ctx.get(), ClientHelloCallback, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectALPN, nullptr);
  // Has to be set before the context serves a connection, as the hello and ALPN callbacks find
  // their settings through it. The pointer is bare because generation owns ctx, and owning it in
  // return would be a cycle.
  SSL_CTX_set_ex_data(ctx.get(), GenerationIndex(), generation.get());
  generation->ctx = std::move(ctx);
  if (settings.ech) generation->ech_engine = BuildECHEngine(settings);
  return std::shared_ptr<const STDServerConfig::Generation>(std::move(generation));
}

// The client trust of the verifying modes from files, skipping (and
// logging) the files that fail; null when none gave a certificate.
StorePtr ReloadClientRoots(const std::vector<std::string>& paths, const adapter::LoggerPtr& logger) {
  // Reads the whole list of files and not just the changed one, because the store is rebuilt from
  // nothing. The certificates of a file that fails are absent from the new store.
  StorePtr pool = NewStore();
  size_t added = 0;
  for (const auto& path : paths) {
    auto content = ReadFile(path);
    if (!content) {
      if (logger) logger->Error(Wrap("reload certificate from " + path, content.error()));
      continue;
    }
    size_t n = AddCertificates(pool.get(), *content);
    if (n == 0 && logger) logger->Error("invalid client certificate file: " + path);
    added += n;
  }
  return added ? pool : nullptr;
}

}  // namespace

STDServerConfig::STDServerConfig(adapter::LoggerPtr logger, Settings settings)
    : logger_(std::move(logger)), shared_(std::make_shared<Shared>()) {
  shared_->settings = std::move(settings);
}

// The constructor leaves current null, so Publish has to succeed before the object is handed out:
// Server and the getters dereference the generation unchecked.
Result<std::shared_ptr<STDServerConfig>> STDServerConfig::Make(adapter::LoggerPtr logger, Settings settings) {
  auto config = std::make_shared<STDServerConfig>(std::move(logger), settings);
  if (Error err = config->Publish(std::move(settings))) return err;
  return config;
}

// The watcher's callback holds a bare this, so the watcher is closed before the members go.
STDServerConfig::~STDServerConfig() {
  if (watcher_) (void)watcher_->Close();
}

std::shared_ptr<const STDServerConfig::Generation> STDServerConfig::Current() const {
  std::shared_lock lock(shared_->mu);
  return shared_->current;
}

// The generation is built before the lock is taken, so handshakes are held up only for the swap.
// On error nothing has changed. An old generation lives on while connections hold it.
Error STDServerConfig::Publish(Settings settings) {
  auto generation = BuildGeneration(settings, shared_);
  if (!generation) return generation.error();
  std::unique_lock lock(shared_->mu);
  shared_->settings = std::move(settings);
  shared_->current = std::move(*generation);
  return {};
}

Result<TLSConnPtr> STDServerConfig::Server(network::ConnPtr conn) {
  auto generation = Current();
  if (!generation->ech_engine) return OpenSSLServer(generation, std::move(conn));
  // Taken out first: the lambda's capture empties generation, and arguments are evaluated in no
  // fixed order, so reading ech_engine inside the call could meet a null pointer.
  auto engine = generation->ech_engine;
  return NewECHServerConn(
      std::move(conn), std::move(engine),
      [generation = std::move(generation)](network::ConnPtr replayed) {
        return OpenSSLServer(generation, std::move(replayed));
      },
      logger_);
}

Result<TLSConnPtr> STDServerConfig::Client(network::ConnPtr conn) {
  auto generation = Current();
  option::OutboundTLSOptions options;
  options.enabled = true;
  options.server_name = generation->settings.server_name;
  options.insecure = options.server_name.empty();
  options.alpn = generation->settings.alpn;
  options.min_version = generation->settings.protocol.min_version;
  options.max_version = generation->settings.protocol.max_version;
  options.cipher_suites = generation->settings.protocol.cipher_suites;
  options.curve_preferences = generation->settings.protocol.curves;
  auto client = NewSTDClient(Context::Background(), nullptr, "", options);
  if (!client) return client.error();
  return (*client)->Client(std::move(conn));
}

std::shared_ptr<TLSServerConfig> STDServerConfig::Clone() const {
  auto generation = Current();
  Settings settings = generation->settings;
  // With the paths cleared, Start on the copy finds nothing to watch: it keeps the certificate,
  // trust and keys in force now and does not follow later file changes.
  settings.certificate_path.clear();
  settings.key_path.clear();
  settings.client_certificate_paths.clear();
  settings.ech_key_path.clear();
  auto copy = Make(nullptr, std::move(settings));
  // Building again from settings that built once does not fail.
  return copy ? std::shared_ptr<TLSServerConfig>(*copy) : nullptr;
}

Error STDServerConfig::Start() {
  const Settings& s = shared_->settings;
  std::vector<std::string> paths;
  if (!s.certificate_path.empty()) paths.push_back(s.certificate_path);
  if (!s.key_path.empty()) paths.push_back(s.key_path);
  if (!s.ech_key_path.empty()) paths.push_back(s.ech_key_path);
  for (const auto& path : s.client_certificate_paths) paths.push_back(path);
  if (paths.empty()) return {};
  watcher_ = std::make_unique<filewatch::Watcher>(
      paths,
      [this](const std::string& path) {
        if (Error err = CertificateUpdated(path); err && logger_) logger_->Error(Wrap("reload certificate", err));
      },
      logger_);
  // A failed watcher is not a failed start: the server goes on with what was loaded, only without
  // reloading, and Close then finds no watcher.
  if (Error err = watcher_->Start()) {
    watcher_.reset();
    if (logger_) logger_->Warn(Wrap("file watcher failed to start", err));
  }
  return {};
}

Error STDServerConfig::Close() {
  if (watcher_) return watcher_->Close();
  return {};
}

std::vector<std::string> STDServerConfig::NextProtos() const { return Current()->settings.alpn; }

Result<SSL_CTX*> STDServerConfig::STDConfig() const { return Current()->ctx.get(); }

std::string STDServerConfig::ServerName() const { return Current()->settings.server_name; }

void STDServerConfig::SetNextProtos(std::vector<std::string> protos) {
  Settings settings = Current()->settings;
  settings.alpn = std::move(protos);
  (void)Publish(std::move(settings));  // on failure the current settings stay
}

void STDServerConfig::SetServerName(std::string name) {
  Settings settings = Current()->settings;
  settings.server_name = std::move(name);
  (void)Publish(std::move(settings));  // on failure the current settings stay
}

Error STDServerConfig::CertificateUpdated(const std::string& path) {
  // Works on a copy of the stored settings rather than on the generation's, because a certificate
  // or key text waiting for its other half is found only there.
  Settings settings;
  {
    std::shared_lock lock(shared_->mu);
    settings = shared_->settings;
  }
  if (path == settings.certificate_path || path == settings.key_path) {
    const bool is_certificate = path == settings.certificate_path;
    auto content = ReadFile(path);
    if (!content)
      return Wrap((is_certificate ? "reload certificate from " : "reload key from ") + path, content.error());
    {
      // The text is kept even when the pair does not match yet, so the
      // other half written a moment later completes it.
      std::unique_lock lock(shared_->mu);
      (is_certificate ? shared_->settings.certificate : shared_->settings.key) = *content;
    }
    (is_certificate ? settings.certificate : settings.key) = std::move(*content);
    // While only one file has been replaced this fails and the old generation stays. Say the
    // certificate is rewritten first: its event stores the new text and stops here, then the key's
    // event pairs the new key with that stored text and publishes.
    auto pair = ParseKeyPair(settings.certificate, settings.key);
    if (!pair) return Wrap("reload key pair", pair.error());
    settings.pair = std::make_shared<KeyPair>(std::move(*pair));
    if (Error err = Publish(std::move(settings))) return Wrap("reload key pair", err);
    if (logger_) logger_->Info("reloaded TLS certificate");
    return {};
  }
  if (std::find(settings.client_certificate_paths.begin(), settings.client_certificate_paths.end(), path) !=
      settings.client_certificate_paths.end()) {
    StorePtr pool = ReloadClientRoots(settings.client_certificate_paths, logger_);
    // Publishing null roots would build a generation without the chain check, so the trust in
    // force is kept instead.
    if (!pool) return Error::New("client certificates is empty");
    settings.client_roots = std::move(pool);
    if (Error err = Publish(std::move(settings))) return err;
    if (logger_) logger_->Info("reloaded client certificates");
    return {};
  }
  if (path == settings.ech_key_path) {
    auto content = ReadFile(path);
    if (!content) return Wrap("reload ECH keys from " + path, content.error());
    if (Error err = SetECHServerConfig(*content)) return err;
    if (logger_) logger_->Info("reloaded ECH keys");
  }
  return {};
}

// Parsing and loading come before Publish, so text that fails either step leaves the present keys
// in use.
Error STDServerConfig::SetECHServerConfig(std::string_view text) {
  auto records = ParseECHKeys(text);
  if (!records) return records.error();
  auto keys = tlsengine::LoadEchServerKeys(*records);
  if (!keys) return Wrap("parse ECH keys", keys.error());
  Settings settings = Current()->settings;
  settings.ech = std::move(*keys);
  return Publish(std::move(settings));
}

// A disabled server is a successful result holding a null pointer, so callers have to test both.
Result<TLSServerConfigPtr> NewServerWithOptions(const TLSServerBuildOptions& options) {
  const auto& tls = options.options;
  if (!tls.enabled) return TLSServerConfigPtr{};
  WarnKernelTLS(options.logger, tls.kernel_tx, tls.kernel_rx, options.ktls_compatible);
  if (tls.reality && tls.reality->enabled) return NewRealityServer(options.ctx, options.logger, tls);
  return NewSTDServer(options.ctx, options.logger, tls);
}

Result<TLSServerConfigPtr> NewSTDServer(const Context& ctx, const adapter::LoggerPtr& logger,
                                        const option::InboundTLSOptions& options) {
  if (!options.enabled) return TLSServerConfigPtr{};
  if (options.acme && !options.acme->domain.empty())
    return Error::New(
        "ACME is not included in this build: give the certificate and key, or \"insecure\" for a self-signed "
        "certificate");
  auto settings = std::make_unique<STDServerConfig::Settings>();
  settings->now = TimeFuncFromContext(ctx);
  settings->server_name = options.server_name;
  settings->alpn.assign(options.alpn.begin(), options.alpn.end());
  settings->protocol = {options.min_version,
                        options.max_version,
                        {options.cipher_suites.begin(), options.cipher_suites.end()},
                        {options.curve_preferences.begin(), options.curve_preferences.end()}};
  {
    // Checked here so that their errors come before those of the files.
    SSLCtxPtr probe = ShareCtx(SSL_CTX_new(TLS_server_method()));
    if (Error err = ApplyProtocolSettings(probe.get(), settings->protocol)) return err;
  }
  settings->mode = options.client_authentication;
  settings->certificate_path = options.certificate_path;
  settings->key_path = options.key_path;

  QL_ASSIGN_OR_RETURN(settings->certificate,
                      TextOrFile(options.certificate, options.certificate_path, "read certificate"));
  QL_ASSIGN_OR_RETURN(settings->key, TextOrFile(options.key, options.key_path, "read key"));
  // Self-signing needs "insecure" and neither half present; a certificate without its key, or the
  // reverse, is an error even then.
  if (settings->certificate.empty() && settings->key.empty() && options.insecure) {
    settings->self_signed = true;
  } else if (settings->certificate.empty()) {
    return Error::New("missing certificate");
  } else if (settings->key.empty()) {
    return Error::New("missing key");
  } else {
    auto pair = ParseKeyPair(settings->certificate, settings->key);
    if (!pair) return Wrap("parse x509 key pair", pair.error());
    settings->pair = std::make_shared<KeyPair>(std::move(*pair));
  }

  // Giving client certificates counts as asking for them: kNo is raised to kRequireAndVerify,
  // while the other modes stay as configured.
  if ((!options.client_certificate.empty() || !options.client_certificate_path.empty()) &&
      settings->mode == ClientAuthType::kNo)
    settings->mode = ClientAuthType::kRequireAndVerify;
  if (settings->mode == ClientAuthType::kVerifyIfGiven || settings->mode == ClientAuthType::kRequireAndVerify) {
    if (!options.client_certificate.empty()) {
      StorePtr pool = NewStore();
      if (AddCertificates(pool.get(), JoinLines(options.client_certificate)) == 0)
        return Error::New("invalid client certificate strings");
      settings->client_roots = std::move(pool);
    } else if (!options.client_certificate_path.empty()) {
      StorePtr pool = NewStore();
      for (const auto& path : options.client_certificate_path) {
        auto content = ReadFile(path);
        if (!content) return Wrap("read client certificate from " + path, content.error());
        // At start one bad file is fatal, unlike in ReloadClientRoots, which skips it while the
        // server runs.
        if (AddCertificates(pool.get(), *content) == 0) return Error::New("invalid client certificate file: " + path);
      }
      settings->client_roots = std::move(pool);
    } else {
      if (options.client_certificate_public_key_sha256.empty())
        return Error::New(
            "missing client_certificate, client_certificate_path or client_certificate_public_key_sha256 for client "
            "authentication");
      // With pins alone there are no roots to verify against, so the mode loses its verifying part
      // but keeps whether a certificate is compulsory: kVerifyIfGiven becomes kRequest and
      // kRequireAndVerify becomes kRequireAny. The pin policy of BuildGeneration then does the
      // check.
      settings->mode =
          settings->mode == ClientAuthType::kVerifyIfGiven ? ClientAuthType::kRequest : ClientAuthType::kRequireAny;
      for (const auto& pin : options.client_certificate_public_key_sha256)
        settings->client_pins.emplace_back(pin.bytes.begin(), pin.bytes.end());
    }
  }
  if (!options.client_certificate_path.empty())
    settings->client_certificate_paths.assign(options.client_certificate_path.begin(),
                                              options.client_certificate_path.end());
  // Comes after the mode is settled, so client authentication that was only implied by client
  // certificates is refused here too.
  if (options.ech && options.ech->enabled) {
    QL_ASSIGN_OR_RETURN(auto ech, ParseECHServerConfig(*options.ech));
    // The engine that answers ECH hellos asks for no client certificate:
    // such clients would pass unchecked.
    if (settings->mode != ClientAuthType::kNo)
      return Error::New("ECH is not available with client authentication");
    settings->ech = std::move(ech.keys);
    settings->ech_key_path = std::move(ech.key_path);
  }

  if (options.kernel_rx || options.kernel_tx) return Error::New("kTLS is only supported on Linux");
  auto config = STDServerConfig::Make(logger, std::move(*settings));
  if (!config) return config.error();
  return TLSServerConfigPtr(std::move(*config));
}

// Not a coroutine itself: config.Server runs during the call and not when the task is awaited, and
// an error from it travels into HandshakeWithin as a Result.
network::Task<Result<TLSConnPtr>> ServerHandshake(Context ctx, network::ConnPtr conn, TLSServerConfig& config) {
  return HandshakeWithin(std::move(ctx), kHandshakeTimeout, config.Server(std::move(conn)));
}

}  // namespace quorlane::tls
