// A reader over the bytes a stream sniff has seen so far: the buffers held
// from earlier sniffs followed by the current one. It never copies the
// bytes except where a caller asks for a run that crosses two buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::sniff {

using Bytes = std::span<const std::byte>;

class StreamReader {
 public:
  // Over one run of bytes.
  explicit StreamReader(Bytes bytes);
  // Over several runs, read in order; `chunks` must outlive the reader.
  explicit StreamReader(std::span<const Bytes> chunks);
  // A copy reads on independently from the same position.
  StreamReader(const StreamReader& other) { *this = other; }
  StreamReader& operator=(const StreamReader& other);

  size_t Remaining() const { return remaining_; }
  bool Empty() const { return remaining_ == 0; }

  // Copies up to out.size() bytes; returns how many.
  size_t Read(std::span<std::byte> out);
  // Reads one byte; false at the end.
  bool ReadByte(uint8_t& out);
  // Skips up to n bytes; returns how many.
  size_t Skip(size_t n);
  // The next up-to-n bytes: in place when they lie in one buffer, else
  // copied into `scratch`. Shorter than n only at the end of the data.
  Bytes Take(size_t n, std::vector<std::byte>& scratch);
  // The next line without its line feed, in place or in `scratch`, and
  // whether a line feed ended it (else it runs to the end of the data or
  // stops after `limit` bytes).
  std::string_view ReadLine(size_t limit, std::string& scratch, bool& complete);

 private:
  void Normalize();
  Bytes single_;
  std::span<const Bytes> chunks_;
  size_t chunk_ = 0;   // current chunk
  size_t offset_ = 0;  // position inside it
  size_t remaining_ = 0;
};

}  // namespace quorlane::sniff
