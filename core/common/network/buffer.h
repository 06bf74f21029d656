// Pooled fixed-size byte buffers. A Buffer owns one block of a size class
// and a window [start, end) of data inside it; the space before start is
// headroom that lower layers can fill with headers without copying.
// Blocks come from a small per-thread free list, so the steady path of a
// copy loop allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorlane::network {

// Size classes.
inline constexpr size_t kSmallBufferSize = 2048;
inline constexpr size_t kStreamBufferSize = 32768;
inline constexpr size_t kLargeBufferSize = 65536 + 512;  // a 65,535-byte datagram with headroom
// Room kept in front of a datagram read for headers that writers prepend.
inline constexpr size_t kPacketHeadroom = 256;

class Buffer {
 public:
  Buffer() = default;
  // A buffer of at least `size` bytes from the pool; empty window at 0.
  static Buffer Get(size_t size);
  // A pooled buffer holding a copy of `data`.
  static Buffer Copy(std::span<const std::byte> data, size_t headroom = 0);

  Buffer(Buffer&& other) noexcept { *this = std::move(other); }
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  explicit operator bool() const { return block_ != nullptr; }
  bool IsEmpty() const { return start_ == end_; }
  size_t Len() const { return end_ - start_; }
  size_t Capacity() const { return capacity_; }
  size_t Start() const { return start_; }

  std::byte* Data() { return block_ + start_; }
  const std::byte* Data() const { return block_ + start_; }
  std::span<std::byte> Bytes() { return {Data(), Len()}; }
  std::span<const std::byte> Bytes() const { return {Data(), Len()}; }
  // The free space after the data.
  std::span<std::byte> FreeSpace() { return {block_ + end_, capacity_ - end_}; }

  // Empties the window and puts it `headroom` bytes into the block.
  void Reset(size_t headroom = 0) { start_ = end_ = headroom; }
  // Marks n bytes of the free space as data.
  void Extend(size_t n) { end_ += n; }
  // Drops n bytes from the front of the data.
  void Advance(size_t n) { start_ += n; }
  // Keeps only the first n bytes of the data.
  void Truncate(size_t n) { end_ = start_ + n; }
  // Grows the data n bytes to the front, into the headroom; returns them.
  std::span<std::byte> ExtendHeader(size_t n) {
    start_ -= n;
    return {Data(), n};
  }

  // Returns the block to the pool; the buffer becomes empty.
  void Release();

 private:
  std::byte* block_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t start_ = 0;
  uint32_t end_ = 0;
};

// Blocks handed out and not yet released, over all threads (for tests and
// memory reports).
int64_t BuffersInUse();
// Frees the calling thread's cached blocks.
void TrimBufferPool();

}  // namespace quorlane::network
