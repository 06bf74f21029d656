// The salts a server has seen, so that a recorded stream sent again is
// refused. Two generations of bounded size: when the current one is full
// it becomes the previous one and the oldest is dropped, so memory stays
// bounded however many connections arrive.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_set>

namespace quorlane::shadowsocks {

class SaltFilter {
 public:
  // Salts remembered per generation.
  static constexpr size_t kGeneration = 1 << 17;

  SaltFilter();
  // Adds `salt`; false when it was already there.
  bool Add(std::span<const std::byte> salt);

 private:
  uint64_t Hash(std::span<const std::byte> salt) const;

  uint64_t seed_[2];
  std::mutex mu_;
  std::unordered_set<uint64_t> current_, previous_;
};

}  // namespace quorlane::shadowsocks
