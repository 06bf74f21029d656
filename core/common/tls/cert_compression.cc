/*
 * Decompresses into a buffer sized to the declared length beforehand, so each decoder gets a hard
 * output limit. Each case then reports how much it produced and whether the stream ended properly,
 * and one shared check at the end turns both into success or an error.
 */
#include "core/common/tls/cert_compression.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

namespace quorlane::tlsengine {

Error DecompressCertificate(uint16_t algorithm, ByteSpan in, size_t uncompressed_length, Bytes& out) {
  // Tested before the resize: a declared length of 1048577 is refused without allocating anything.
  if (uncompressed_length == 0 || uncompressed_length > kMaxUncompressedCertificate) {
    return Error::New("compressed certificate: bad uncompressed length " + std::to_string(uncompressed_length));
  }
  out.resize(uncompressed_length);
  size_t produced = 0;
  bool complete = false;
  switch (algorithm) {
    case kCertCompressionZlib: {
      z_stream z{};
      if (inflateInit(&z) != Z_OK) return Error::New("compressed certificate: zlib init failed");
      z.next_in = const_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, Z_FINISH);
      produced = z.total_out;
      // Z_STREAM_END alone would let bytes trail the stream, so the input must be used up too.
      complete = rc == Z_STREAM_END && z.avail_in == 0;
      inflateEnd(&z);
      break;
    }
    case kCertCompressionBrotli: {
      size_t n = out.size();
      complete = BrotliDecoderDecompress(in.size(), in.data(), &n, out.data()) == BROTLI_DECODER_RESULT_SUCCESS;
      produced = n;
      break;
    }
    case kCertCompressionZstd: {
      ZSTD_DCtx* z = ZSTD_createDCtx();
      ZSTD_inBuffer zin{in.data(), in.size(), 0};
      ZSTD_outBuffer zout{out.data(), out.size(), 0};
      size_t rc = 1;
      while (rc != 0 && zin.pos < zin.size && zout.pos < zout.size) {
        rc = ZSTD_decompressStream(z, &zout, &zin);
        if (ZSTD_isError(rc)) break;
      }
      // With the output full, the frame may still have closing bytes to read. One spare byte of
      // room lets the decoder finish; a frame of 1001 bytes declared as 1000 fills that byte and
      // is refused.
      if (!ZSTD_isError(rc) && rc != 0 && zout.pos == zout.size) {
        // The frame must end here: no byte more may fit.
        uint8_t extra;
        ZSTD_outBuffer more{&extra, 1, 0};
        rc = ZSTD_decompressStream(z, &more, &zin);
        if (more.pos) rc = 1;
      }
      complete = !ZSTD_isError(rc) && rc == 0 && zin.pos == zin.size;
      produced = zout.pos;
      ZSTD_freeDCtx(z);
      break;
    }
    default:
      return Error::New("compressed certificate: algorithm " + std::to_string(algorithm) + " was not offered");
  }
  if (!complete || produced != uncompressed_length) {
    return Error::New("compressed certificate: does not decompress to the declared length");
  }
  return {};
}

}  // namespace quorlane::tlsengine
