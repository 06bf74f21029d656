#include "core/protocol/shadowsocks/wire/salt_filter.h"

#include <openssl/rand.h>

#include <cstring>

namespace quorlane::shadowsocks {
namespace {

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

SaltFilter::SaltFilter() { RAND_bytes(reinterpret_cast<unsigned char*>(seed_), sizeof seed_); }

// Salts are random, and only authenticated ones are added, so a keyed mix
// is enough to keep one peer from predicting another's entries.
uint64_t SaltFilter::Hash(std::span<const std::byte> salt) const {
  uint64_t h = seed_[0];
  for (size_t at = 0; at < salt.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, salt.data() + at, std::min<size_t>(8, salt.size() - at));
    h = Mix(h ^ word ^ seed_[1]);
  }
  return h;
}

bool SaltFilter::Add(std::span<const std::byte> salt) {
  uint64_t h = Hash(salt);
  std::lock_guard lock(mu_);
  if (previous_.contains(h)) return false;
  if (!current_.insert(h).second) return false;
  if (current_.size() >= kGeneration) {
    previous_.swap(current_);
    current_.clear();
  }
  return true;
}

}  // namespace quorlane::shadowsocks
