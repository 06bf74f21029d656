// CertificateVerify signatures: each key kind under its schemes, and the
// refusals: a signature over other content, a scheme of the wrong key kind
// or curve, and PKCS #1 v1.5 in TLS 1.3.
#include "core/common/tls/signature.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "tests/core/common/tls/engine/peer_server.h"

namespace quorlane::tlsengine {
namespace {

// Loads PEM key and certificate pairs, signs one fixed 130-byte message with OpenSSL, and passes
// the signatures to VerifySignature through a table of accepted and refused cases. The pair signs
// with its private key and keeps its certificate as DER, the form the verifier takes. Three
// signatures are made once and shared by the rows. Each refused row in the table changes one input
// of an accepted row, so a wrong result points at that input. Only the presence of an error is
// checked, not its text.
struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  Bytes der;
  explicit KeyAndCert(const testing::Pki& pki) {
    FILE* f = std::fopen(pki.key.c_str(), "r");
    key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(pki.cert.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    uint8_t* p = nullptr;
    // With p null, i2d_X509 allocates the buffer itself, so p must be released with OPENSSL_free
    // after the copy.
    const int n = i2d_X509(x, &p);
    der.assign(p, p + n);
    OPENSSL_free(p);
    X509_free(x);
  }
  ~KeyAndCert() { EVP_PKEY_free(key); }
  Bytes Sign(const EVP_MD* md, bool pss, const Bytes& content) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key);
    if (pss) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      // TLS requires a PSS salt as long as the digest, 32 bytes for SHA-256.
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t n = 0;
    // The call without an output buffer yields only an upper bound for the size.
    EVP_DigestSign(ctx, nullptr, &n, content.data(), content.size());
    Bytes sig(n);
    EVP_DigestSign(ctx, sig.data(), &n, content.data(), content.size());
    // An ECDSA signature is DER and may be shorter than the bound, so the unused tail must go.
    sig.resize(n);
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

TEST(Signature, SchemesAndRefusals) {
  testing::Pki ec_pki("ec"), rsa_pki("rsa");
  ASSERT_TRUE(ec_pki.ok && rsa_pki.ok);
  const KeyAndCert ec(ec_pki), rsa(rsa_pki);
  const Bytes content(130, 0x20);
  Bytes other = content;
  // One bit changes, 0x20 to 0x21.
  other[100] ^= 1;
  const Bytes ec_sig = ec.Sign(EVP_sha256(), false, content);
  const Bytes pss_sig = rsa.Sign(EVP_sha256(), true, content);
  const Bytes pkcs1_sig = rsa.Sign(EVP_sha256(), false, content);
  const struct {
    const char* name;
    uint16_t scheme;
    const KeyAndCert* cert;
    const Bytes* signed_content;
    const Bytes* sig;
    bool tls13;
    bool ok;
  } kCases[] = {
      {"ecdsa p256", 0x0403, &ec, &content, &ec_sig, true, true},
      {"rsa pss", 0x0804, &rsa, &content, &pss_sig, true, true},
      {"pkcs1 in tls 1.2", 0x0401, &rsa, &content, &pkcs1_sig, false, true},
      {"ecdsa over other content", 0x0403, &ec, &other, &ec_sig, true, false},
      {"pss over other content", 0x0804, &rsa, &other, &pss_sig, true, false},
      {"ecdsa scheme of another curve", 0x0503, &ec, &content, &ec_sig, true, false},
      {"rsa scheme with an ec key", 0x0804, &ec, &content, &ec_sig, true, false},
      {"pkcs1 in tls 1.3", 0x0401, &rsa, &content, &pkcs1_sig, true, false},
      {"pkcs1 signature as pss", 0x0804, &rsa, &content, &pkcs1_sig, true, false},
      {"unknown scheme", 0x0999, &ec, &content, &ec_sig, true, false},
  };
  for (const auto& c : kCases) {
    Error e = VerifySignature(c.scheme, c.cert->der, *c.signed_content, *c.sig, c.tls13);
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.Text();
  }
  // The DER header announces three content bytes and only one follows.
  EXPECT_TRUE(VerifySignature(0x0403, Bytes{0x30, 0x03, 0x01}, content, ec_sig, true)) << "not a certificate";
}

}  // namespace
}  // namespace quorlane::tlsengine
