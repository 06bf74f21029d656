// Certificate decompression (RFC 8879): zlib, brotli and zstd. The output
// must be exactly the length the peer declared, and no algorithm may write
// past it, so a compressed bomb costs at most that length.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/common/tls/wire.h"

namespace quorlane::tlsengine {

inline constexpr uint16_t kCertCompressionZlib = 1;
inline constexpr uint16_t kCertCompressionBrotli = 2;
inline constexpr uint16_t kCertCompressionZstd = 3;
// The largest Certificate message the client accepts decompressed.
inline constexpr size_t kMaxUncompressedCertificate = 1 << 20;

// Decompresses `in` into `out` (resized to `uncompressed_length`).
Error DecompressCertificate(uint16_t algorithm, ByteSpan in, size_t uncompressed_length, Bytes& out);

}  // namespace quorlane::tlsengine
