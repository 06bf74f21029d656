// Certificate decompression with each algorithm, and the inputs a server
// must not get away with: a length that differs from what the data gives
// (short, long, a small declared length over a large output), an
// algorithm nobody offered, and lengths outside the limits.
#include "core/common/tls/cert_compression.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

namespace quorlane::tlsengine {
namespace {

Bytes Compress(uint16_t algorithm, const Bytes& in) {
  Bytes out(in.size() + 1024);
  size_t n = out.size();
  switch (algorithm) {
    case kCertCompressionZlib: {
      uLongf len = out.size();
      compress2(out.data(), &len, in.data(), in.size(), 9);
      n = len;
      break;
    }
    case kCertCompressionBrotli:
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &n, out.data());
      break;
    case kCertCompressionZstd: n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3); break;
  }
  out.resize(n);
  return out;
}

TEST(CertCompression, EachAlgorithmAndItsRefusals) {
  Bytes cert(3000);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i % 97 * (i % 5));
  const Bytes bomb(kMaxUncompressedCertificate, 'a');
  for (uint16_t alg : {kCertCompressionZlib, kCertCompressionBrotli, kCertCompressionZstd}) {
    const Bytes packed = Compress(alg, cert);
    Bytes out;
    ASSERT_FALSE(DecompressCertificate(alg, packed, cert.size(), out)) << alg;
    EXPECT_TRUE(out == cert) << alg;
    EXPECT_TRUE(DecompressCertificate(alg, packed, cert.size() + 1, out)) << "declared too long " << alg;
    EXPECT_TRUE(DecompressCertificate(alg, packed, cert.size() - 1, out)) << "declared too short " << alg;
    EXPECT_TRUE(DecompressCertificate(alg, Compress(alg, bomb), 100, out)) << "bomb " << alg;
    Bytes cut(packed.begin(), packed.begin() + packed.size() / 2);
    EXPECT_TRUE(DecompressCertificate(alg, cut, cert.size(), out)) << "cut " << alg;
    EXPECT_TRUE(DecompressCertificate(alg, packed, 0, out)) << alg;
    EXPECT_TRUE(DecompressCertificate(alg, packed, kMaxUncompressedCertificate + 1, out)) << alg;
  }
  Bytes out;
  EXPECT_TRUE(DecompressCertificate(4, Compress(kCertCompressionZlib, cert), cert.size(), out));
}

}  // namespace
}  // namespace quorlane::tlsengine
