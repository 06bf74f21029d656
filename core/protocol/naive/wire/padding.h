// The padding of a naive tunnel: the first eight reads and the first eight
// writes of each direction travel in frames of a 2-byte big-endian payload
// length, a 1-byte padding length, the payload and that many padding bytes
// (zeros when sent, skipped when received). After the eighth frame the
// bytes flow unframed, and copies may move them on the stream below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/network/conn.h"

namespace quorlane::naive {

// Frames padded in each direction before the stream goes plain.
inline constexpr int kPaddedFrames = 8;
inline constexpr size_t kFrameHeader = 3;
inline constexpr size_t kMaxFramePayload = 65535;
inline constexpr size_t kMaxPadding = 255;

// The value of the "Padding" response header: 30 to 61 characters, the
// first sixteen picked by the 4-bit groups of one random number from
// symbols that are not Huffman coded, the rest "~".
std::string GeneratePaddingHeader();
// The same from given draws (`extra` 0 to 31 adds to the length of 30).
std::string PaddingHeaderFrom(uint64_t groups, unsigned extra);

// Wraps one tunnel: the stream the HTTP server handed over, or one HTTP/2
// or HTTP/3 request stream. One reader and one writer at a time; the two
// sides touch disjoint state.
class PaddingConn final : public network::WrapperConn {
 public:
  explicit PaddingConn(network::ConnPtr upstream);

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  // Pending padding to skip means the next read may wait though the
  // stream below has bytes; copies then just read.
  network::Task<Error> WaitReadable() override;

  int FramesRead() const { return read_frames_; }
  int FramesWritten() const { return write_frames_; }

 private:
  network::Task<Error> WriteFrame(std::span<const std::byte> piece);
  network::Task<Error> SkipPadding();

  // Read side.
  int read_frames_ = 0;
  size_t read_remaining_ = 0;
  size_t padding_remaining_ = 0;
  std::array<std::byte, kFrameHeader> read_header_{};
  // Write side.
  int write_frames_ = 0;
  std::array<std::byte, kFrameHeader> write_header_{};
};

}  // namespace quorlane::naive
