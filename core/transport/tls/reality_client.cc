/*
 * Builds client connections that prove themselves in the session ID of their hello and expect a
 * proof back in the server's certificate. NewRealityClient checks and decodes the options once;
 * Client then makes one RealityVerifier for each connection, shared by two callbacks and the
 * connection wrapper. The hello callback derives the auth key, the certificate callback checks the
 * proof with it and sets the verdict, and HandshakeContext acts on that verdict. The callbacks
 * must run in this order, since the check depends on the key from the hello.
 */
#include "core/transport/tls/reality_client.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>

#include "core/common/network/task_group.h"
#include "core/common/tls/key_share.h"
#include "core/transport/tls/forwarding_conn.h"
#include "core/transport/tls/reality_keys.h"
#include "core/transport/tls/settings.h"
#include "core/transport/tls/time_source.h"
#include "core/transport/tls/utls_conn.h"

namespace quorlane::tls {

namespace reality = tlsengine::reality;
using network::Task;

namespace {

constexpr uint16_t kEd25519Scheme = 0x0807;

// One handshake's key and verdict.
struct RealityVerifier {
  reality::Key auth_key{};
  // Set only by a matching proof. A certificate that merely passes VerifyDER leaves it false,
  // which is how a handshake can succeed and still not have reached the REALITY server.
  bool verified = false;
  PeerPolicy policy;
};

// A leaf with an Ed25519 key whose signature is the HMAC of that key under
// the auth key is the server's proof; anything else must be a certificate
// the system trusts for the name.
Error CheckRealityCertificate(RealityVerifier& v, const std::vector<tlsengine::Bytes>& chain) {
  if (chain.empty()) return Error::New("verify certificate: no certificate");
  const unsigned char* p = chain[0].data();
  // Null when the bytes do not parse; the chain then goes on to VerifyDER like any other without a
  // proof. d2i_X509 advances the pointer it is given, hence the local p.
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(chain[0].size())));
  EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
  if (key && EVP_PKEY_is_a(key, "ED25519")) {
    uint8_t pub[32];
    size_t len = sizeof pub;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, leaf.get());
    if (EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 && len == 32 && sig && ASN1_STRING_length(sig) == 64) {
      const reality::Proof proof = reality::CertificateProof(v.auth_key, tlsengine::ByteSpan(pub, 32));
      // Compares in constant time, so timing tells nothing of how many bytes matched. The length
      // was checked above because the signature comes from the peer.
      if (CRYPTO_memcmp(ASN1_STRING_get0_data(sig), proof.data(), proof.size()) == 0) {
        v.verified = true;
        return {};
      }
    }
  }
  return VerifyDER(v.policy, chain);
}

uint64_t RealityUnixSeconds(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

class RealityClientConn final : public ForwardingTLSConn {
 public:
  RealityClientConn(network::ConnPtr raw, TLSConnPtr inner, std::shared_ptr<RealityVerifier> verifier,
                    std::string server_name, std::string user_agent)
      : ForwardingTLSConn(std::move(raw)),
        verifier_(std::move(verifier)),
        server_name_(std::move(server_name)),
        user_agent_(std::move(user_agent)) {
    Adopt(std::move(inner));
  }

  // The inner handshake also completes with the borrowed site, so it does not count without the
  // proof.
  bool HandshakeComplete() const override { return inner_->HandshakeComplete() && verifier_->verified; }

  Task<Error> HandshakeContext(Context ctx) override {
    // The outcome is kept: a later call gets the same result and starts neither a second handshake
    // nor a second fallback request.
    if (done_) co_return result_;
    Error err = co_await inner_->HandshakeContext(std::move(ctx));
    done_ = true;
    if (err) {
      result_ = err;
    } else if (verifier_->verified) {
      PassThrough();
    } else {
      // Relayed to the borrowed site: look like a browser on it, then go.
      network::SpawnConnectionTask(GetExecutor(), RealityClientFallback(inner_, server_name_, user_agent_));
      // The caller gets the failure without waiting for the fallback, whose task holds its own
      // reference to the inner connection and so can outlast this object.
      result_ = Error::New("reality verification failed");
    }
    co_return result_;
  }

 private:
  std::shared_ptr<RealityVerifier> verifier_;
  std::string server_name_;
  std::string user_agent_;
  bool done_ = false;
  Error result_;
};

// The fingerprint's hello without X25519MLKEM768 in its groups and shares.
std::shared_ptr<const tlsengine::HelloProfile> WithoutHybrid(const tlsengine::HelloProfile& profile) {
  // Works on a copy, leaving the given profile as it was.
  auto copy = std::make_shared<tlsengine::HelloProfile>(profile);
  for (auto& ext : copy->extensions) {
    // Both lists have to change together: TLS 1.3 does not allow a key share for a group that is
    // missing from the supported groups.
    if (ext.kind == tlsengine::Ext::kSupportedGroups || ext.kind == tlsengine::Ext::kKeyShare) {
      std::erase(ext.values, tlsengine::kGroupX25519MLKEM768);
    }
  }
  return copy;
}

}  // namespace

// profile_ reads the member utls_, not the parameter, which has been moved from by then. This
// relies on utls_ being declared before profile_.
RealityClientConfig::RealityClientConfig(Context ctx, std::shared_ptr<UTLSClientConfig> utls, reality::Key public_key,
                                         reality::ShortId short_id, PeerPolicy fallback_policy)
    : ctx_(std::move(ctx)),
      utls_(std::move(utls)),
      profile_(WithoutHybrid(tlsengine::ProfileFor(utls_->Fingerprint()))),
      public_key_(public_key),
      short_id_(short_id),
      fallback_policy_(std::move(fallback_policy)) {}

Result<TLSConnPtr> RealityClientConfig::Client(network::ConnPtr conn) {
  const std::string name = utls_->ServerName();
  auto verifier = std::make_shared<RealityVerifier>();
  // Each connection gets its own copy of the policy with the name as it is now, so a later
  // SetServerName affects only connections made after it.
  verifier->policy = fallback_policy_;
  verifier->policy.name = name;
  tlsengine::ClientConfig config;
  // The server name extension carries host names only, so an IP address is left out of the hello;
  // the certificate is still checked against it through the policy.
  if (!IsIPAddress(name)) config.server_name = name;
  config.alpn = utls_->NextProtos();
  config.extra_signatures = {kEd25519Scheme};
  config.verify = [verifier](const std::vector<tlsengine::Bytes>& chain) {
    return CheckRealityCertificate(*verifier, chain);
  };
  // Captures copies and the shared verifier rather than `this`, so the connection does not depend
  // on the config staying alive.
  config.seal_hello = [verifier, public_key = public_key_, short_id = short_id_, now = TimeFuncFromContext(ctx_)](
                          tlsengine::HelloState& hello, tlsengine::MutableByteSpan message) -> Error {
    if (hello.shares.empty()) return Error::New("nil KeyShareKeys");
    const tlsengine::KeyShare* x25519 = nullptr;
    // The configured public key is an X25519 key, so only a share of that group can be completed
    // with it; without one the hello fails here.
    for (const auto& share : hello.shares) {
      if (share->group() == tlsengine::kGroupX25519) x25519 = share.get();
    }
    if (!x25519) return Error::New("nil ecdheKey");
    QL_ASSIGN_OR_RETURN(tlsengine::Bytes shared, x25519->Complete(public_key));
    if (shared.empty()) return Error::New("nil auth_key");
    // The hello's random goes into the key along with the shared secret, which is wiped as soon as
    // the key is derived.
    verifier->auth_key = reality::DeriveAuthKey(shared, hello.random);
    OPENSSL_cleanse(shared.data(), shared.size());
    // The source time follows the clock set in the context, if there is one, while the system time
    // is always the machine's own. Without a context clock both read the same clock; the second is
    // cut to 32 bits.
    const uint64_t source_time = RealityUnixSeconds(now ? now() : std::chrono::system_clock::now());
    const auto system_time = static_cast<uint32_t>(RealityUnixSeconds(std::chrono::system_clock::now()));
    return reality::SealSessionId(verifier->auth_key, reality::ClientBlock(source_time, system_time, short_id), message);
  };
  // The raw connection is copied here and moved only in the next statement, so the inner
  // connection and the wrapper both hold it.
  auto inner = std::make_shared<UTLSConn>(conn, profile_, std::move(config));
  return TLSConnPtr(std::make_shared<RealityClientConn>(std::move(conn), std::move(inner), std::move(verifier), name,
                                                        utls_->Fingerprint().client));
}

std::shared_ptr<TLSClientConfig> RealityClientConfig::Clone() const {
  // The inner config is cloned too, because the setters write through to it and would otherwise
  // change the original as well.
  auto utls = std::static_pointer_cast<UTLSClientConfig>(utls_->Clone());
  return std::make_shared<RealityClientConfig>(ctx_, std::move(utls), public_key_, short_id_, fallback_policy_);
}

Result<SSL_CTX*> RealityClientConfig::STDConfig() const { return Error::New("unsupported usage for reality"); }

Result<TLSClientConfigPtr> NewRealityClient(const Context& ctx, const adapter::LoggerPtr& logger,
                                            const std::string& server_address,
                                            const option::OutboundTLSOptions& options) {
  // The hello is built from a uTLS fingerprint, so without uTLS there is nothing to carry the
  // sealed session ID.
  if (!options.utls || !options.utls->enabled) return Error::New("uTLS is required by reality client");
  QL_ASSIGN_OR_RETURN(TLSClientConfigPtr built, NewUTLSClient(ctx, logger, server_address, options));
  auto utls = std::dynamic_pointer_cast<UTLSClientConfig>(built);
  if (!utls) return Error::New("uTLS is required by reality client");
  // options.reality is read without a test: the caller must have made sure that it is set.
  auto key = DecodeRawURLBase64(options.reality->public_key);
  if (!key) return Wrap("decode public_key", key.error());
  if (key->size() != 32) return Error::New("invalid public_key");
  auto short_id = DecodeHexText(options.reality->short_id);
  if (!short_id) return Wrap("decode short_id", short_id.error());
  if (short_id->size() > 8) return Error::New("invalid short_id");
  if (options.kernel_tx || options.kernel_rx) return Error::New("kTLS is only supported on Linux");
  reality::Key public_key{};
  std::copy(key->begin(), key->end(), public_key.begin());
  reality::ShortId id{};
  // A short ID of fewer bytes keeps zeros behind them: "ab12" gives 0xab, 0x12 and then zeros. The
  // length check above keeps the copy to at most 8 bytes.
  std::copy(short_id->begin(), short_id->end(), id.begin());
  // A certificate that is no proof is checked against the system's roots
  // at the system's time.
  PeerPolicy fallback;
  fallback.now = [] { return std::chrono::system_clock::now(); };
  return TLSClientConfigPtr(
      std::make_shared<RealityClientConfig>(ctx, std::move(utls), public_key, id, std::move(fallback)));
}

}  // namespace quorlane::tls
