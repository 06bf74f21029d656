// A fixed-size queue that many threads push into and one task pops from,
// without locks: each cell carries a sequence number that tells whether it
// is free for the next push or holds the value for the next pop.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

namespace quorlane::listener {

template <typename T, size_t N>
class BoundedQueue {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "capacity must be a power of two");

 public:
  BoundedQueue() {
    for (size_t i = 0; i < N; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  // False when the queue is full; `value` is then left untouched.
  bool TryPush(T& value) {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & (N - 1)];
      size_t seq = cell.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = std::move(value);
          // Sequentially consistent so that a consumer about to sleep sees it.
          cell.seq.store(pos + 1, std::memory_order_seq_cst);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Only one task pops.
  bool TryPop(T& out) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    Cell& cell = cells_[pos & (N - 1)];
    if (cell.seq.load(std::memory_order_seq_cst) != pos + 1) return false;
    tail_.store(pos + 1, std::memory_order_relaxed);
    out = std::move(cell.value);
    cell.seq.store(pos + N, std::memory_order_release);
    return true;
  }

  bool Empty() const {
    size_t pos = tail_.load(std::memory_order_relaxed);
    return cells_[pos & (N - 1)].seq.load(std::memory_order_seq_cst) != pos + 1;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    T value;
  };
  std::array<Cell, N> cells_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace quorlane::listener
