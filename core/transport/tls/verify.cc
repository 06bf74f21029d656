/*
 * Decides whether a peer's certificate is accepted, using libcrypto. VerifyPeer runs the public
 * key pins first and the chain second, and a failure in the first ends the check. The chain step
 * builds a fresh verification context per call, while the system root store is shared by all
 * calls.
 */
#include "core/transport/tls/verify.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace quorlane::tls {

// The function-local static makes the first call load the store and later calls share it, also
// across threads. Errors from loading are cleared so that a later TakeOpenSSLError does not report
// them.
StorePtr SystemRoots() {
  static const StorePtr roots = [] {
    StorePtr store = NewStore();
    X509_STORE_set_default_paths(store.get());
    ERR_clear_error();
    return store;
  }();
  return roots;
}

Error VerifyChain(const StorePtr& roots, X509* leaf, STACK_OF(X509) * intermediates, const std::string& name,
                  bool client, std::chrono::system_clock::time_point now) {
  StorePtr store = roots ? roots : SystemRoots();
  std::unique_ptr<X509_STORE_CTX, OsslDeleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, intermediates) != 1)
    return Error::New("verify certificate: " + TakeOpenSSLError());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  // A root given by the user may be an intermediate or the server's own
  // certificate; it anchors the chain as it is.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(ctx.get(), client ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
  if (!name.empty()) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(name, ec);
    if (!ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }
  int ok = X509_verify_cert(ctx.get());
  // The verdict's code lives in ctx, not in the error queue, so clearing the queue loses nothing
  // that is read below.
  ERR_clear_error();
  if (ok == 1) return {};
  int code = X509_STORE_CTX_get_error(ctx.get());
  if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return Error::New("verify certificate: certificate is not valid for " + name);
  return Error::New(std::string("verify certificate: ") + X509_verify_cert_error_string(code));
}

Error VerifyPublicKeySHA256(const std::vector<std::vector<uint8_t>>& pins,
                            std::span<const std::vector<uint8_t>> raw_certificates) {
  if (raw_certificates.empty()) return {};
  const auto& der = raw_certificates.front();
  const unsigned char* p = der.data();
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!leaf) {
    Error cause = Error::New(TakeOpenSSLError());
    return Wrap("failed to parse leaf certificate", cause);
  }
  unsigned char* spki = nullptr;
  // As spki is null, i2d allocates the buffer, which must be released with OPENSSL_free once
  // hashed.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf.get()), &spki);
  if (len <= 0) return Wrap("failed to marshal public key", Error::New(TakeOpenSSLError()));
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<size_t>(len), digest);
  OPENSSL_free(spki);
  for (const auto& pin : pins)
    if (pin.size() == sizeof digest && std::equal(pin.begin(), pin.end(), digest)) return {};
  return Error::New("unrecognized remote public key: " + Base64(digest));
}

Error VerifyPeer(const PeerPolicy& policy, X509* leaf, STACK_OF(X509) * intermediates) {
  if (!policy.pins.empty()) {
    std::vector<std::vector<uint8_t>> raw{CertificateDER(leaf)};
    if (Error err = VerifyPublicKeySHA256(policy.pins, raw)) return err;
  }
  if (!policy.verify_chain) return {};
  auto now = policy.now ? policy.now() : std::chrono::system_clock::now();
  return VerifyChain(policy.roots, leaf, intermediates, policy.name, policy.client, now);
}

}  // namespace quorlane::tls
