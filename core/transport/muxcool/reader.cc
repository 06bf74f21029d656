/*
 * Takes frames off the stream in order: ReadFrameHead stops right before the data, and SkipData or
 * the caller consumes it, so that the next call starts on a metadata length.
 */
#include "core/transport/muxcool/reader.h"

#include <array>
#include <string>

namespace quorlane::muxcool {

network::Task<Result<FrameHead>> ReadFrameHead(network::BufferedConn& conn) {
  std::array<std::byte, kMaxMetadata> meta_bytes;
  std::array<std::byte, 2> length;
  if (Error err = co_await conn.ReadFull(length)) co_return err;
  size_t meta_length = ReadLength(length.data());
  // Must come before first(), which has undefined behaviour past the 512 bytes of the array.
  if (meta_length > kMaxMetadata) co_return Error::New("metadata too long: " + std::to_string(meta_length));
  auto meta_span = std::span(meta_bytes).first(meta_length);
  if (Error err = co_await conn.ReadFull(meta_span)) co_return err;
  auto meta = ParseMetadata(meta_span);
  if (!meta) co_return meta.error();
  FrameHead head{std::move(*meta), 0};
  if (head.meta.HasData()) {
    if (Error err = co_await conn.ReadFull(length)) co_return err;
    head.data_length = ReadLength(length.data());
  }
  co_return head;
}

network::Task<Error> SkipData(network::BufferedConn& conn, size_t n) {
  std::array<std::byte, 2048> sink;
  while (n > 0) {
    // For 5000 bytes the steps are 2048, 2048 and 904.
    size_t step = std::min(n, sink.size());
    if (Error err = co_await conn.ReadFull(std::span(sink).first(step))) co_return err;
    n -= step;
  }
  co_return Error{};
}

}  // namespace quorlane::muxcool
