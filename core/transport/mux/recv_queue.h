// The bytes a stream received and its reader has not taken yet, in pooled
// blocks kept in a fixed ring. The flow-control window bounds what a peer
// may send ahead, so the ring never needs more blocks than it has.
#pragma once

#include <array>
#include <cstring>
#include <span>

#include "core/common/network/buffer.h"

namespace quorlane::mux {

class RecvQueue {
 public:
  static constexpr size_t kBlock = network::kStreamBufferSize;
  static constexpr size_t kSlots = 10;  // a 256 KiB window spread over 32 KiB blocks, with the partly read head
  static constexpr size_t kCapacity = (kSlots - 1) * kBlock;

  size_t Size() const { return bytes_; }
  // Appends `data` (the caller keeps Size() + data.size() within kCapacity).
  void Append(std::span<const std::byte> data) {
    while (!data.empty()) {
      if (count_ == 0 || Tail().FreeSpace().empty()) {
        auto& slot = blocks_[(head_ + count_) % kSlots];
        if (!slot) slot = network::Buffer::Get(kBlock);
        slot.Reset();
        ++count_;
      }
      auto space = Tail().FreeSpace();
      size_t n = std::min(space.size(), data.size());
      std::memcpy(space.data(), data.data(), n);
      Tail().Extend(n);
      bytes_ += n;
      data = data.subspan(n);
    }
  }
  // Moves up to out.size() bytes out; returns how many.
  size_t Take(std::span<std::byte> out) {
    size_t done = 0;
    while (done < out.size() && count_ > 0) {
      auto& head = blocks_[head_];
      size_t n = std::min(out.size() - done, head.Len());
      std::memcpy(out.data() + done, head.Data(), n);
      head.Advance(n);
      done += n;
      bytes_ -= n;
      if (head.IsEmpty()) {
        // An emptied block stays in its slot for reuse, but a drained queue
        // lets its last one go, so an idle stream holds no block.
        if (count_ == 1) head.Release();
        head_ = (head_ + 1) % kSlots;
        --count_;
      }
    }
    return done;
  }
  void Clear() {
    for (auto& b : blocks_) b.Release();
    head_ = count_ = 0;
    bytes_ = 0;
  }

 private:
  network::Buffer& Tail() { return blocks_[(head_ + count_ - 1) % kSlots]; }
  std::array<network::Buffer, kSlots> blocks_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t bytes_ = 0;
};

}  // namespace quorlane::mux
