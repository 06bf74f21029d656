// The one certificate verifier of the TLS layer, on libcrypto alone, so
// every TLS stack of the core (OpenSSL connections here, any other stack
// later) accepts and refuses the same peers: chain to the roots, the name,
// the time from the core's clock, and SHA-256 pins of the public key.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/transport/tls/ossl.h"
#include "core/transport/tls/time_source.h"

namespace quorlane::tls {

// The operating system's trusted roots, loaded once.
StorePtr SystemRoots();

struct PeerPolicy {
  // Chain verification against `roots` (null: the system roots).
  bool verify_chain = true;
  StorePtr roots;
  // Checked with the chain; empty: no name check. An IP address text is
  // matched against the certificate's IP addresses.
  std::string name;
  // The peer is a client (client-authentication purpose).
  bool client = false;
  // SHA-256 digests of accepted DER SubjectPublicKeyInfo; checked whenever
  // not empty, whether or not the chain is verified.
  std::vector<std::vector<uint8_t>> pins;
  TimeFunc now;
};

// Verifies `leaf` with `intermediates` (may be null) under `policy`.
Error VerifyPeer(const PeerPolicy& policy, X509* leaf, STACK_OF(X509) * intermediates);

// The chain part alone.
Error VerifyChain(const StorePtr& roots, X509* leaf, STACK_OF(X509) * intermediates, const std::string& name,
                  bool client, std::chrono::system_clock::time_point now);

// The pin part alone, given the DER certificates the peer sent (leaf first):
// no certificate passes; otherwise the leaf's public key hash must be one
// of the 32-byte pins.
Error VerifyPublicKeySHA256(const std::vector<std::vector<uint8_t>>& pins,
                            std::span<const std::vector<uint8_t>> raw_certificates);

}  // namespace quorlane::tls
