// Checks a handshake signature with a certificate's public key, for the
// signature schemes the engine offers.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "core/common/error.h"
#include "core/common/result.h"
#include "core/common/tls/wire.h"

namespace quorlane::tlsengine {

// Verifies `signature` over `content` made with the key of the DER
// certificate `leaf` under `scheme`. `tls13` refuses the PKCS #1 v1.5 and
// SHA-1 schemes and ECDSA on a curve other than the scheme's.
Error VerifySignature(uint16_t scheme, ByteSpan leaf, ByteSpan content, ByteSpan signature, bool tls13);

// The scheme a key signs a TLS 1.3 CertificateVerify with (Ed25519, RSA-PSS
// with SHA-256, ECDSA on P-256 or P-384), 0 for a key the engine cannot use.
uint16_t SchemeForKey(EVP_PKEY* key);
// Signs `content` under `scheme`: its hash, PSS padding for the RSA-PSS
// schemes, Ed25519 over the content itself.
Result<Bytes> SignWith(EVP_PKEY* key, uint16_t scheme, ByteSpan content);
// Signs a digest already taken with the hash of `scheme` (TLS 1.2's
// CertificateVerify over the running transcript); not for Ed25519.
Result<Bytes> SignDigest(EVP_PKEY* key, uint16_t scheme, ByteSpan digest);

}  // namespace quorlane::tlsengine
