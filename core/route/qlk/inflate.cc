/*
 * Hands the whole input to zlib and collects the output in chunks of up to 4096 bytes until the
 * stream ends, the input runs out, or an error or the limit stops it.
 */
#include "core/route/qlk/inflate.h"

#include <zlib.h>

#include <fmt/format.h>

namespace quorlane::qlk {

Result<std::vector<uint8_t>> InflateBounded(std::span<const uint8_t> in, size_t limit) {
  constexpr size_t kChunk = 4096;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return Error::New("zlib: out of memory");
  stream.next_in = const_cast<Bytef*>(in.data());
  stream.avail_in = static_cast<uInt>(in.size());
  std::vector<uint8_t> out;
  Error error;
  for (;;) {
    if (out.size() >= limit) {
      error = Error::New(fmt::format("rule-set data inflates past {} bytes", limit));
      break;
    }
    // With a limit of 10000 the rounds offer 4096, 4096 and then 1808 bytes, so zlib never gets
    // room past the limit.
    const size_t room = std::min(kChunk, limit - out.size());
    const size_t before = out.size();
    out.resize(before + room);
    stream.next_out = out.data() + before;
    stream.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&stream, Z_NO_FLUSH);
    out.resize(before + room - stream.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR || (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)) break;  // cut short
    if (rc != Z_OK) {
      error = Error::New(std::string("zlib: ") + (stream.msg ? stream.msg : "invalid data"));
      break;
    }
  }
  // Errors leave the loop by `break` instead of returning, so that zlib's state is freed on every
  // path.
  inflateEnd(&stream);
  if (error) return error;
  return out;
}

}  // namespace quorlane::qlk
