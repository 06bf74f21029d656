// Checks a handshake signature with a certificate's public key, for the
// signature schemes the engine offers.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/common/tls/wire.h"

namespace quorlane::tlsengine {

// Verifies `signature` over `content` made with the key of the DER
// certificate `leaf` under `scheme`. `tls13` refuses the PKCS #1 v1.5 and
// SHA-1 schemes and ECDSA on a curve other than the scheme's.
Error VerifySignature(uint16_t scheme, ByteSpan leaf, ByteSpan content, ByteSpan signature, bool tls13);

}  // namespace quorlane::tlsengine
