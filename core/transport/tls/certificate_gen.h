// Certificates made by the core itself: the throw-away self-signed server
// certificate of one handshake, and the issuing step it is built on.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/common/result.h"
#include "core/transport/tls/ossl.h"
#include "core/transport/tls/time_source.h"

namespace quorlane::tls {

struct PEMPair {
  std::string key;          // PKCS #8, "PRIVATE KEY"
  std::string certificate;  // "CERTIFICATE"
};

// What one certificate says; the key is a new RSA key of `rsa_bits`.
struct IssueRequest {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
  bool certificate_authority = false;
  bool server_auth = true;
  bool client_auth = false;
  int rsa_bits = 2048;
  // Signed by this certificate and key; both null: self-signed.
  X509* parent = nullptr;
  EVP_PKEY* parent_key = nullptr;
};
Result<PEMPair> IssueCertificate(const IssueRequest& request);

// The self-signed profile for `server_name`, valid from an hour before the
// clock's now until `not_after`.
Result<PEMPair> GenerateCertificate(X509* parent, EVP_PKEY* parent_key, const TimeFunc& now,
                                    const std::string& server_name, std::chrono::system_clock::time_point not_after);
// The same, valid for one hour from now, parsed into a key pair.
Result<KeyPair> GenerateKeyPair(X509* parent, EVP_PKEY* parent_key, TimeFunc now, const std::string& server_name);

}  // namespace quorlane::tls
