/*
 * Issues X.509 certificates with a fresh RSA key and returns both as PEM text. IssueCertificate
 * fills in the fields, adds the extensions through AddExtension and signs last, with the parent's
 * key or its own. GenerateCertificate sets up a request for one server name, and GenerateKeyPair
 * adds a one-hour lifetime and parses the text back into a usable pair.
 */
#include "core/transport/tls/certificate_gen.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace quorlane::tls {

namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // `data` points into memory the BIO owns, so the text is copied out before the caller frees it.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

Error AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Gives the extension parser both certificates; the value "hash", for one, is computed from the
  // public key of `cert`, which must therefore be set already.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) return Error::New("certificate extension: " + TakeOpenSSLError());
  // X509_add_ext stores a copy, so the local extension is freed on success and failure alike. The
  // -1 appends it.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Error::New("certificate extension: " + TakeOpenSSLError());
  return {};
}

}  // namespace

Result<PEMPair> IssueCertificate(const IssueRequest& request) {
  PKeyPtr key(EVP_RSA_gen(static_cast<unsigned>(request.rsa_bits)));
  if (!key) return Error::New("generate key: " + TakeOpenSSLError());
  X509Ptr cert(X509_new());
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);

  // A uniform serial number below 2^128.
  BIGNUM* serial = BN_new();
  BN_rand(serial, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);

  ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(request.not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(request.not_after));
  X509_set_pubkey(cert.get(), key.get());

  // This is the certificate's own name object, edited in place. An empty common name leaves the
  // subject empty.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!request.common_name.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(request.common_name.data()),
                               static_cast<int>(request.common_name.size()), -1, 0);
  // A self-signed certificate copies its own subject as issuer, so the subject has to be complete
  // before this point.
  X509* issuer = request.parent ? request.parent : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

  std::string san;
  for (const auto& dns : request.dns_names) {
    if (dns.empty()) continue;
    san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const auto& ip : request.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) {
    if (Error err = AddExtension(cert.get(), issuer, NID_subject_alt_name, san)) return err;
  }
  std::string usage = request.certificate_authority ? "critical,digitalSignature,keyCertSign,cRLSign"
                                                    : "critical,digitalSignature,keyEncipherment";
  if (Error err = AddExtension(cert.get(), issuer, NID_key_usage, usage)) return err;
  std::string eku;
  if (request.server_auth) eku = "serverAuth";
  if (request.client_auth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
  // An authority gets no extended usage, even though `server_auth` is true by default.
  if (!eku.empty() && !request.certificate_authority) {
    if (Error err = AddExtension(cert.get(), issuer, NID_ext_key_usage, eku)) return err;
  }
  if (Error err = AddExtension(cert.get(), issuer, NID_basic_constraints,
                               request.certificate_authority ? "critical,CA:TRUE" : "critical,CA:FALSE"))
    return err;
  if (request.certificate_authority) {
    if (Error err = AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash")) return err;
  }

  // The issuer name came from `parent` and the signature comes from `parent_key`, so the two must
  // be given together or not at all. Signing follows every field and extension because it covers
  // them all.
  EVP_PKEY* signer = request.parent_key ? request.parent_key : key.get();
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return Error::New("sign certificate: " + TakeOpenSSLError());

  PEMPair out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  out.certificate = BioText(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  // The null cipher writes the private key unencrypted, so the returned text is itself a secret.
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key = BioText(bio);
  BIO_free(bio);
  return out;
}

Result<PEMPair> GenerateCertificate(X509* parent, EVP_PKEY* parent_key, const TimeFunc& now,
                                    const std::string& server_name, std::chrono::system_clock::time_point not_after) {
  IssueRequest request;
  request.common_name = server_name;
  request.dns_names = {server_name};
  // Starting an hour early lets a peer whose clock runs slow accept the certificate.
  request.not_before = now() - std::chrono::hours(1);
  request.not_after = not_after;
  request.parent = parent;
  request.parent_key = parent_key;
  return IssueCertificate(request);
}

Result<KeyPair> GenerateKeyPair(X509* parent, EVP_PKEY* parent_key, TimeFunc now, const std::string& server_name) {
  // GenerateCertificate calls the clock without a check, so a null one is replaced here. At 12:00
  // the result is valid from 11:00 to 13:00.
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  auto pem = GenerateCertificate(parent, parent_key, now, server_name, now() + std::chrono::hours(1));
  if (!pem) return pem.error();
  return ParseKeyPair(pem->certificate, pem->key);
}

}  // namespace quorlane::tls
