/*
 * Decides for each connection whether to terminate TLS here or to stay a plain relay.
 * HandshakeContext runs Exchange, which dials the destination, feeds it the client's bytes while
 * collecting them, and then either passes the collected bytes to Serve or runs RelayOneWay in both
 * directions. Settings are immutable snapshots behind a shared pointer: a setter swaps in a
 * changed copy, and a connection keeps the one it started with. NewRealityServer checks the
 * options and fills the first snapshot, with the key and certificate template from
 * MakeRealityCertificate that Serve patches for each client.
 */
#include "core/transport/tls/reality_server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/network/copy.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/tls/engine_server_conn.h"
#include "core/transport/tls/forwarding_conn.h"
#include "core/transport/tls/hello_collector.h"
#include "core/transport/tls/ossl.h"
#include "core/transport/tls/reality_keys.h"
#include "core/transport/tls/settings.h"

namespace quorlane::tls {

namespace reality = tlsengine::reality;
using network::Task;

namespace {

// One direction of the relay: copies until the source ends, then ends the
// other side's writing (or both sides when it cannot half-close).
Task<Error> RelayOneWay(network::Conn& src, network::Conn& dst) {
  Error err = co_await network::CopyStream(src, dst);
  // CloseWrite returns an error, so the condition holds when the half-close worked, and the
  // opposite direction can still finish. In the other cases closing both ends also ends the
  // opposite copy, which could otherwise wait on a silent peer.
  if (!err && dst.CanCloseWrite() && !dst.CloseWrite()) co_return err;
  (void)src.Close();
  (void)dst.Close();
  co_return err;
}

int64_t RealityUnixMillis(const TimeFunc& now) {
  const auto t = now ? now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Keeps the finished handshake's outcome in result_ for later calls, since the client's hello can
// be consumed only once. settings_ is the snapshot that was current when Server made the
// connection.
class RealityServerConn final : public ForwardingTLSConn {
 public:
  RealityServerConn(network::ConnPtr raw, std::shared_ptr<const RealityServerConfig::Settings> settings,
                    adapter::LoggerPtr logger)
      : ForwardingTLSConn(std::move(raw)), settings_(std::move(settings)), logger_(std::move(logger)) {}

  Task<Error> HandshakeContext(Context ctx) override {
    if (done_) co_return result_;
    done_ = true;
    result_ = co_await Exchange(std::move(ctx));
    co_return result_;
  }

 private:
  Task<Error> Exchange(Context ctx) {
    const auto& s = *settings_;
    const network::Socksaddr remote = raw_->RemoteAddr();
    if (logger_) logger_->Trace("REALITY: connection from ", remote);
    // Dialled before the first read, because the loop below forwards each chunk as it arrives.
    // When the dial fails there is nothing to relay to, and the client is closed.
    auto dest = co_await s.dialer->DialContext(ctx, "tcp", s.destination);
    if (!dest) {
      (void)raw_->Close();
      co_return Wrap("REALITY: failed to dial dest", dest.error());
    }
    // The client's bytes go on to the handshake server as they come; the
    // handshake server's wait until the hello is decided.
    HelloCollector hello;
    HelloCollector::Status status = HelloCollector::kMore;
    std::vector<std::byte> buf(16 * 1024);
    // Leaves on a decided hello or on a failed read or write. After a failure status is still
    // kMore, so the hello is not inspected and accepted keeps its initial error.
    while (status == HelloCollector::kMore) {
      auto n = co_await raw_->Read(buf);
      if (!n) break;
      const std::span<const std::byte> got(buf.data(), *n);
      if (co_await (*dest)->Write(got)) break;
      status = hello.Add(got);
    }
    std::string name;
    Result<reality::Accepted> accepted = Error::New("no ClientHello");
    if (status == HelloCollector::kDone) {
      tlsengine::ClientHelloView view;
      // The name serves the log lines only; InspectClientHello gets the message itself and
      // decides.
      if (!tlsengine::ParseClientHelloMessage(hello.message(), view)) name = view.server_name;
      accepted = reality::InspectClientHello(hello.message(), s.keys, RealityUnixMillis(s.now));
    }
    // Nothing the destination sent has been passed on, so the client can still be answered from
    // here. The collected bytes go along because they have already left the socket.
    if (accepted.ok()) {
      (void)(*dest)->Close();
      if (logger_) logger_->Trace("REALITY: accepted ", remote, " for server name ", name);
      co_return co_await Serve(*accepted, hello.TakeRaw());
    }
    if (logger_) logger_->Trace("REALITY: relaying ", remote, " (not accepted) with server name ", name);
    // The relays hold references, so upstream lives in this frame until both are done; the &&
    // below waits for the two directions together and not for the first to end.
    network::ConnPtr upstream = std::move(*dest);
    using namespace boost::asio::experimental::awaitable_operators;
    (void)co_await (RelayOneWay(*raw_, *upstream) && RelayOneWay(*upstream, *raw_));
    (void)upstream->Close();
    (void)raw_->Close();
    // Returned even after a relay that ran normally: the caller has no TLS session to use, and
    // both connections are closed.
    co_return Error::New("REALITY: processed invalid connection");
  }

  // Our own TLS 1.3 server over the client, starting from its hello.
  Task<Error> Serve(const reality::Accepted& accepted, std::vector<uint8_t> received) {
    const auto& s = *settings_;
    tlsengine::ServerConfig config;
    std::vector<uint8_t> der = s.certificate_template;
    const reality::Proof proof = reality::CertificateProof(accepted.auth_key, s.certificate_public);
    // An X.509 certificate ends with its signature, and an Ed25519 one is 64 bytes, so writing the
    // proof over the tail leaves the DER lengths and the other fields intact.
    // MakeRealityCertificate refuses a template of 64 bytes or less, which keeps the offset inside
    // it.
    std::copy(proof.begin(), proof.end(), der.end() - proof.size());
    config.credential.chain.push_back(std::move(der));
    config.credential.key = s.certificate_key;
    config.credential.sign_unoffered = true;
    config.alpn = s.alpn;
    config.cipher_suites = s.cipher_suites;
    auto inner = std::make_shared<EngineServerConn>(raw_, std::move(config), std::move(received));
    Adopt(inner);
    // The handshake runs without the caller's time limit, which is the dial's.
    if (Error err = co_await inner->HandshakeContext(Context::Background())) co_return err;
    PassThrough();
    co_return Error{};
  }

  std::shared_ptr<const RealityServerConfig::Settings> settings_;
  adapter::LoggerPtr logger_;
  bool done_ = false;
  Error result_;
};

}  // namespace

RealityServerConfig::RealityServerConfig(adapter::LoggerPtr logger, Settings settings)
    : logger_(std::move(logger)), settings_(std::make_shared<const Settings>(std::move(settings))) {}

std::shared_ptr<const RealityServerConfig::Settings> RealityServerConfig::Current() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Result<TLSConnPtr> RealityServerConfig::Client(network::ConnPtr) { return Error::New("unsupported usage for reality"); }

std::shared_ptr<TLSServerConfig> RealityServerConfig::Clone() const {
  // The copy gets its own lock and snapshot but keeps the same key and certificate template;
  // neither is made anew.
  return std::make_shared<RealityServerConfig>(logger_, *Current());
}

std::vector<std::string> RealityServerConfig::NextProtos() const { return Current()->alpn; }

Result<SSL_CTX*> RealityServerConfig::STDConfig() const { return Error::New("unsupported usage for reality"); }

Result<TLSConnPtr> RealityServerConfig::Server(network::ConnPtr conn) {
  return TLSConnPtr(std::make_shared<RealityServerConn>(std::move(conn), Current(), logger_));
}

std::string RealityServerConfig::ServerName() const { return Current()->server_name; }

// Copy, change, swap: the old snapshot is not modified, so connections and readers that hold it
// need no lock.
void RealityServerConfig::SetNextProtos(std::vector<std::string> protos) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Settings>(*settings_);
  next->alpn = std::move(protos);
  settings_ = std::move(next);
}

void RealityServerConfig::SetServerName(std::string name) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Settings>(*settings_);
  next->server_name = std::move(name);
  settings_ = std::move(next);
}

// Fills certificate_key, certificate_public and certificate_template together; Serve needs the
// three to belong to one key.
Error MakeRealityCertificate(RealityServerConfig::Settings& settings) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return Error::New("reality: " + TakeOpenSSLError());
  settings.certificate_key = tlsengine::AdoptKey(key);
  size_t len = settings.certificate_public.size();
  X509Ptr cert(X509_new());
  uint8_t serial[16];
  RAND_bytes(serial, sizeof serial);
  // A clear top bit keeps the DER integer positive without an extra zero byte in front.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // The && chain stops at the first failure, and bn is freed on one path whatever the result.
  // Version value 2 means X.509 v3, the validity starts an hour back, and the null digest is what
  // Ed25519 signing requires.
  const bool ok = EVP_PKEY_get_raw_public_key(key, settings.certificate_public.data(), &len) == 1 && cert &&
                  X509_set_version(cert.get(), 2) == 1 && bn &&
                  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr &&
                  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr &&
                  X509_set_pubkey(cert.get(), key) == 1 && X509_sign(cert.get(), key, nullptr) > 0;
  BN_free(bn);
  if (!ok) return Error::New("reality: make certificate: " + TakeOpenSSLError());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 64) return Error::New("reality: make certificate");
  settings.certificate_template.assign(der, der + n);
  OPENSSL_free(der);
  return {};
}

Result<TLSServerConfigPtr> NewRealityServer(const Context& ctx, const adapter::LoggerPtr& logger,
                                            const option::InboundTLSOptions& options) {
  const auto& r = *options.reality;
  if (options.acme && !options.acme->domain.empty()) return Error::New("acme is unavailable in reality");
  RealityServerConfig::Settings settings;
  settings.now = TimeFuncFromContext(ctx);
  settings.server_name = options.server_name;
  settings.alpn.assign(options.alpn.begin(), options.alpn.end());
  if (!options.min_version.empty()) {
    if (auto v = ParseTLSVersion(options.min_version); !v) return Wrap("parse min_version", v.error());
  }
  if (!options.max_version.empty()) {
    if (auto v = ParseTLSVersion(options.max_version); !v) return Wrap("parse max_version", v.error());
  }
  const auto& names = SecureCipherSuiteNames();
  for (const auto& suite : options.cipher_suites) {
    // A known suite outside TLS 1.3 passes this check but adds nothing below, so a list of such
    // names leaves cipher_suites empty.
    if (std::find(names.begin(), names.end(), suite) == names.end()) return Error::New("unknown cipher_suite: " + suite);
    // Authenticated clients speak TLS 1.3: its suites are the ones kept.
    for (uint16_t id : {tlsengine::kTlsAes128GcmSha256, tlsengine::kTlsAes256GcmSha384,
                        tlsengine::kTlsChaCha20Poly1305Sha256}) {
      if (suite == tlsengine::FindSuite(id)->name) settings.cipher_suites.push_back(id);
    }
  }
  if (!options.curve_preferences.empty()) return Error::New("curve preferences is unavailable in reality");
  if (!options.certificate.empty() || !options.certificate_path.empty() ||
      !options.client_certificate_public_key_sha256.empty())
    return Error::New("certificate is unavailable in reality");
  if (!options.key.empty() || !options.key_path.empty()) return Error::New("key is unavailable in reality");
  settings.destination = r.handshake.Build();
  settings.keys.server_names = {options.server_name};
  auto key = DecodeRawURLBase64(r.private_key);
  if (!key) return Wrap("decode private key", key.error());
  // 32 bytes is the length of an X25519 private key, which takes 43 characters of this base64.
  if (key->size() != 32) return Error::New("invalid private key");
  std::copy(key->begin(), key->end(), settings.keys.private_key.begin());
  settings.keys.max_time_difference_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(r.max_time_difference.value).count();
  // The cast rounds toward zero, so a limit of 500 microseconds would become 0 ms; it is raised to
  // 1 to keep a configured limit distinct from zero.
  if (r.max_time_difference.value.count() > 0 && settings.keys.max_time_difference_ms == 0)
    settings.keys.max_time_difference_ms = 1;
  size_t i = 0;
  for (const auto& text : r.short_id) {
    const std::string where = "[" + std::to_string(i++) + "]: " + text;
    auto id = DecodeHexText(text);
    if (!id) return Wrap("decode short_id" + where, id.error());
    // Eight bytes at most; a shorter ID is padded with zeros on the right, so "ab12" becomes ab 12
    // and six zero bytes.
    if (id->size() > 8) return Error::New("invalid short_id" + where);
    reality::ShortId value{};
    std::copy(id->begin(), id->end(), value.begin());
    settings.keys.short_ids.push_back(value);
  }
  if (settings.keys.short_ids.empty()) settings.keys.short_ids.push_back(reality::ShortId{});
  QL_ASSIGN_OR_RETURN(settings.dialer, dialer::NewWithOptions(ctx, r.handshake, r.handshake.ServerIsDomain()));
  if (options.ech && options.ech->enabled) return Error::New("Reality is conflict with ECH");
  if (options.kernel_tx || options.kernel_rx) return Error::New("kTLS is only supported on Linux");
  if (Error err = MakeRealityCertificate(settings)) return err;
  return TLSServerConfigPtr(std::make_shared<RealityServerConfig>(logger, std::move(settings)));
}

}  // namespace quorlane::tls
